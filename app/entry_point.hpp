#pragma once

#include <string>
#include <vector>

namespace qv::Updater {

class Controller;

// The updater's whole run around an existing controller: user agent, command
// line, the command, and the exit code every outcome turns into.
int run_updater(Controller& controller);

std::string build_user_agent();

// The built-in update servers, in the order they are appended.
const std::vector<std::string>& default_update_servers();

} // namespace qv::Updater
