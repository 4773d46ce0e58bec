#pragma once

// The version file database: a zip archive holding "metadata.json", which
// describes the version, and one file list per module part, named
// "modules/" + module + "/" + part + ".json".

#include "metadata/file_info_parser.hpp"
#include "metadata/unzip.hpp"

#include <yajl/yajl_tree.h>

#include <string>
#include <vector>

namespace qv::Updater {

struct VersionInfo {
    std::string version;
    std::string timestamp;
    // The modules the version offers.
    std::vector<std::string> modules;
    // Relative path of the program to launch.
    std::string launch;
    // Groups of mutually exclusive modules.
    std::vector<std::vector<std::string>> exclusive_modules;
};

// The member that holds the file list of one part of a module.
std::string file_list_member(const std::string& module, const std::string& part);

// Fills info from a parsed "metadata.json". Throws JsonError "Can't get json "
// + key for a missing required key and "json type error" for a value of the
// wrong kind; an absent "exclusive_modules" leaves the groups empty.
void parse_version_info(yajl_val tree, VersionInfo& info);

// Reads "metadata.json" (at most 65536 bytes) from the open archive.
void read_version_info(qv::UnzipFile& archive, VersionInfo& info);

// Streams one file list to the callback. False when the member is missing
// or cannot be opened, since a module may lack any of its parts; every other
// failure throws. True when the list was read to its end.
bool read_file_list(qv::UnzipFile& archive, const std::string& module, const std::string& part,
                    const FileInfoParser::Callback& callback);

} // namespace qv::Updater
