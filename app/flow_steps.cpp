#include "app/application.hpp"

#include "platform/file_system.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "ui/controller.hpp"

namespace qv::Updater {

namespace {

// A day in FILETIME units (100 ns).
constexpr std::uint64_t update_check_interval = 864000000000ull;

const char* const restart_question = "OS restart is required before running the game. Restart now?";
const char* const restart_message = "OS restart is required before running the game.";

} // namespace

// The time of the last check is the last-write time of the cached
// catalogue; a file dated in the future counts as stale.
bool Application::update_check_is_recent(const NativeString& catalogue_path) {
    std::uint64_t written = 0;
    if (engine_.config.version.empty() || !get_size_and_time(catalogue_path, nullptr, &written))
        return false;
    const std::uint64_t now = system_time_filetime();
    if (now > written && now - written < update_check_interval) {
        const auto seconds = static_cast<double>((now - written) / 10000000);
        controller_.log_info("Skipping update check, only %.1f hours passed since the last one.",
                             seconds / 3600.0);
        return true;
    }
    delete_file(catalogue_path);
    return false;
}

// Leaves the entry's file database open in the engine; a cached copy that
// still matches the catalogue is verified instead of downloaded again.
void Application::fetch_version_info(const VersionEntry& entry) {
    const NativeString path = join_path(product_temp_dir(), QV_T("version_info.zdb"));
    bool cached = false;
    if (is_regular_file(path)) {
        controller_.start_stage("Verifying cached version info...", true, 0, false);
        std::uint64_t size = 0;
        cached = get_size_and_time(path, &size, nullptr) &&
                 size == static_cast<std::uint64_t>(entry.database_size) &&
                 engine_.check_hash(path, entry.database_id);
        if (!cached)
            delete_file(path);
    }
    if (!cached) {
        if (path_exists(path))
            delete_to_recycle_bin(path);
        controller_.start_stage("Downloading version info...", true,
                                static_cast<std::uint64_t>(entry.database_size), true);
        engine_.download_object(entry.database_id, path,
                                static_cast<std::uint64_t>(entry.database_size));
    }
    engine_.open_version_db(path);
}

// Declining still answers the restart code: the waiting front-end must not
// launch the product before the restart.
int Application::ask_os_restart() {
    if (controller_.ask_yes_no(restart_question))
        restart_computer(restart_message);
    return restart_exit_code;
}

void Application::enable_debug_log_for(const std::string& branch) {
    if (branch == "testing" || engine_.config.branch == "testing") {
        controller_.debug_enabled = true;
        controller_.log_debug("enabled debug logging");
    }
}

} // namespace qv::Updater
