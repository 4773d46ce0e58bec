#pragma once

// How a branch and a version travel on the command line, and how a version
// is picked from the catalogue.

#include "metadata/update_info.hpp"

#include <string>

namespace qv::Updater {

struct UpdateSpec {
    std::string branch;
    std::string version;
};

// "branch:version", a version alone (it begins with a digit) or a branch
// alone; the last ":" separates the two.
UpdateSpec parse_update_spec(const std::string& text);

// "2.1" matches "2.1" and "2.1.7", but not "2.10" or "2".
bool version_matches(const std::string& version, const std::string& wanted);

// The newest entry when wanted is empty, else the newest that equals wanted
// (exact) or matches it. Throws std::range_error "No versions available" and
// std::invalid_argument with the wanted text.
const VersionEntry& select_version(const UpdateInfo& catalogue, const std::string& wanted,
                                   bool exact);

} // namespace qv::Updater
