#pragma once

// The installation's configuration, "autoupdate.cfg", and the one-word token
// files that lie next to it.

#include "platform/path.hpp"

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

// Reads the keys of a configuration document into config. Keys that are
// missing or of an unexpected kind leave their field as it was; a list that
// holds something other than strings throws JsonError, as does text that is
// not JSON.
void read_config(const std::string& text, Config& config);

// The document "autoupdate.cfg" holds: "WARNING" first, then every field
// that is not empty.
std::string serialize_config(const Config& config);

// The leading run of ASCII letters, digits, "_" and "-" of a token file's
// first 256 bytes. Answers false, leaving token as it was, when the file is
// missing or cannot be read.
bool read_token(const NativeString& path, std::string& token);

} // namespace qv::Updater
