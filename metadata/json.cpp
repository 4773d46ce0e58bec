/*
 * Helpers over yajl's tree API: parse_json builds the tree and the getters look up one key of an
 * object or convert a node. They throw JsonError, or std::out_of_range from array_element, when
 * the node is missing or of the wrong kind. The try_ variants answer false instead.
 */
#include "metadata/json.hpp"

#include <cerrno>
#include <cstdlib>

namespace qv::Updater {

namespace {

[[noreturn]] void type_error() { throw JsonError("json type error"); }

} // namespace

JsonTree parse_json(const std::string& text) {
    // yajl writes its error text into this buffer; zero-filling it keeps the message terminated
    // even when nothing is written.
    char error[1024] = {};
    JsonTree tree(yajl_tree_parse(text.c_str(), error, sizeof error));
    if (!tree)
        throw JsonError(std::string("JSON error: ") + error);
    return tree;
}

yajl_val get_required(yajl_val node, const char* key, yajl_type kind) {
    const yajl_val value = get_optional(node, key, kind);
    if (!value)
        throw JsonError(std::string("Can't get json ") + key);
    return value;
}

yajl_val get_optional(yajl_val node, const char* key, yajl_type kind) {
    // yajl_tree_get takes a null-terminated path, here of one key, and gives null when the key is
    // missing or its value is not of kind.
    const char* path[] = {key, nullptr};
    return node ? yajl_tree_get(node, path, kind) : nullptr;
}

std::string get_string(yajl_val node) {
    if (!YAJL_IS_STRING(node))
        type_error();
    return YAJL_GET_STRING(node);
}

bool try_get_string_list(yajl_val node, std::vector<std::string>& list) {
    // A lone string counts as a one-element list: "x" gives {"x"}.
    if (YAJL_IS_STRING(node)) {
        list.assign(1, get_string(node));
        return true;
    }
    if (!YAJL_IS_ARRAY(node))
        return false;
    // The list is cleared first, so a non-string element throws JsonError with the list holding
    // only the elements before it.
    list.clear();
    for (std::size_t i = 0; i < node->u.array.len; ++i)
        list.push_back(get_string(node->u.array.values[i]));
    return true;
}

std::vector<std::string> get_string_list(yajl_val node) {
    std::vector<std::string> list;
    if (!try_get_string_list(node, list))
        type_error();
    return list;
}

bool try_get_int(yajl_val node, std::int64_t& value) {
    if (YAJL_IS_NUMBER(node)) {
        // A fraction or an exponent leaves yajl without a valid integer
        // value (it reports the largest one instead), so such a number is
        // refused rather than taken as that.
        if (!YAJL_IS_INTEGER(node) || YAJL_GET_INTEGER(node) < 0)
            return false;
        value = YAJL_GET_INTEGER(node);
        return true;
    }
    if (YAJL_IS_STRING(node)) {
        const char* text = YAJL_GET_STRING(node);
        char* end = nullptr;
        errno = 0;
        // Leading whitespace and a sign are allowed and trailing text is ignored: "12abc" gives 12
        // and "-5" gives -5.
        const long long parsed = std::strtoll(text, &end, 10);
        if (end == text || errno == ERANGE)
            return false;
        value = parsed;
        return true;
    }
    return false;
}

std::int64_t get_int(yajl_val node) {
    std::int64_t value = 0;
    if (!try_get_int(node, value))
        type_error();
    return value;
}

// A non-array node counts as length 0, so array_element on it always throws out_of_range.
std::size_t array_length(yajl_val node) { return YAJL_IS_ARRAY(node) ? node->u.array.len : 0; }

yajl_val array_element(yajl_val node, std::size_t index) {
    if (index >= array_length(node))
        throw std::out_of_range("Out of range in JSON array");
    return node->u.array.values[index];
}

} // namespace qv::Updater
