#include "app/application.hpp"

#include "app/version_selection.hpp"
#include "ui/controller.hpp"

namespace qv::Updater {

// "install <module>...", front-end: a new installation first looks for a
// newer updater; the work itself is the apply process's.
int Application::run_install_front() {
    locate_install_dir();
    engine_.load_config();
    if (engine_.config.version.empty()) {
        controller_.start_stage("Checking for updates...", true, 0, false);
        const NativeString path = update_info_path(false);
        const UpdateInfo& catalogue = engine_.fetch_update_info(path, std::string());
        if (start_self_update(catalogue))
            return 0;
    }
    return relaunch_elevated("install", line_.args);
}

// "--apply install <module>...": the installed version, or the newest when
// nothing is installed yet, gains the modules.
int Application::run_install_apply() {
    locate_install_dir();
    open_install_log();
    engine_.load_config();
    controller_.start_stage("Connecting to update servers...", true, 0, false);
    const NativeString path = update_info_path(false);
    const UpdateInfo& catalogue = engine_.fetch_update_info(path, std::string());
    const VersionEntry entry = select_version(catalogue, engine_.config.version, true);
    fetch_version_info(entry);
    engine_.open_database();
    for (const NativeString& module : line_.args)
        engine_.install_module(to_utf8(module));
    engine_.cleanup_database();
    engine_.save_config();
    engine_.close_version_db();
    return 0;
}

} // namespace qv::Updater
