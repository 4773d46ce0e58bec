/*
 * Turns command-line text into a branch and version, and picks catalogue entries by scanning from
 * the back, so the last matching entry wins.
 */
#include "app/version_selection.hpp"

#include <stdexcept>

namespace qv::Updater {

UpdateSpec parse_update_spec(const std::string& text) {
    UpdateSpec wanted;
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        // Only a leading digit makes a lone word a version; empty text becomes an empty branch.
        if (!text.empty() && text[0] >= '0' && text[0] <= '9')
            wanted.version = text;
        else
            wanted.branch = text;
        return wanted;
    }
    // The split is at the last colon: "beta:x:2.1" gives branch "beta:x" and version "2.1".
    wanted.branch = text.substr(0, colon);
    wanted.version = text.substr(colon + 1);
    return wanted;
}

bool version_matches(const std::string& version, const std::string& wanted) {
    if (wanted.size() >= version.size())
        return version == wanted;
    // For "2.10" against "2.1" the prefix matches but the next character is '1', not '.', so the
    // result is false.
    return version.compare(0, wanted.size(), wanted) == 0 && version[wanted.size()] == '.';
}

const VersionEntry& select_version(const UpdateInfo& catalogue, const std::string& wanted,
                                   bool exact) {
    if (catalogue.versions.empty())
        throw std::range_error("No versions available");
    if (wanted.empty())
        return catalogue.versions.back();
    for (auto entry = catalogue.versions.rbegin(); entry != catalogue.versions.rend(); ++entry) {
        if (exact ? entry->version == wanted : version_matches(entry->version, wanted))
            return *entry;
    }
    throw std::invalid_argument(wanted);
}

} // namespace qv::Updater
