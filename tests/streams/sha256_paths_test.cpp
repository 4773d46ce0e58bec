// The two ways of hashing blocks, the portable code and the CPU's SHA
// extensions, must give the same digests: against published vectors, and
// against each other on random lengths fed in random pieces.

#include "platform/sha256_writer.hpp"

#include "stream_test_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Hashes the message through the chosen block path with the output discarded, written in pieces of
// the given size. A piece of 0 means a single write of the whole message, and the piece is kept at
// least 1 so the loop step is never 0.
std::string hash_with(qv::Sha256Path path, const std::string& message, std::size_t piece) {
    qv::NullWriter sink;
    qv::Sha256Writer sha(sink, path);
    if (piece == 0)
        piece = std::max<std::size_t>(message.size(), 1);
    for (std::size_t at = 0; at < message.size(); at += piece)
        sha.write(message.data() + at, std::min(piece, message.size() - at));
    return sha.hex_digest();
}

// Called from SetUp, where GTEST_SKIP marks the test skipped, so the test body does not run on a
// CPU without the SHA extensions.
void skip_without_sha_extensions(qv::Sha256Path path) {
    if (path == qv::Sha256Path::sha_extensions && !qv::Sha256Writer::sha_extensions_available())
        GTEST_SKIP() << "this CPU has no SHA extensions (cpuid leaf 7 EBX bit 29)";
}

class Sha256PathTest : public ::testing::TestWithParam<qv::Sha256Path> {
protected:
    void SetUp() override { skip_without_sha_extensions(GetParam()); }
};

TEST_P(Sha256PathTest, PublishedVectors) {
    for (const auto& example : krt_test::sha256_examples()) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{0}})
            EXPECT_EQ(hash_with(GetParam(), example.message, piece), example.digest)
                << example.message.size() << " bytes in pieces of " << piece;
    }
}

TEST_P(Sha256PathTest, MatchesThePortablePathOnRandomLengthsAndPieces) {
    // Every length up to three blocks covers each padding case and every
    // partial block; the random ones up to 64 KiB cover long runs of
    // blocks handed over in one call.
    std::mt19937_64 random(20240501);
    const std::string source = krt_test::random_bytes(70000);
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 192; ++length)
        lengths.push_back(length);
    for (int i = 0; i < 200; ++i)
        lengths.push_back(random() % 65536);
    for (const std::size_t length : lengths) {
        // The start is drawn from 0 to size - length, so the substring always has the full length;
        // the longest random length, 65535, fits within the 70000 source bytes.
        const std::string message = source.substr(random() % (source.size() - length + 1), length);
        // Pieces of 1 to 300 bytes split blocks at arbitrary offsets; the reference is the
        // portable path fed the whole message in one write.
        const std::size_t piece = 1 + random() % 300;
        EXPECT_EQ(hash_with(GetParam(), message, piece), hash_with(qv::Sha256Path::portable, message, 0))
            << length << " bytes in pieces of " << piece;
    }
}

// The name generator gives each path its own test name; automatic breaks out of the switch to the
// final return, so every path through the lambda returns a name.
INSTANTIATE_TEST_SUITE_P(Paths, Sha256PathTest,
                         ::testing::Values(qv::Sha256Path::portable, qv::Sha256Path::sha_extensions,
                                           qv::Sha256Path::automatic),
                         [](const ::testing::TestParamInfo<qv::Sha256Path>& info) {
                             switch (info.param) {
                             case qv::Sha256Path::portable:
                                 return "portable";
                             case qv::Sha256Path::sha_extensions:
                                 return "sha_extensions";
                             case qv::Sha256Path::automatic:
                                 break;
                             }
                             return "automatic";
                         });

// Runs only on a CPU without the extensions, where asking for them explicitly must make the
// constructor throw.
TEST(Sha256Path, ForcingMissingExtensionsIsRefused) {
    if (qv::Sha256Writer::sha_extensions_available())
        GTEST_SKIP() << "this CPU has the SHA extensions";
    qv::NullWriter sink;
    EXPECT_THROW(qv::Sha256Writer(sink, qv::Sha256Path::sha_extensions), std::invalid_argument);
}

} // namespace
