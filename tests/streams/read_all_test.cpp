/*
 * Tests qv::read_all and qv::read_file, which collect a reader's bytes up to a limit. A scripted
 * reader records each request size, so the tests check both the result and the exact sequence of
 * reads. Each request asks for at most 64 KiB, trimmed to what the limit still allows. Reading
 * stops at the limit, at a short answer or at an empty one. Errors from the reader, and from
 * opening a missing file, must reach the caller with their code.
 */
#include "platform/file_stream.hpp"
#include "platform/streams.hpp"

#include "stream_test_tools.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Serves a string, at most `step` bytes per call, and records every request.
class ScriptedReader final : public qv::Reader {
public:
    ScriptedReader(std::string content, std::size_t step) : content_(std::move(content)), step_(step) {}

    std::uint64_t read(void* buffer, std::size_t size) override {
        requests.push_back(size);
        // position_ never passes content_.size(), so the remaining count cannot wrap, and a
        // request of 0 returns 0.
        const std::size_t count = std::min({size, step_, content_.size() - position_});
        std::copy_n(content_.data() + position_, count, static_cast<char*>(buffer));
        position_ += count;
        return count;
    }

    std::vector<std::size_t> requests;

private:
    std::string content_;
    std::size_t step_;
    std::size_t position_ = 0;
};

TEST(ReadAll, RequestsAndCuts) {
    const std::size_t k64 = 65536;
    struct Case {
        std::size_t content_size;
        std::size_t step; // most bytes the reader gives per call
        std::size_t limit;
        std::size_t expected_size;
        std::vector<std::size_t> expected_requests;
    };
    // Each request is 64 KiB or what the limit still allows. With 192 KiB of content and a limit
    // of 64 KiB + 100, the first read gets 65536 bytes, the second asks for only 100, and no third
    // call follows. With a limit of 640 KiB, three full reads are followed by a fourth that
    // returns 0 and ends the loop.
    const Case cases[] = {
        {0, k64, k64, 0, {k64}},
        {10, k64, k64, 10, {k64}},
        {k64, k64, k64, k64, {k64}},            // the limit is reached: no further request
        {k64 + 1, k64, k64, k64, {k64}},        // a longer source is cut without error
        {3 * k64, k64, 10 * k64, 3 * k64, {k64, k64, k64, k64}},
        {3 * k64, k64, k64 + 100, k64 + 100, {k64, 100}},
        {3 * k64, 1000, 10 * k64, 1000, {k64}}, // a short answer ends the source
        {100, k64, 0, 0, {}},
    };
    for (const auto& c : cases) {
        const std::string content = krt_test::random_bytes(c.content_size);
        ScriptedReader reader(content, c.step);
        const std::string result = qv::read_all(reader, c.limit);
        EXPECT_EQ(result, content.substr(0, c.expected_size)) << c.content_size << " bytes, limit " << c.limit;
        EXPECT_EQ(reader.requests, c.expected_requests) << c.content_size << " bytes, limit " << c.limit;
    }
}

TEST(ReadAll, ReaderErrorsPropagate) {
    struct Failing final : qv::Reader {
        std::uint64_t read(void*, std::size_t) override { throw qv::FileReadError(QV_T("x"), 5); }
    } failing;
    // The reader's exception reaches the caller of read_all with its own type.
    EXPECT_THROW(qv::read_all(failing, 65536), qv::FileReadError);
}

TEST(ReadFile, LimitAndEmptyFile) {
    krt_test::TempDir dir;
    const std::string content = krt_test::random_bytes(100000);
    krt_test::write_text_file(dir.path() / "long", content);
    krt_test::write_text_file(dir.path() / "short", content.substr(0, 1234));
    krt_test::write_text_file(dir.path() / "empty", "");
    // A limit below the file size cuts the content, a limit above it returns the whole file, and
    // an empty file gives an empty string.
    EXPECT_EQ(qv::read_file(dir / "long", 65536), content.substr(0, 65536));
    EXPECT_EQ(qv::read_file(dir / "long", 200000), content);
    EXPECT_EQ(qv::read_file(dir / "short", 65536), content.substr(0, 1234));
    EXPECT_EQ(qv::read_file(dir / "empty", 65536), "");
}

TEST(ReadFile, MissingFileIsAnOpenError) {
    krt_test::TempDir dir;
    const qv::NativeString path = dir / "missing.cfg";
    try {
        qv::read_file(path, 65536);
        FAIL() << "no error";
    } catch (const qv::FileOpenError& error) {
        // The test expects code 2 for a missing file; the message joins the path in UTF-8, the
        // code and the system's text for that code.
        EXPECT_EQ(error.code(), 2u);
        EXPECT_EQ(std::string(error.what()),
                  qv::to_utf8(path) + ": (2) " + qv::system_error_text(2));
    }
}

} // namespace
