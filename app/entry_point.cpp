/*
 * Wraps a whole updater run: logs the user agent and command line, builds the Application, appends
 * the built-in servers and runs the command, turning every outcome into an exit code.
 */
#include "app/entry_point.hpp"

#include "app/application.hpp"
#include "platform/system.hpp"
#include "ui/controller.hpp"

#include <exception>

#ifndef KRT_DEFAULT_UPDATE_SERVER_1
#error "the build names the default update servers"
#endif

namespace qv::Updater {

std::string build_user_agent() {
    return "KRT_Updater/" + format_version(own_file_version()) + " (" + os_description() + ")";
}

const std::vector<std::string>& default_update_servers() {
    static const std::vector<std::string> servers{
        KRT_DEFAULT_UPDATE_SERVER_1, KRT_DEFAULT_UPDATE_SERVER_2, KRT_DEFAULT_UPDATE_SERVER_3};
    return servers;
}

int run_updater(Controller& controller) {
    const std::string user_agent = build_user_agent();
    controller.log_info("%s", user_agent.c_str());
    controller.log_info("cmdline: %s", command_line_text().c_str());

    try {
        Application application(controller, command_line_arguments(), user_agent);
        // The servers are appended after construction, so the lock, the parent wait and the first
        // stage in the constructor run without them.
        auto& servers = application.engine().update_servers;
        servers.insert(servers.end(), default_update_servers().begin(),
                       default_update_servers().end());
        return application.run();
    } catch (const UserCancelled&) {
        controller.log_info("Cancelled by user.");
        // Cancellation exits with 2 and only logs; any other std::exception shows its message and
        // exits with 1.
        return 2;
    } catch (const std::exception& error) {
        controller.show_error(error.what());
        return 1;
    }
}

} // namespace qv::Updater
