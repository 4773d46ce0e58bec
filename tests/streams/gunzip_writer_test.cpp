/*
 * Tests qv::GunzipWriter, which looks at the first two bytes it receives. When they are the gzip
 * magic, it inflates one gzip member and forwards the output to the next writer; otherwise it
 * forwards every byte unchanged. The input comes from zlib's own deflate in gzip form and is fed
 * whole, in fixed pieces, or split at every offset; each way must give back the original content.
 * Bytes after the first member are dropped and a cut member yields a prefix without error. Damaged
 * data raises GzipError with zlib's code and text, while an exception from the next writer passes
 * straight through.
 */
#include "platform/gunzip_writer.hpp"

#include "stream_test_tools.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using krt_test::StringWriter;

// Compresses content into one gzip member without name or time, as gzip -n
// writes it: zlib's deflate behind a gzip wrapper, which runs everywhere.
std::string gzip(const std::string& content, int level = 6) {
    z_stream stream{};
    // Window bits of 15 + 16 ask zlib for a gzip wrapper around the largest window; memory level 8
    // is zlib's default.
    if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound gives the most output deflate can produce for this input, so a single deflate
    // call with Z_FINISH should reach Z_STREAM_END. Any other result is thrown, but only after
    // deflateEnd has released the stream.
    std::string body(deflateBound(&stream, static_cast<uLong>(content.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(body.data());
    stream.avail_out = static_cast<uInt>(body.size());
    const int result = deflate(&stream, Z_FINISH);
    // Shrinks the buffer to the bytes deflate actually wrote.
    body.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    return body;
}

// Feeds body in pieces of the given size (the whole body for 0).
std::string gunzip_in_pieces(const std::string& body, std::size_t piece) {
    StringWriter out;
    qv::GunzipWriter gunzip(out);
    if (piece == 0)
        piece = body.size();
    // For an empty body no write is made at all, so the next writer sees nothing.
    for (std::size_t at = 0; at < body.size(); at += piece)
        gunzip.write(body.data() + at, std::min(piece, body.size() - at));
    return out.text;
}

// Hands the body over in exactly two writes, the first holding split bytes; a split of 0 or of the
// full size makes one of the two writes empty.
std::string gunzip_split(const std::string& body, std::size_t split) {
    StringWriter out;
    qv::GunzipWriter gunzip(out);
    gunzip.write(body.data(), split);
    gunzip.write(body.data() + split, body.size() - split);
    return out.text;
}

TEST(GunzipWriter, EverySplitPointGivesTheSameOutput) {
    // Text exercises ordinary blocks; zeros produce far more than 64 KiB of
    // output from a few input bytes, so the output buffer fills mid-piece.
    const std::vector<std::string> contents = {krt_test::sample_text(5000), std::string(300000, '\0')};
    for (const auto& content : contents) {
        const std::string body = gzip(content);
        ASSERT_EQ(body.substr(0, 2), "\x1f\x8b");
        // Splits run from 0 to the full size, so the magic, the header, the deflate data and the
        // trailer are each cut at every offset across two calls.
        for (std::size_t split = 0; split <= body.size(); ++split)
            ASSERT_EQ(gunzip_split(body, split), content) << "split at " << split << " of " << body.size();
    }
}

TEST(GunzipWriter, LargeMemberInVariousPieceSizes) {
    const std::string content = krt_test::sample_text(400000) + krt_test::random_bytes(200000);
    // Level 9 with a 200000-byte incompressible tail. Pieces of 1 and 7 cut every header and block
    // boundary, while 0 sends the whole body in one call.
    const std::string body = gzip(content, 9);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65536},
                                    std::size_t{0}})
        EXPECT_EQ(gunzip_in_pieces(body, piece), content) << "pieces of " << piece;
}

TEST(GunzipWriter, EmptyGzipMemberProducesNothing) {
    const std::string body = gzip("");
    StringWriter out;
    qv::GunzipWriter gunzip(out);
    gunzip.write(body.data(), body.size());
    EXPECT_EQ(out.text, "");
    // The next writer must not even be called with zero bytes.
    EXPECT_EQ(out.calls, 0);
}

TEST(GunzipWriter, OtherContentPassesUnchanged) {
    const std::string zlib_stream = "\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15";
    const std::vector<std::string> bodies = {
        "hello, world",
        "\x1f\x8a rest",  // first magic byte only
        "\x8b\x1f swapped", // magic bytes in the wrong order
        "ab",             // exactly the sniffed bytes
        zlib_stream,      // a zlib wrapper is not gzip
    };
    for (const auto& body : bodies) {
        // Pieces of 1, 2 and 3 make the two sniffed bytes arrive apart, together, and together
        // with a following byte.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{0}})
            EXPECT_EQ(gunzip_in_pieces(body, piece), body) << "pieces of " << piece;
    }
}

