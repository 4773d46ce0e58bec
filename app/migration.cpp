#include "app/application.hpp"

#include "app/command_line.hpp"
#include "app/updater_files.hpp"
#include "platform/file_system.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "ui/controller.hpp"

#include <stdexcept>
#include <string>

namespace qv::Updater {

// Taking over an installation of the older updater generation, which runs
// this executable from a temporary directory of its own as
// "continue <install dir> <write dir> <temp dir> <object name>".
int Application::run_continue() {
    const NativeString install_dir = line_.args.at(0);
    const NativeString write_dir = line_.args.at(1);
    const NativeString temp_dir = line_.args.at(2);
    const NativeString object = line_.args.at(3);
    // The object name is joined to a directory whose files are deleted:
    // "../x" must not reach out of it.
    if (!is_plain_file_name(object))
        throw std::invalid_argument("Invalid object name: " + to_utf8(object));

    const NativeString target = join_path(install_dir, installed_updater_path());
    const int result = relaunch_elevated("upgrade", {install_dir, write_dir, target});
    if (result != 0)
        return result;

    try {
        delete_file(join_path(temp_dir, old_apply_file_name));
        delete_file(join_path(temp_dir, QV_T("_update_info")));
        const NativeString sub = join_path(temp_dir, object.substr(0, 2));
        delete_file(join_path(sub, object));
        remove_directory(sub);
    } catch (const std::runtime_error& error) {
        controller_.log_error("Can't cleanup tempdir: %s", error.what());
    }
    run_process({target, QV_T("--waitpid"), from_utf8(std::to_string(current_process_id())),
                 QV_T("_just_upgraded"), temp_dir},
                false);
    return 0;
}

// "--apply upgrade <install dir> <write dir> <target>": the new updater
// takes the old one's place and its state becomes the install database.
int Application::run_upgrade() {
    const NativeString install_dir = line_.args.at(0);
    const NativeString write_dir = line_.args.at(1);
    const NativeString target = line_.args.at(2);
    engine_.set_base_dir(install_dir);
    open_install_log();
    engine_.load_config();
    if (!engine_.config.version.empty()) {
        controller_.log_error("Looks like we are already upgraded.");
        return 1;
    }
    const NativeString old_database = join_path(install_dir, QV_T("autoupdate.db"));
    const NativeString old_cache = join_path(write_dir, QV_T("autoupdate.cache"));
    const NativeString old_settings = join_path(write_dir, QV_T("Config/autoupdate.settings"));

    replace_old_updater(target);
    engine_.upgrade_database(old_database, old_cache);
    try {
        for (const NativeString& path :
             {old_database, old_cache, old_settings, join_path(write_dir, QV_T("Logs/autoupdate.log")),
              join_path(write_dir, QV_T("Logs/autoupdate.log.old"))})
            delete_file(path);
    } catch (const std::runtime_error& error) {
        controller_.log_error("Can't cleanup writedir: %s", error.what());
    }
    return 0;
}

// "_just_upgraded <old temp dir>", started by "continue" once the new
// updater is in place: tidies up, greets, and checks for updates.
int Application::run_just_upgraded() {
    const NativeString temp_dir = line_.args.at(0);
    try {
        delete_file(join_path(temp_dir, updater_file_name));
        remove_directory(temp_dir);
    } catch (const std::runtime_error& error) {
        controller_.log_error("Can't cleanup storedir: %s", error.what());
    }
    controller_.show_self_update_result(format_version(own_file_version()), updater_changelog);
    line_.args.clear();
    line_.command = "update";
    return run_update_front();
}

} // namespace qv::Updater
