/*
 * Sets up one updater run around a controller: the constructor parses the command line, sets the
 * user agent, takes the lock file and waits for the parent process, all before run hands the
 * command to dispatch and may then start the product. The destructor closes the version database
 * and deletes every path queued in temp_files_.
 */
#include "app/application.hpp"

#include "platform/file_system.hpp"
#include "platform/process.hpp"
#include "ui/controller.hpp"

#include <stdexcept>

namespace qv::Updater {

namespace {

// The first attempt comes before the loop, so there are at most 61 tries in all, one more after
// each controller_.sleep(1).
constexpr int lock_attempts = 60;
constexpr float parent_wait_seconds = 120;

} // namespace

Application::Application(Controller& controller, const std::vector<NativeString>& arguments,
                         const std::string& user_agent)
    : controller_(controller), engine_(controller) {
    line_ = parse_command_line(arguments, controller_);
    engine_.http_client.set_user_agent(user_agent);

    if (!line_.lockname.empty()) {
        // The name comes from outside and is joined to a directory the lock
        // file is created (and later deleted) in: "../x" must not reach out.
        if (!is_plain_file_name(line_.lockname))
            throw std::invalid_argument("Invalid lock name: " + to_utf8(line_.lockname));
        acquire_lock(join_path(product_temp_dir(), line_.lockname));
    }
    if (line_.waitpid != 0)
        wait_for_parent();
    controller_.start_stage("Initializing...", false, 0, false);
}

Application::~Application() {
    engine_.close_version_db();
    delete_temp_files();
}

void Application::acquire_lock(const NativeString& path) {
    const std::string name = to_utf8(path);
    controller_.log_debug("Acquiring lockfile %s", name.c_str());
    if (create_lock_file(path, false))
        return;
    controller_.start_stage("Waiting for lock...", true, 0, false);
    for (int attempt = 0; attempt < lock_attempts; ++attempt) {
        controller_.sleep(1);
        if (create_lock_file(path, false))
            return;
    }
    throw std::runtime_error("Can't acquire lock " + name);
}

void Application::wait_for_parent() {
    controller_.start_stage("Waiting for parent process to exit...", true, 0, false);
    if (!controller_.wait_for_process(static_cast<std::uint32_t>(line_.waitpid), parent_wait_seconds))
        throw std::runtime_error("Failed to wait for parent process to exit");
}

int Application::run() {
    const int result = dispatch();
    const std::string& launch = engine_.config.launch;
    // The product starts only with run-after set, a result other than restart_exit_code and a
    // configured launch path, taken relative to install_dir; an implicit update that returns 0
    // starts it when launch is set, while ask_os_restart's code does not.
    if (line_.run_after && result != restart_exit_code && !launch.empty())
        run_process({join_path(engine_.install_dir, from_utf8(launch))}, false);
    return result;
}

void Application::delete_temp_files() noexcept {
    for (const NativeString& path : temp_files_) {
        try {
            delete_file(path);
        } catch (const std::runtime_error& error) {
            // Logging can throw too; swallowing that keeps the noexcept promise while the
            // destructor runs.
            try {
                controller_.log_error("Can't delete temp file: %s", error.what());
            } catch (...) {
                // The log itself failed; nothing more can be said.
            }
        }
    }
    temp_files_.clear();
}

} // namespace qv::Updater
