/*
 * Checks the names that requests use to reach the repository and turns them into paths below its
 * root. Object ids and branch names are checked character by character before any path is built.
 * parse_bulk_body splits a form body into ids that pass the same check and drops duplicates.
 * catalogue and object then add the directory layout and answer a path only when a regular file
 * stands there. regular_file_size is the shared existence test, and the server reuses it for
 * sizes.
 */
#include "repository.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_set>

namespace qv::Updater {

namespace {

// Uppercase hex is refused, so each object has one spelling and one path: "AB…" and "ab…" can
// never name two files.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_branch_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The id of one "object_id[]=<id>" entry, or nothing.
std::optional<std::string_view> entry_id(std::string_view entry) {
    constexpr std::string_view name = "object_id";
    if (entry.substr(0, name.size()) != name)
        return std::nullopt;
    entry.remove_prefix(name.size());
    // Only the brackets are compared without case, so "%5B%5D=" and "%5b%5d=" both pass while
    // "object_id" itself must match exactly; "object_id%5B%5D=ab…" yields "ab…".
    for (const std::string_view brackets : {"[]=", "%5b%5d="}) {
        if (equal_ignoring_case(entry.substr(0, brackets.size()), brackets))
            return entry.substr(brackets.size());
    }
    return std::nullopt;
}

} // namespace

bool is_object_id(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), is_lower_hex);
}

bool is_branch_name(std::string_view text) {
    return !text.empty() && text.size() <= 128 && text.front() != '.' &&
           std::all_of(text.begin(), text.end(), is_branch_char);
}

std::optional<std::vector<std::string>> parse_bulk_body(std::string_view body) {
    if (body.empty())
        return std::nullopt;
    std::vector<std::string> ids;
    // The views point into the caller's body, which outlives the loop, so no id is copied just to
    // test for a duplicate.
    std::unordered_set<std::string_view> seen;
    while (true) {
        // With no '&' left, end is npos and substr takes the rest. A trailing '&' leaves an empty
        // last entry, which entry_id rejects, so "object_id[]=<id>&" fails as a whole.
        const std::size_t end = body.find('&');
        const std::optional<std::string_view> id = entry_id(body.substr(0, end));
        // One bad entry rejects the whole body rather than being skipped.
        if (!id || !is_object_id(*id))
            return std::nullopt;
        if (seen.insert(*id).second)
            ids.emplace_back(*id);
        if (end == std::string_view::npos)
            return ids;
        body.remove_prefix(end + 1);
    }
}

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
    std::error_code error;
    // The error_code overloads keep a missing or unreadable path from throwing; a directory or
    // other non-regular entry also answers nothing.
    if (!std::filesystem::is_regular_file(path, error))
        return std::nullopt;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error)
        return std::nullopt;
    return size;
}

Repository::Repository(std::filesystem::path root) : root_(std::move(root)) {}

std::optional<std::filesystem::path> Repository::catalogue(std::string_view branch) const {
    if (!is_branch_name(branch))
        return std::nullopt;
    // The branch has passed is_branch_name, so it holds no '/' and cannot be ".." or ".", keeping
    // the path directly inside versions.
    std::filesystem::path path = root_ / "versions" / std::string(branch);
    if (!regular_file_size(path))
        return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> Repository::object(std::string_view id) const {
    if (!is_object_id(id))
        return std::nullopt;
    // Objects are sharded by their first two characters: id "3fa9…" lives at objects/3f/3fa9….
    std::filesystem::path path = root_ / "objects" / std::string(id.substr(0, 2)) / std::string(id);
    if (!regular_file_size(path))
        return std::nullopt;
    return path;
}

} // namespace qv::Updater
