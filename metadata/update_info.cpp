/*
 * Turns a branch's parsed JSON catalogue into UpdateInfo and builds the path used to request that
 * catalogue. parse_update_info reads the server list, then this architecture's updater build and
 * the bulk limits when present, then each "versions2" entry. An entry is kept only when its format
 * and requirements fit the Platform, which current_platform fills from the OS version number and
 * architecture name. A JsonError inside one version entry only skips that entry. Any other
 * JsonError leaves the whole read unfinished.
 */
#include "metadata/update_info.hpp"

#include "metadata/json.hpp"
#include "platform/system.hpp"

namespace qv::Updater {

namespace {

// An entry whose "format" reads as an integer other than this one is dropped.
constexpr std::int64_t supported_database_format = 2;

std::string join(const std::vector<std::string>& list, const char* separator) {
    std::string text;
    for (const auto& item : list) {
        if (!text.empty())
            text += separator;
        text += item;
    }
    return text;
}

void read_updater(yajl_val updater, const Platform& platform, UpdateInfo& info) {
    const yajl_val build = get_optional(updater, platform.arch.c_str(), yajl_t_array);
    // A missing array, or one with fewer than two elements, leaves the updater fields as they
    // were.
    if (array_length(build) < 2)
        return;
    info.updater_object = get_string(array_element(build, 0));
    info.updater_size = get_int(array_element(build, 1));
    // A missing "version" throws JsonError out of parse_update_info, because only version entries
    // are guarded.
    info.updater_version = get_string(get_required(updater, "version", yajl_t_any));
}

void read_bulk_limits(yajl_val bulk, UpdateInfo& info) {
    // Each limit keeps its earlier value unless try_get_int can read its key.
    try_get_int(get_optional(bulk, "max_file_size"), info.max_file_size);
    try_get_int(get_optional(bulk, "max_request_files"), info.max_request_files);
    try_get_int(get_optional(bulk, "max_request_bytes"), info.max_request_bytes);
}

// Entries of another database format, or for another computer, are left
// out without counting as errors.
bool is_usable(yajl_val entry, const Platform& platform) {
    // Starting from the supported format lets an entry with no readable "format" through.
    std::int64_t format = supported_database_format;
    if (try_get_int(get_optional(entry, "format"), format) && format != supported_database_format)
        return false;
    const yajl_val requirements = get_optional(entry, "requirements");
    return requirements == nullptr || matches_requirements(platform, requirements);
}

VersionEntry read_version_entry(yajl_val entry) {
    VersionEntry version;
    // get_string throws on the null node of a missing key, so these four keys are in effect
    // required. Only changelog_url may be absent or of another kind.
    version.version = get_string(get_optional(entry, "version"));
    version.timestamp = get_string(get_optional(entry, "timestamp"));
    version.database_id = get_string(get_optional(entry, "database_id"));
    version.database_size = get_int(get_optional(entry, "database_size"));
    if (const yajl_val url = get_optional(entry, "changelog_url", yajl_t_string))
        version.changelog_url = get_string(url);
    return version;
}

bool arch_matches(const Platform& platform, yajl_val value) {
    const std::size_t count = array_length(value);
    // With ["x64","arm64"] and arch "arm64" the answer is true. An empty array has length zero,
    // falls through to get_string and throws JsonError.
    if (count > 0) {
        for (std::size_t i = 0; i < count; ++i) {
            if (get_string(array_element(value, i)) == platform.arch)
                return true;
        }
        return false;
    }
    return get_string(value) == platform.arch;
}

} // namespace

Platform current_platform() { return Platform{os_version_number(), arch_name()}; }

std::string build_update_path(const std::string& branch, const Config& config,
                              const std::string& source_tag) {
    // With no branch argument, config.branch "beta", source_tag "web", version "1.2" and every
    // other value empty, the result is "beta?src=web&ver=1.2".
    std::string path = !branch.empty() ? branch : !config.branch.empty() ? config.branch : "release";
    const std::pair<const char*, std::string> parameters[] = {
        {"src", source_tag},
        {"ver", config.version},
        {"arch", config.arch},
        {"lang", config.lang},
        {"mods", join(config.modules, ",")},
    };
    bool first = true;
    for (const auto& [name, value] : parameters) {
        if (value.empty())
            continue;
        path += first ? "?" : "&";
        path += name;
        path += "=";
        path += value;
        first = false;
    }
    return path;
}

int parse_update_info(yajl_val tree, UpdateInfo& info, const Platform& platform) {
    info.download_url = get_string_list(get_required(tree, "download_url", yajl_t_any));
    if (const yajl_val updater = get_optional(tree, "updater", yajl_t_object))
        read_updater(updater, platform, info);
    if (const yajl_val bulk = get_optional(tree, "bulk", yajl_t_object))
        read_bulk_limits(bulk, info);

    int skipped = 0;
    const yajl_val versions = get_optional(tree, "versions2", yajl_t_array);
    // A missing "versions2" has length zero, so no entries are read.
    for (std::size_t i = 0; i < array_length(versions); ++i) {
        const yajl_val entry = array_element(versions, i);
        try {
            if (is_usable(entry, platform))
                info.versions.push_back(read_version_entry(entry));
        } catch (const JsonError&) {
            ++skipped;
        }
    }
    // Set only when no JsonError escaped the steps above.
    info.loaded = true;
    return skipped;
}

bool matches_requirements(const Platform& platform, yajl_val requirements) {
    if (!YAJL_IS_OBJECT(requirements))
        return false;
    const auto& object = requirements->u.object;
    for (std::size_t i = 0; i < object.len; ++i) {
        const std::string key = object.keys[i];
        const yajl_val value = object.values[i];
        // "windows" gives the oldest OS version allowed, compared as the number parse_version
        // makes of it.
        if (key == "windows") {
            if (platform.os_version < parse_version(get_string(value)))
                return false;
        } else if (key == "arch") {
            if (!arch_matches(platform, value))
                return false;
        } else {
            // Any unknown key rejects the entry. An empty object matches every platform.
            return false;
        }
    }
    return true;
}

} // namespace qv::Updater
