#pragma once

// The version catalogue of a branch: which versions exist, where their file
// objects live, the newest updater build and the bulk-download limits.

#include "metadata/config.hpp"

#include <yajl/yajl_tree.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv::Updater {

struct VersionEntry {
    std::string version;
    std::string timestamp;
    // The object id (content hash) of the version's file database.
    std::string database_id;
    std::int64_t database_size = 0;
    std::string changelog_url;
};

struct UpdateInfo {
    std::vector<std::string> download_url;
    std::int64_t max_file_size = 512000;
    std::int64_t max_request_files = 256;
    std::int64_t max_request_bytes = 15728640;
    std::string updater_version;
    std::string updater_object;
    std::int64_t updater_size = 0;
    // Oldest first, as the catalogue lists them.
    std::vector<VersionEntry> versions;
    bool loaded = false;
};

// The computer a catalogue entry's requirements are checked against.
struct Platform {
    std::uint64_t os_version = 0;
    std::string arch;
};

Platform current_platform();

// The branch (the argument, else the configured one, else "release")
// followed by the query of what is installed: src, ver, arch, lang, mods.
std::string build_update_path(const std::string& branch, const Config& config,
                              const std::string& source_tag);

// Reads a parsed catalogue into info; answers how many version entries were
// skipped because their content did not fit. A second read replaces the
// servers, the updater and the limits it gives, and appends to the versions.
int parse_update_info(yajl_val tree, UpdateInfo& info, const Platform& platform);

bool matches_requirements(const Platform& platform, yajl_val requirements);

} // namespace qv::Updater
