#include "app/application.hpp"

#include "app/updater_files.hpp"
#include "platform/file_system.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "ui/controller.hpp"

#include <string>

namespace qv::Updater {

namespace {

constexpr int automatic_copy_attempts = 10;

NativeString decimal(std::uint32_t value) { return from_utf8(std::to_string(value)); }

} // namespace

// The running executable is never overwritten by itself: a newer build is
// downloaded (verified by size and hash) into the temporary directory and
// started there; it waits for this process, copies itself over the old file
// in an elevated process, and starts the interrupted command again.
bool Application::start_self_update(const UpdateInfo& catalogue) {
    if (catalogue.updater_version.empty())
        return false;
    const PackedVersion own = own_file_version();
    if (own == 0 || own >= parse_version(catalogue.updater_version))
        return false;

    controller_.start_stage("Downloading new updater...", true,
                            static_cast<std::uint64_t>(catalogue.updater_size), true);
    const NativeString own_path = module_file_name();
    const NativeString path = join_path(product_temp_dir(), file_name(own_path));
    engine_.download_object(catalogue.updater_object, path,
                            static_cast<std::uint64_t>(catalogue.updater_size));

    ArgumentList next{path, QV_T("--waitpid"), decimal(current_process_id()), QV_T("selfupdate"),
                      own_path};
    if (line_.run_after)
        next.push_back(QV_T("--run"));
    next.push_back(from_utf8(line_.command));
    next.insert(next.end(), line_.args.begin(), line_.args.end());
    // The product is launched at the end of the chain, not here.
    line_.run_after = false;
    run_process(next, false);
    return true;
}

// "selfupdate <old updater> [command args...]", the new updater's front-end.
int Application::run_selfupdate_front() {
    const NativeString old = line_.args.at(0);
    controller_.start_stage("Updating myself...", true, 0, false);
    const int result =
        run_elevated({module_file_name(), QV_T("--apply"), QV_T("selfupdate"), old});
    if (result != 0)
        return result;
    controller_.show_self_update_result(format_version(own_file_version()), updater_changelog);

    ArgumentList next{old};
    if (line_.run_after) {
        next.push_back(QV_T("--run"));
        line_.run_after = false;
    }
    next.insert(next.end(), line_.args.begin() + 1, line_.args.end());
    run_process(next, false);
    return 0;
}

// "--apply selfupdate <old updater>": copies this executable over the old
// one; while it still runs, the user is asked to retry.
int Application::run_selfupdate_apply() {
    const NativeString old = line_.args.at(0);
    if (const auto install_dir = find_dir_upwards(parent_path(old), QV_T("autoupdate.cfg"))) {
        engine_.set_base_dir(*install_dir);
        open_install_log();
    }
    const NativeString own = module_file_name();
    controller_.log_info("Copying %s to %s", to_utf8(own).c_str(), to_utf8(old).c_str());
    controller_.run_with_retry([&] { copy_file(own, old); });
    controller_.log_info("Successfully self-updated version %s",
                         format_version(own_file_version()).c_str());
    return 0;
}

// The old updater may still be running or locked for a while after it
// started us: ten automatic attempts, then the user decides.
void Application::replace_old_updater(const NativeString& target) {
    controller_.start_stage("Replacing old updater...", true, 0, false);
    const NativeString own = module_file_name();
    for (int attempt = 0; attempt < automatic_copy_attempts; ++attempt) {
        try {
            copy_file(own, target);
            return;
        } catch (const OSError& error) {
            if (!error.is_retryable()) {
                controller_.log_error("%s", error.what());
                throw;
            }
            controller_.sleep(1);
        }
    }
    controller_.run_with_retry([&] { copy_file(own, target); });
}

} // namespace qv::Updater
