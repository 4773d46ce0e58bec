/*
 * Tests for the JSON helpers around the yajl tree. `parse_json` must turn bad text into a
 * JsonError that starts with "JSON error: ". The typed getters must throw "json type error" on a
 * wrong kind. The `try_` variants must report refusal through their result and leave the caller's
 * value alone. Array access is checked against the length. `json_error` turns an expected throw
 * into text that can be compared, and `key` does the optional lookup used by most cases.
 */
#include "metadata/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using qv::Updater::JsonError;
using qv::Updater::JsonTree;
using qv::Updater::parse_json;

// Runs a call that must throw JsonError and answers its text.
template <typename Call> std::string json_error(Call call) {
    try {
        call();
    } catch (const JsonError& error) {
        return error.what();
    }
    // When nothing is thrown this marker text is returned, so a comparison fails and shows that no
    // JsonError was raised.
    return "(no JsonError)";
}

// This looks a key up without naming a kind, so any value is returned and only a missing key gives
// null.
yajl_val key(const JsonTree& tree, const char* name) { return qv::Updater::get_optional(tree.get(), name); }

TEST(JsonTest, ParseErrorsCarryTheParserText) {
    for (const std::string text : {"", "{", "{\"a\": }", "[1, 2"}) {
        const std::string message = json_error([&] { parse_json(text); });
        EXPECT_EQ(message.rfind("JSON error: ", 0), 0u) << text << " gave " << message;
        EXPECT_GT(message.size(), std::string("JSON error: ").size()) << text;
    }
}

TEST(JsonTest, RequiredLookupChecksPresenceAndKind) {
    const JsonTree tree = parse_json(R"({"obj": {"x": 1}, "list": [1], "text": "t"})");
    EXPECT_NE(qv::Updater::get_required(tree.get(), "obj", yajl_t_object), nullptr);
    EXPECT_NE(qv::Updater::get_required(tree.get(), "list", yajl_t_any), nullptr);
    // A value of the wrong kind gives the same message as a missing key, naming the key that was
    // asked for.
    EXPECT_EQ(json_error([&] { qv::Updater::get_required(tree.get(), "list", yajl_t_object); }),
              "Can't get json list");
    EXPECT_EQ(json_error([&] { qv::Updater::get_required(tree.get(), "missing", yajl_t_any); }),
              "Can't get json missing");
    // The optional lookup treats a wrong kind like a missing key.
    EXPECT_EQ(qv::Updater::get_optional(tree.get(), "text", yajl_t_array), nullptr);
    EXPECT_EQ(qv::Updater::get_optional(tree.get(), "missing"), nullptr);
}

TEST(JsonTest, StringsAndStringLists) {
    const JsonTree tree = parse_json(
        R"({"one": "a", "two": ["a", "b"], "mixed": ["a", 1], "number": 5, "empty": [], "utf8": "\u00e9"})");
    EXPECT_EQ(qv::Updater::get_string(key(tree, "one")), "a");
    EXPECT_EQ(qv::Updater::get_string(key(tree, "utf8")), "\xc3\xa9");
    EXPECT_EQ(json_error([&] { qv::Updater::get_string(key(tree, "number")); }), "json type error");
    // A null value gives a type error, not a crash, so a missing key fed straight in is refused.
    EXPECT_EQ(json_error([&] { qv::Updater::get_string(nullptr); }), "json type error");

    // A lone string is accepted as a one-element list.
    EXPECT_EQ(qv::Updater::get_string_list(key(tree, "one")), std::vector<std::string>{"a"});
    EXPECT_EQ(qv::Updater::get_string_list(key(tree, "two")), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(qv::Updater::get_string_list(key(tree, "empty")).empty());
    EXPECT_EQ(json_error([&] { qv::Updater::get_string_list(key(tree, "mixed")); }), "json type error");
    EXPECT_EQ(json_error([&] { qv::Updater::get_string_list(key(tree, "number")); }), "json type error");

    // An unusable optional value leaves the list as it was.
    std::vector<std::string> list{"kept"};
    EXPECT_FALSE(qv::Updater::try_get_string_list(key(tree, "number"), list));
    EXPECT_FALSE(qv::Updater::try_get_string_list(key(tree, "missing"), list));
    EXPECT_EQ(list, std::vector<std::string>{"kept"});
    EXPECT_TRUE(qv::Updater::try_get_string_list(key(tree, "empty"), list));
    // A usable value replaces the list's old content: the empty array clears "kept" instead of
    // adding nothing to it.
    EXPECT_TRUE(list.empty());
}

TEST(JsonTest, IntegersFromNumbersAndStrings) {
    const JsonTree tree = parse_json(R"({
        "number": 7, "string": "7", "padded": " 7x", "negative_number": -1, "negative_string": "-1",
        "no_digits": "x7", "empty": "", "true": true, "fraction": 7.5, "huge_string": "99999999999999999999",
        "big": 9007199254740993, "zero": 0, "null": null})");
    struct Case {
        const char* key;
        bool accepted;
        std::int64_t value;
    };
    // Leading blanks and trailing text in a string are ignored (" 7x" gives 7), but a string must
    // open with a digit or minus ("x7" fails). A negative JSON number fails while "-1" as a string
    // passes. 9007199254740993 is 2^53+1, which a double cannot hold, so the exact value proves
    // the integer is not read through a double. The accepted 0 shows that zero is not taken as
    // failure.
    const Case cases[] = {
        {"number", true, 7},          {"string", true, 7},         {"padded", true, 7},
        {"negative_number", false, 0}, {"negative_string", true, -1}, {"no_digits", false, 0},
        {"empty", false, 0},          {"true", false, 0},          {"fraction", false, 0},
        {"huge_string", false, 0},    {"big", true, 9007199254740993}, {"zero", true, 0},
        {"null", false, 0},           {"missing", false, 0},
    };
    for (const Case& c : cases) {
        std::int64_t value = 12345;
        EXPECT_EQ(qv::Updater::try_get_int(key(tree, c.key), value), c.accepted) << c.key;
        // The default survives a refusal.
        EXPECT_EQ(value, c.accepted ? c.value : 12345) << c.key;
        if (c.accepted)
            EXPECT_EQ(qv::Updater::get_int(key(tree, c.key)), c.value) << c.key;
        else
            EXPECT_EQ(json_error([&] { qv::Updater::get_int(key(tree, c.key)); }), "json type error")
                << c.key;
    }
}

TEST(JsonTest, ArrayElementsAreBoundsChecked) {
    const JsonTree tree = parse_json(R"({"list": ["a", "b"], "text": "t"})");
    const yajl_val list = key(tree, "list");
    ASSERT_EQ(qv::Updater::array_length(list), 2u);
    EXPECT_EQ(qv::Updater::get_string(qv::Updater::array_element(list, 1)), "b");
    try {
        // Index 2 of a two-element list is one past the end, the first index that must throw.
        qv::Updater::array_element(list, 2);
        FAIL() << "no exception";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "Out of range in JSON array");
    }
    // A string counts as an array of length 0, and asking it for element 0 throws like any bad
    // index.
    EXPECT_EQ(qv::Updater::array_length(key(tree, "text")), 0u);
    EXPECT_THROW(qv::Updater::array_element(key(tree, "text"), 0), std::out_of_range);
}

} // namespace
