/*
 * Tests the streaming parser of file lists: a JSON array of arrays, each holding a name, a hash, a
 * size and an optional time, with every entry handed to a callback as soon as it is read. Input
 * comes through a string-backed Reader that counts its read requests, so the tests can check how
 * the parser pulls data in blocks. They cover accepted entries and number forms, the single
 * "invalid format" message for any rule broken, JSON syntax errors passed through with the JSON
 * library's text, exceptions from the callback, and a list far larger than one read.
 */
#include "metadata/file_info_parser.hpp"

#include "platform/file_stream.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Info = qv::Updater::FileInfoParser::Info;

// A reader over a string that answers each request in full, as a file does,
// and counts the requests.
class StringReader final : public qv::Reader {
public:
    // The text is held by value, and reading moves `position_` forward through it.
    explicit StringReader(std::string text) : text_(std::move(text)) {}
    std::uint64_t read(void* buffer, std::size_t size) override {
        ++requests;
        // `position_` never passes `text_.size()`, so the subtraction cannot wrap; at the end
        // every request answers 0 bytes.
        const std::size_t n = std::min(size, text_.size() - position_);
        std::memcpy(buffer, text_.data() + position_, n);
        position_ += n;
        return n;
    }
    // Counts every call, including the final short or empty one, so a test can tell how many
    // blocks the parser asked for.
    int requests = 0;

private:
    std::string text_;
    std::size_t position_ = 0;
};

std::vector<Info> parse(const std::string& text) {
    std::vector<Info> entries;
    // The callback copies each entry out, so the vector holds them in list order.
    qv::Updater::FileInfoParser parser([&](const Info& info) { entries.push_back(info); });
    StringReader reader(text);
    parser.parse(reader);
    return entries;
}

// The message of the runtime_error that the parse ends with.
std::string parse_error(const std::string& text, std::size_t* delivered = nullptr) {
    // Counts delivered entries so the caller can see how far the parse got before the error.
    std::size_t count = 0;
    qv::Updater::FileInfoParser parser([&](const Info&) { ++count; });
    StringReader reader(text);
    try {
        parser.parse(reader);
    } catch (const std::runtime_error& error) {
        // `delivered` is only written when the parse fails.
        if (delivered)
            *delivered = count;
        return error.what();
    }
    // A parse that succeeds gives this text, which no expected message equals, so the test fails
    // with a readable value.
    return "(no error)";
}

TEST(FileInfoParser, DeliversEntries) {
    const auto entries = parse(" [ [\"bin/game.exe\", \"ab12\", 12],\n"
                               "   [\"data/a b.pak\", \"cd34\", 0, 132537600000000000],\n"
                               "   [\"x\", \"ef\", 12.0], [\"y\", \"ef\", 7.9], [\"z\", \"ef\", 1e3, 2.5E1],"
                               "   [\"\\u00e4/\\u00df\", \"ef\", 1]] ");
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0].filename, "bin/game.exe");
    EXPECT_EQ(entries[0].filehash, "ab12");
    EXPECT_EQ(entries[0].filesize, 12);
    EXPECT_EQ(entries[0].filetime, 0); // three elements: no time
    EXPECT_EQ(entries[1].filename, "data/a b.pak");
    EXPECT_EQ(entries[1].filesize, 0);
    EXPECT_EQ(entries[1].filetime, 132537600000000000);
    // Numbers with a fraction or an exponent are cut toward zero.
    EXPECT_EQ(entries[2].filesize, 12);
    EXPECT_EQ(entries[3].filesize, 7);
    EXPECT_EQ(entries[4].filesize, 1000);
    EXPECT_EQ(entries[4].filetime, 25);
    EXPECT_EQ(entries[5].filename, "\xc3\xa4/\xc3\x9f");
    // The time of one entry does not leak into the next.
    EXPECT_EQ(entries[5].filetime, 0);
}

TEST(FileInfoParser, EmptyListDeliversNothing) {
    EXPECT_TRUE(parse("[]").empty());
    EXPECT_TRUE(parse("\n[ ]\n").empty());
}

TEST(FileInfoParser, GrammarAndNameViolationsAreInvalidFormat) {
    // Each case must end with the very same message, so these tests cannot tell which rule caught
    // an input, only that one did.
    const std::string cases[] = {
        // names that are empty or leave the directory they are joined to
        R"([["", "h", 1]])",
        R"([["..", "h", 1]])",
        R"([["../x", "h", 1]])",
        R"([["a/../../x", "h", 1]])",
        R"([["a/..", "h", 1]])",
        R"([[".", "h", 1]])",
        R"([["./a", "h", 1]])",
        R"([["a/./b", "h", 1]])",
        R"([["a//b", "h", 1]])",
        R"([["a/", "h", 1]])",
        R"([["/a", "h", 1]])",
        R"([["a\\b", "h", 1]])",
        R"([["c:x", "h", 1]])",
        R"([["a:", "h", 1]])",
        R"([["a\u0000/..", "h", 1]])",
        // empty hash
        R"([["a", "", 1]])",
        // numbers below zero or past 64 bits
        R"([["a", "h", -1]])",
        R"([["a", "h", -1.5]])",
        R"([["a", "h", 1, -1]])",
        R"([["a", "h", 1e19]])",
        // elements missing, extra, or of the wrong kind
        R"([["a", "h", 1, 2, 3]])",
        R"([["a", "h"]])",
        R"([["a"]])",
        R"([[]])",
        R"([["a", "h", "1"]])",
        R"([[1, "h", 1]])",
        R"([["a", 2, 1]])",
        R"([["a", "h", true]])",
        R"([["a", "h", 1, false]])",
        R"([["a", "h", null]])",
        R"([["a", {"h": 1}, 1]])",
        R"([{"name": "a"}])",
        R"([[["a"], "h", 1]])",
        R"([["a", "h", [1]]])",
        R"(["a", "h", 1])",
        R"([1])",
        // top level other than an array
        R"({"files": []})",
        R"("a")",
        R"(12)",
        R"(null)",
    };
    // Each failing text is printed with its failure to show which case broke.
    for (const std::string& text : cases)
        EXPECT_EQ(parse_error(text), "invalid format") << text;
}