TEST(GunzipWriter, NothingIsForwardedBeforeTwoBytes) {
    StringWriter out;
    qv::GunzipWriter gunzip(out);
    gunzip.write("", 0);
    gunzip.write("x", 1);
    // A single held byte is not forwarded, and an empty write does not release it.
    EXPECT_EQ(out.calls, 0);
    gunzip.write("", 0);
    EXPECT_EQ(out.calls, 0);
    gunzip.write("yz", 2);
    // Once the second byte arrives, the held byte is forwarded ahead of the new ones.
    EXPECT_EQ(out.text, "xyz");
}

TEST(GunzipWriter, SingleByteBodyProducesNothing) {
    for (const char* body : {"\x1f", "a"}) {
        StringWriter out;
        {
            qv::GunzipWriter gunzip(out);
            // The writer is destroyed with one byte pending: neither the first magic byte nor a
            // plain byte reaches the output, and no exception leaves the destructor.
            gunzip.write(body, 1);
        }
        EXPECT_EQ(out.text, "");
    }
}

TEST(GunzipWriter, BytesAfterTheFirstMemberAreIgnored) {
    const std::string first = krt_test::sample_text(70000);
    const std::string member = gzip(first);
    const std::vector<std::string> trailers = {
        gzip("second member"),
        std::string(100, '\0'),
        "garbage that is not gzip at all",
    };
    for (const auto& trailer : trailers) {
        // In the same call as the end of the member, and in later calls.
        EXPECT_EQ(gunzip_in_pieces(member + trailer, 0), first);
        EXPECT_EQ(gunzip_in_pieces(member + trailer, 5), first);
        StringWriter out;
        qv::GunzipWriter gunzip(out);
        gunzip.write(member.data(), member.size());
        gunzip.write(trailer.data(), trailer.size());
        // The trailer is written a second time to show that later calls stay ignored as well.
        gunzip.write(trailer.data(), trailer.size());
        EXPECT_EQ(out.text, first);
    }
}

TEST(GunzipWriter, TruncatedMemberGivesLessOutputWithoutError) {
    const std::string content = krt_test::sample_text(50000);
    const std::string body = gzip(content);
    // Cutting 20 bytes removes the 8-byte trailer and 12 bytes of deflate data, so only a prefix
    // of the content comes out and no exception is expected.
    const std::string output = gunzip_in_pieces(body.substr(0, body.size() - 20), 0);
    EXPECT_LT(output.size(), content.size());
    EXPECT_EQ(output, content.substr(0, output.size()));
}

TEST(GunzipWriter, DamagedMemberThrows) {
    const std::string body = gzip(krt_test::sample_text(20000));
    struct Damage {
        std::size_t offset; // from the end of the member
        const char* text;
    };
    // The trailer holds the CRC-32 and then the length.
    const Damage cases[] = {{8, "incorrect data check"}, {4, "incorrect length check"}};
    for (const auto& damage : cases) {
        std::string broken = body;
        // Flipping the low bit of the first CRC-32 byte (8 from the end) or of the first length
        // byte (4 from the end) leaves the deflate data whole, so only the matching check fails.
        broken[broken.size() - damage.offset] ^= 0x01;
        for (const std::size_t piece : {std::size_t{1}, std::size_t{0}}) {
            try {
                gunzip_in_pieces(broken, piece);
                ADD_FAILURE() << "no error for " << damage.text;
            } catch (const qv::GzipError& error) {
                EXPECT_EQ(error.code(), Z_DATA_ERROR);
                // The message is the zlib function, then its code in parentheses (-3 is
                // Z_DATA_ERROR), then zlib's own text.
                EXPECT_EQ(std::string(error.what()), std::string("inflate: (-3) ") + damage.text);
            }
        }
    }
}

TEST(GunzipWriter, DamagedDeflateDataThrows) {
    std::string body = gzip(krt_test::sample_text(20000));
    // Block type 3 does not exist: set both type bits of the first block header.
    body[10] = static_cast<char>(body[10] | 0x06);
    try {
        gunzip_in_pieces(body, 0);
        FAIL() << "no error";
    } catch (const qv::GzipError& error) {
        EXPECT_EQ(error.code(), Z_DATA_ERROR);
        EXPECT_EQ(std::string(error.what()), "inflate: (-3) invalid block type");
    }
}

TEST(GunzipWriter, ErrorOfTheNextWriterPropagates) {
    struct Failing final : qv::Writer {
        void write(const void*, std::size_t) override { throw std::runtime_error("disk full"); }
    } failing;
    const std::string body = gzip("some content");
    qv::GunzipWriter gunzip(failing);
    // The downstream exception leaves write with its own type, not wrapped in a GzipError.
    EXPECT_THROW(gunzip.write(body.data(), body.size()), std::runtime_error);
}

TEST(GzipError, MessageForm) {
    const qv::GzipError error("inflateInit2", -6, "incompatible version");
    EXPECT_EQ(std::string(error.what()), "inflateInit2: (-6) incompatible version");
    EXPECT_EQ(error.code(), -6);
}

} // namespace
