/*
 * Checks the path helpers and the UTF-8 conversions. parent_path, file_name and join_path are
 * tested on narrow and native strings. is_valid_utf8, from_utf8 and to_utf8 are tested on
 * well-formed and malformed text. Separator cases run twice through with_backslashes, so '/' and
 * '\' must give the same answers, also when mixed in one path. Well-formed text must round-trip.
 * Malformed text must be rejected with a std::range_error whose text is "bad conversion".
 */
#include "platform/path.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using qv::NativeString;

struct PathCase {
    const char* input;
    const char* expected;
};

// Both separators must behave the same, so every case runs as written and
// with each "/" turned into "\".
std::string with_backslashes(std::string text) {
    // Only '/' changes, so a case without separators stays the same in both runs.
    for (char& c : text) {
        if (c == '/')
            c = '\\';
    }
    return text;
}

// Turns a UTF-8 literal into the native string type that file_name and join_path take.
NativeString native(const std::string& text) { return qv::from_utf8(text); }

// One trailing separator on the input is skipped, and the parent keeps its own trailing separator.
// For "a//", skipping one '/' leaves "a/", whose parent part ends at the remaining '/', giving
// "a/". For "a/", what is left is "a", which has no separator, giving "".
TEST(ParentPath, KeepsTheSeparatorAndSkipsATrailingOne) {
    const PathCase cases[] = {
        {"a/b/c", "a/b/"}, {"a/b/", "a/"}, {"/x", "/"},       {"abc", ""},
        {"/", ""},         {"", ""},       {"a/", ""},        {"a//", "a/"},
        {"/a/b", "/a/"},   {"a/b.txt", "a/"}, {"dir/sub/file.ext", "dir/sub/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::parent_path(std::string(c.input)), c.expected) << c.input;
        const std::string back = with_backslashes(c.input);
        EXPECT_EQ(qv::parent_path(back), with_backslashes(c.expected)) << back;
    }
}

// The last separator of either kind splits the path, and the earlier ones are kept as written.
TEST(ParentPath, MixedSeparators) {
    EXPECT_EQ(qv::parent_path(std::string("C:\\Games/bin\\x.exe")), "C:\\Games/bin\\");
    EXPECT_EQ(qv::parent_path(std::string("C:\\Games\\bin/")), "C:\\Games\\");
}

// A path that ends in a separator, a lone "/" and the empty string all have an empty file name.
TEST(FileName, TakesThePartAfterTheLastSeparator) {
    const PathCase cases[] = {
        {"abc", "abc"}, {"a/b/c.txt", "c.txt"}, {"a/b/", ""}, {"/", ""}, {"", ""}, {"/x", "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::file_name(native(c.input)), native(c.expected)) << c.input;
        const std::string back = with_backslashes(c.input);
        EXPECT_EQ(qv::file_name(native(back)), native(with_backslashes(c.expected))) << back;
    }
    EXPECT_EQ(qv::file_name(native("a\\b/c")), native("c"));
}

// native_separator is inserted only when the base is non-empty and neither the base ends nor the
// relative part starts with a separator. So "C:\Games" + "/x" stays "C:\Games/x". An empty
// relative part still gets the separator appended.
TEST(JoinPath, AddsTheSeparatorOnlyWhenNeeded) {
    const std::string sep(1, static_cast<char>(qv::native_separator));
    struct JoinCase {
        const char* base;
        const char* relative;
        std::string expected;
    };
    const JoinCase cases[] = {
        {"C:\\Games", "bin/x.exe", "C:\\Games" + sep + "bin/x.exe"},
        {"C:\\Games\\", "x", "C:\\Games\\x"},
        {"/games/", "x", "/games/x"},
        {"", "x", "x"},
        {"C:\\Games", "/x", "C:\\Games/x"},
        {"/games", "dir/", "/games" + sep + "dir/"},
        {"/games", "", "/games" + sep},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qv::join_path(native(c.base), native(c.relative)), native(c.expected))
            << c.base << " + " << c.relative;
}

TEST(Utf8, RoundTripsWellFormedText) {
    const std::string samples[] = {
        "",
        "plain/ascii.txt",
        "\xC3\xA4\xC3\xB6\xC3\xBC/\xC3\x9F",  // two-byte forms
        "\xE2\x82\xAC \xEF\xBF\xBD",          // three-byte forms up to U+FFFD
        "\xF0\x9F\x8E\xAE game",              // a character outside the BMP
        "\xF4\x8F\xBF\xBF",                   // U+10FFFF, the highest one
        "\xED\x9F\xBF\xEE\x80\x80",           // U+D7FF and U+E000 around the surrogates
    };
    // Every sample, the empty one included, must pass is_valid_utf8 and survive from_utf8 followed
    // by to_utf8 byte for byte.
    for (const auto& text : samples) {
        EXPECT_TRUE(qv::is_valid_utf8(text)) << text;
        EXPECT_EQ(qv::to_utf8(qv::from_utf8(text)), text);
    }
#ifdef _WIN32
    // On Windows, a character outside the BMP becomes two wchar_t units.
    EXPECT_EQ(qv::from_utf8("\xF0\x9F\x8E\xAE"), std::wstring(L"\xD83C\xDFAE"));
#endif
}

TEST(Utf8, RejectsMalformedSequences) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"lone continuation byte", "a\x80"},
        {"overlong slash", "\xC0\xAF"},
        {"overlong two-byte lead", "\xC1\xBF"},
        {"overlong three-byte", "\xE0\x80\xAF"},
        {"overlong four-byte", "\xF0\x80\x80\xAF"},
        {"high surrogate", "\xED\xA0\x80"},
        {"low surrogate", "\xED\xBF\xBF"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"five-byte lead", "\xF8\x88\x80\x80\x80"},
        {"byte FF", "\xFF"},
        {"truncated two-byte", "ab\xC3"},
        {"truncated four-byte", "\xF0\x9F\x8E"},
        {"continuation replaced by ASCII", "\xE2\x82" "A"},
        {"embedded NUL before bad byte", std::string("x\0\xC3", 3)},
    };
    // Each case must fail is_valid_utf8 and make from_utf8 throw. Where to_utf8 takes a narrow
    // string, outside _WIN32, it must reject the same bytes.
    for (const auto& c : cases) {
        EXPECT_FALSE(qv::is_valid_utf8(c.bytes)) << c.what;
        try {
            (void)qv::from_utf8(c.bytes);
            ADD_FAILURE() << c.what << ": from_utf8 accepted it";
        } catch (const std::range_error& error) {
            EXPECT_STREQ(error.what(), "bad conversion") << c.what;
        }
#ifndef _WIN32
        EXPECT_THROW((void)qv::to_utf8(c.bytes), std::range_error) << c.what;
#endif
    }
}