TEST(FileInfoParser, EntriesBeforeAFailureStayDelivered) {
    std::size_t delivered = 0;
    // "b" carries a time and is still valid, so two entries are delivered before "../c" stops the
    // parse; "d" is never reached.
    EXPECT_EQ(parse_error(R"([["a", "h", 1], ["b", "h", 2, 3], ["../c", "h", 1], ["d", "h", 1]])", &delivered),
              "invalid format");
    // Delivery is not undone by a later failure, so a caller must be ready for a partial list.
    EXPECT_EQ(delivered, 2u);
}

TEST(FileInfoParser, MalformedJsonGivesTheParsersMessage) {
    // yajl's short messages, which name the problem but not the position.
    const std::pair<std::string, std::string> cases[] = {
        {R"([["a", "h", 1])", "parse error: premature EOF\n"},
        {"", "parse error: premature EOF\n"},
        {R"([["a", "h", 1]]])", "parse error: trailing garbage\n"},
        {R"([["a", "h", 1],])", "parse error: unallowed token at this point in JSON text\n"},
        {R"([["a", "h", 99999999999999999999]])", "parse error: integer overflow\n"},
        {R"([["a", "h", 1e999]])", "parse error: numeric (floating point) overflow\n"},
        {"[[\"a\xff\", \"h\", 1]]", "lexical error: invalid bytes in UTF8 string.\n"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(parse_error(text), message) << text;
}

TEST(FileInfoParser, CallbackExceptionEndsTheParseUnchanged) {
    // Deliberately not a std::runtime_error, so the test shows the parser lets an exception of any
    // type through unchanged.
    struct Stop {
        int at;
    };
    int calls = 0;
    qv::Updater::FileInfoParser parser([&](const Info&) {
        if (++calls == 2)
            throw Stop{calls};
    });
    StringReader reader(R"([["a", "h", 1], ["b", "h", 1], ["c", "h", 1]])");
    try {
        parser.parse(reader);
        ADD_FAILURE() << "the callback's exception was lost";
    } catch (const Stop& stop) {
        EXPECT_EQ(stop.at, 2);
    }
    // The third entry was never delivered: the throw from the second callback ended the parse.
    EXPECT_EQ(calls, 2);
}

// Names spread over 97 folders, a 64-character hash and a size of i * 1000 make each entry about
// 100 bytes, so 20000 entries pass 20 reads of 64 KiB.
std::string big_list(int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        if (i)
            text += ",\n";
        text += "[\"data/folder" + std::to_string(i % 97) + "/file_" + std::to_string(i) +
                ".dat\", \"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\", " +
                std::to_string(i * 1000LL) + "]";
    }
    return text + "]";
}

void expect_big_list(const std::vector<Info>& entries, int count) {
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(count));
    // Checks every 997th entry and then the last one, as a check of the whole list would be slow
    // for 20000 entries.
    for (int i = 0; i < count; i += 997) {
        EXPECT_EQ(entries[i].filename, "data/folder" + std::to_string(i % 97) + "/file_" + std::to_string(i) + ".dat");
        EXPECT_EQ(entries[i].filesize, i * 1000LL);
    }
    EXPECT_EQ(entries.back().filename, "data/folder" + std::to_string((count - 1) % 97) + "/file_" +
                                           std::to_string(count - 1) + ".dat");
}

TEST(FileInfoParser, ListSpanningManyReads) {
    const int count = 20000;
    const std::string text = big_list(count);
    // Makes sure the text needs more than 20 reads, so the counting below tests block handling
    // rather than one read.
    ASSERT_GT(text.size(), 20u * 65536);

    StringReader reader(text);
    std::vector<Info> entries;
    qv::Updater::FileInfoParser parser([&](const Info& info) { entries.push_back(info); });
    parser.parse(reader);
    expect_big_list(entries, count);
    // Full 64 KiB requests until a short one.
    EXPECT_EQ(reader.requests, static_cast<int>(text.size() / 65536 + 1));

    // The same from a file whose size is a whole number of requests: the last
    // full request is followed by one that answers nothing.
    krt_test::TempDir dir;
    std::string padded = text;
    // Spaces are put just before the closing bracket, where JSON allows them, to make the size a
    // whole multiple of 65536.
    padded.insert(padded.size() - 1, std::string(65536 - text.size() % 65536, ' '));
    ASSERT_EQ(padded.size() % 65536, 0u);
    krt_test::write_text_file(dir.path() / "list.json", padded);
    qv::FileReader file(dir / "list.json");
    entries.clear();
    qv::Updater::FileInfoParser file_parser([&](const Info& info) { entries.push_back(info); });
    file_parser.parse(file);
    expect_big_list(entries, count);
}

TEST(SafeRelativeName, AcceptsOrdinaryNames) {
    // Dots inside a name or at the start of a part are accepted; only parts that are exactly "."
    // or ".." are refused, as in the invalid list above.
    for (const char* name : {"a", "bin/game.exe", ".hidden", "a/.b/c..d", "a b/c-d_e.f", "\xc3\xa4"})
        EXPECT_TRUE(qv::Updater::is_safe_relative_name(name)) << name;
}

} // namespace
