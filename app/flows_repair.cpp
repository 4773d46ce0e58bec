#include "app/application.hpp"

#include "app/version_selection.hpp"
#include "ui/controller.hpp"

namespace qv::Updater {

int Application::run_repair_front() { return relaunch_elevated("repair", line_.args); }

// "--apply repair [branch]": every installed file of the installed version
// is verified, and what is missing or damaged is fetched again. The catalogue
// is the configured branch's, whatever the argument says.
int Application::run_repair_apply() {
    locate_install_dir();
    open_install_log();
    engine_.load_config();
    const std::string branch = line_.args.empty() ? std::string() : to_utf8(line_.args[0]);
    controller_.start_stage("Connecting to update servers...", true, 0, false);
    const NativeString path = update_info_path(false);
    const UpdateInfo& catalogue = engine_.fetch_update_info(path, std::string());
    const VersionEntry entry = select_version(catalogue, engine_.config.version, true);
    fetch_version_info(entry);
    engine_.open_database();
    engine_.update_installation(branch, true);
    engine_.cleanup_database();
    engine_.close_version_db();
    engine_.save_config();
    return engine_.restart_required ? ask_os_restart() : 0;
}

} // namespace qv::Updater