#ifdef _WIN32
// A high surrogate at the end, a low one at the start, and two highs in a row each throw.
TEST(Utf8, RejectsUnpairedSurrogatesInWideText) {
    EXPECT_THROW((void)qv::to_utf8(std::wstring(L"a\xD800")), std::range_error);
    EXPECT_THROW((void)qv::to_utf8(std::wstring(L"\xDC00" L"b")), std::range_error);
    EXPECT_THROW((void)qv::to_utf8(std::wstring(L"\xD800\xD800")), std::range_error);
}

// The UTF-8 relative part is converted to wide before joining. A truncated sequence in it throws
// range_error instead of being joined.
TEST(JoinPath, ConvertsAUtf8RelativeName) {
    EXPECT_EQ(qv::join_path(std::wstring(L"C:\\Games"), std::string_view("bin/\xC3\xA4.exe")),
              std::wstring(L"C:\\Games\\bin/\x00E4.exe"));
    EXPECT_THROW(qv::join_path(std::wstring(L"C:\\"), std::string_view("\xC3")), std::range_error);
}

// The wide form follows the same rules: the parent of a lone separator is empty.
TEST(ParentPath, WideForm) {
    EXPECT_EQ(qv::parent_path(std::wstring(L"C:\\a\\b\\")), std::wstring(L"C:\\a\\"));
    EXPECT_EQ(qv::parent_path(std::wstring(L"\\")), std::wstring());
}
#endif

} // namespace
