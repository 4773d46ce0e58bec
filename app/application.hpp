#pragma once

// The per-process object around the engine: the parsed command line, the
// handler of the command, the apply process, and the directories and logs
// every command uses.

#include "app/command_line.hpp"
#include "engine/engine.hpp"
#include "metadata/update_info.hpp"
#include "platform/path.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::Updater {

class Controller;

class Application {
public:
    Application(Controller& controller, const std::vector<NativeString>& arguments,
                const std::string& user_agent);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs the command, then launches the product when asked to.
    int run();
    int dispatch();

    // Runs the own executable as the apply process and waits for its code.
    int relaunch_elevated(const std::string& command, const std::vector<NativeString>& arguments);

    void locate_install_dir();
    NativeString product_temp_dir();
    void open_install_log();
    void open_temp_log();
    NativeString update_info_path(bool keep_existing);

    Engine& engine() { return engine_; }
    const CommandLine& command_line() const { return line_; }

private:
    void acquire_lock(const NativeString& path);
    void wait_for_parent();
    void delete_temp_files() noexcept;

    // Command handlers, front-end and apply side.
    int run_init();
    int run_install_front();
    int run_install_apply();
    int run_update_front();
    int run_update_apply();
    int run_repair_front();
    int run_repair_apply();
    int run_uninstall_front();
    int run_uninstall_apply();
    int run_regfiles();
    int run_selfupdate_front();
    int run_selfupdate_apply();
    int run_continue();
    int run_upgrade();
    int run_just_upgraded();

    // Steps the handlers share.
    bool update_check_is_recent(const NativeString& catalogue_path);
    void fetch_version_info(const VersionEntry& entry);
    int ask_os_restart();
    void enable_debug_log_for(const std::string& branch);

    // Self-update: true when a newer updater was started and the caller
    // must return at once.
    bool start_self_update(const UpdateInfo& catalogue);
    void replace_old_updater(const NativeString& target);

    Controller& controller_;
    Engine engine_;
    CommandLine line_;
    NativeString temp_dir_;
    std::vector<NativeString> temp_files_;
};

// The nearest directory, from start upwards, that holds an entry name.
std::optional<NativeString> find_dir_upwards(const NativeString& start, const NativeString& name);

// Opens directory/name.txt as the log, first moving it to name_old.txt once
// it has reached limit bytes.
void open_rotated_log(Controller& controller, const NativeString& directory, const std::string& name,
                      std::uint64_t limit);

} // namespace qv::Updater
