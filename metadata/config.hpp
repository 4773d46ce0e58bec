#pragma once

// The installation's configuration, "autoupdate.cfg".

#include <string>
#include <vector>

namespace qv::Updater {

struct Config {
    std::string arch;
    std::string lang;
    std::vector<std::string> modules;
    std::vector<std::vector<std::string>> exclusive_modules;
    std::string launch;
    std::string version;
    std::string timestamp;
    std::string branch;
    std::string update_url;
};

} // namespace qv::Updater
