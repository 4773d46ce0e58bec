/*
 * Maps the command word to a member function and starts apply processes. dispatch picks the route
 * column by line_.apply_mode, so the same word runs the front-end handler in the user's process
 * and the apply handler in the process that relaunch_elevated starts with "--apply".
 */
#include "app/application.hpp"

#include "platform/process.hpp"
#include "platform/system.hpp"
#include "ui/controller.hpp"

#include <stdexcept>

namespace qv::Updater {

namespace {

// Commands are compared exactly and case-sensitively. A handler that the
// apply process does not distinguish is the same in both columns.
struct Route {
    const char* command;
    int (Application::*front_end)();
    int (Application::*apply)();
};

} // namespace

int Application::dispatch() {
    static const Route routes[] = {
        {"update", &Application::run_update_front, &Application::run_update_apply},
        {"install", &Application::run_install_front, &Application::run_install_apply},
        {"repair", &Application::run_repair_front, &Application::run_repair_apply},
        {"uninstall", &Application::run_uninstall_front, &Application::run_uninstall_apply},
        {"selfupdate", &Application::run_selfupdate_front, &Application::run_selfupdate_apply},
        {"init", &Application::run_init, &Application::run_init},
        {"regfiles", &Application::run_regfiles, &Application::run_regfiles},
        {"continue", &Application::run_continue, &Application::run_continue},
        {"upgrade", &Application::run_upgrade, &Application::run_upgrade},
        {"_just_upgraded", &Application::run_just_upgraded, &Application::run_just_upgraded},
    };
    for (const Route& route : routes) {
        // No match throws logic_error, which run_updater turns into an error message and exit code
        // 1.
        if (line_.command == route.command)
            return (this->*(line_.apply_mode ? route.apply : route.front_end))();
    }
    throw std::logic_error("Unknown command: " + line_.command);
}

int Application::relaunch_elevated(const std::string& command,
                                   const std::vector<NativeString>& arguments) {
    controller_.start_stage("Waiting for " + command + " to complete...", false, 0, false);
    controller_.show_progress(false);
    // For update the child gets <exe> --apply update <catalogue path> <branch:version>; the parser
    // then routes it to the apply column.
    ArgumentList child{module_file_name(), QV_T("--apply"), from_utf8(command)};
    child.insert(child.end(), arguments.begin(), arguments.end());
    // The child's exit code goes back to the handler, which run_continue checks for 0.
    return run_elevated(child);
}

} // namespace qv::Updater
