#pragma once

// Reading JSON documents as whole trees. A document is parsed once, then
// taken apart key by key; every problem with its content is a JsonError, so
// a reader can skip a malformed part and still let I/O errors through.

#include <yajl/yajl_tree.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::Updater {

class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct JsonTreeFree {
    void operator()(yajl_val tree) const noexcept { yajl_tree_free(tree); }
};
// Nodes taken from a tree are borrowed and die with it.
using JsonTree = std::unique_ptr<yajl_val_s, JsonTreeFree>;

// Throws JsonError "JSON error: " + the parser's message.
JsonTree parse_json(const std::string& text);

// A member of an object. A missing key and a value of another kind than
// asked for are the same to yajl; both throw JsonError "Can't get json " + key.
yajl_val get_required(yajl_val node, const char* key, yajl_type kind);
// Null when the key is missing or holds another kind.
yajl_val get_optional(yajl_val node, const char* key, yajl_type kind = yajl_t_any);

// The converters throw JsonError "json type error" for a node of the wrong
// kind, a null node included.
std::string get_string(yajl_val node);
// Accepts one string as a list of one. Leaves the list untouched and answers
// false for a missing node or another kind.
bool try_get_string_list(yajl_val node, std::vector<std::string>& list);
std::vector<std::string> get_string_list(yajl_val node);
// A non-negative integral number, or a decimal string (which may be
// negative). Writes the value only when it answers true.
bool try_get_int(yajl_val node, std::int64_t& value);
std::int64_t get_int(yajl_val node);

// Zero for anything but an array.
std::size_t array_length(yajl_val node);
// Throws std::out_of_range "Out of range in JSON array" past the end.
yajl_val array_element(yajl_val node, std::size_t index);

} // namespace qv::Updater
