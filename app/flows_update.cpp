#include "app/application.hpp"

#include "app/version_selection.hpp"
#include "ui/controller.hpp"

#include <stdexcept>

namespace qv::Updater {

// "update [branch:version]", front-end. Without arguments it updates only to a newer
// timestamp and asks first (unless nothing is installed); with a branch
// or version it goes to exactly that version, older ones included,
// without asking; several arguments mean the newest version, unasked.
int Application::run_update_front() {
    UpdateSpec wanted;
    if (line_.args.size() == 1)
        wanted = parse_update_spec(to_utf8(line_.args[0]));
    const bool specific = !wanted.branch.empty() || !wanted.version.empty();

    locate_install_dir();
    open_temp_log();
    engine_.load_config();
    const Config& config = engine_.config;
    const NativeString path = update_info_path(line_.implicit_command);
    if (update_check_is_recent(path))
        return 0;

    controller_.start_stage("Checking for updates...", true, 0, false);
    VersionEntry entry;
    try {
        const UpdateInfo& catalogue = engine_.fetch_update_info(path, wanted.branch);
        if (start_self_update(catalogue))
            return 0;
        entry = select_version(catalogue, wanted.version, false);
    } catch (const std::runtime_error& error) {
        // A routine check stays quiet when the servers are away; what the
        // user asked for, or an installation's own server, is reported.
        if (specific || !config.update_url.empty())
            controller_.show_error(error.what());
        else
            controller_.log_error("No updates: %s", error.what());
        return 1;
    }

    if (entry.timestamp > config.timestamp || specific) {
        if (entry.version == config.version)
            return 0;
        if (line_.args.empty() && !config.version.empty() &&
            !controller_.ask_update(UpdateOffer{config.version, entry.version, entry.changelog_url}))
            return 0;
        const std::string target =
            wanted.branch.empty() ? entry.version : wanted.branch + ":" + entry.version;
        return relaunch_elevated("update", {path, from_utf8(target)});
    }
    return 0;
}

// "--apply update <catalogue file> <branch:version>": the catalogue the front-end
// fetched is read again, not fetched.
int Application::run_update_apply() {
    const NativeString catalogue_path = line_.args.at(0);
    const UpdateSpec wanted = parse_update_spec(to_utf8(line_.args.at(1)));

    locate_install_dir();
    open_install_log();
    engine_.load_config();
    enable_debug_log_for(wanted.branch);

    engine_.load_update_info(catalogue_path);
    const UpdateInfo& catalogue = engine_.update_info;
    const VersionEntry entry = select_version(catalogue, wanted.version, false);
    fetch_version_info(entry);
    engine_.open_database();
    engine_.update_installation(wanted.branch, false);
    engine_.cleanup_database();
    engine_.save_config();
    engine_.close_version_db();
    controller_.show_message("Successfully updated to " + entry.version);
    return engine_.restart_required ? ask_os_restart() : 0;
}

} // namespace qv::Updater
