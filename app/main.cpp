#include "app/entry_point.hpp"
#include "ui/console_controller.hpp"

// The console controller serves Linux and the unattended Windows build; the
// Windows desktop build shows the progress window instead.
#if defined(_WIN32) && !defined(KRT_CONSOLE_UI)
#include "ui/gui_controller.hpp"
using UpdaterController = qv::Updater::GuiController;
#else
using UpdaterController = qv::Updater::ConsoleController;
#endif

int main() {
    // Destroyed last, after the application: the error box and the final log
    // lines still reach the user and the log file.
    UpdaterController controller;
    return qv::Updater::run_updater(controller);
}
