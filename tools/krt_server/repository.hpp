#pragma once

// The repository that krt_server publishes:
//
//   <repo>/versions/<branch>        the catalogue of a branch (JSON)
//   <repo>/objects/<xx>/<hash>      an object, stored exactly as it is sent
//
// Every path below the repository is built from a name that has passed one
// of the checks here, so no request can reach outside it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::Updater {

// 64 lowercase hexadecimal characters: the only form of an object id.
bool is_object_id(std::string_view text);

// Letters, digits, ".", "_" and "-", not starting with "." (so neither "."
// nor ".." nor a hidden file), at most 128 characters.
bool is_branch_name(std::string_view text);

// The ids of a bulk request body: "object_id[]=<id>" entries joined by "&".
// The brackets may also come percent-encoded ("object_id%5B%5D="), as a
// general form encoder writes them. Duplicates are dropped, the order of
// first appearance is kept. Answers nothing when the body is empty, an entry
// has another name, or an id is not in its only form.
std::optional<std::vector<std::string>> parse_bulk_body(std::string_view body);

class Repository {
public:
    explicit Repository(std::filesystem::path root);

    // Both answer nothing when the name fails its check or no regular file
    // is there.
    std::optional<std::filesystem::path> catalogue(std::string_view branch) const;
    std::optional<std::filesystem::path> object(std::string_view id) const;

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

// The size of a regular file, or nothing.
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path);

} // namespace qv::Updater
