#include "app/application.hpp"

namespace qv::Updater {

int Application::run_uninstall_front() { return relaunch_elevated("uninstall", line_.args); }

// "--apply uninstall <module>...": each module in order, "*" for all of
// them. Without arguments nothing is removed.
int Application::run_uninstall_apply() {
    locate_install_dir();
    open_install_log();
    engine_.load_config();
    engine_.open_database();
    for (const NativeString& module : line_.args)
        engine_.uninstall_module(to_utf8(module));
    engine_.cleanup_database();
    engine_.save_config();
    return 0;
}

} // namespace qv::Updater
