#include "platform/sha256_writer.hpp"

#include "platform/file_stream.hpp"
#include "stream_test_tools.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

#include <algorithm>

#include <sstream>
#include <string>
#include <vector>

namespace {

using krt_test::StringWriter;

std::string hash_in_pieces(const std::string& message, std::size_t piece) {
    qv::NullWriter sink;
    qv::Sha256Writer sha(sink);
    if (piece == 0)
        piece = message.size();
    for (std::size_t at = 0; at < message.size(); at += piece)
        sha.write(message.data() + at, std::min(piece, message.size() - at));
    return sha.hex_digest();
}

#ifdef _WIN32
// The system's own SHA-256 (the CryptoAPI), fed in pieces.
class SystemSha256 {
public:
    SystemSha256() {
        if (!CryptAcquireContextW(&provider_, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) ||
            !CryptCreateHash(provider_, CALG_SHA_256, 0, 0, &hash_))
            throw std::runtime_error("no system SHA-256");
    }
    ~SystemSha256() {
        if (hash_)
            CryptDestroyHash(hash_);
        CryptReleaseContext(provider_, 0);
    }
    SystemSha256(const SystemSha256&) = delete;
    SystemSha256& operator=(const SystemSha256&) = delete;

    void add(const std::string& bytes) {
        if (!CryptHashData(hash_, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), 0))
            throw std::runtime_error("CryptHashData failed");
    }
    std::string hex() {
        BYTE digest[32];
        DWORD size = sizeof digest;
        if (!CryptGetHashParam(hash_, HP_HASHVAL, digest, &size, 0))
            throw std::runtime_error("CryptGetHashParam failed");
        std::string text;
        for (const BYTE byte : digest) {
            text += "0123456789abcdef"[byte >> 4];
            text += "0123456789abcdef"[byte & 15];
        }
        return text;
    }

private:
    HCRYPTPROV provider_ = 0;
    HCRYPTHASH hash_ = 0;
};
#endif

// The digest of a file from an implementation other than ours: the
// sha256sum tool, or the system's API on Windows.
std::string sha256sum(const std::filesystem::path& file) {
#ifdef _WIN32
    SystemSha256 reference;
    reference.add(krt_test::read_text_file(file));
    return reference.hex();
#else
    return krt_test::run_command("sha256sum " + krt_test::shell_quote(file.string())).substr(0, 64);
#endif
}

// The reference digest of that many zero bytes.
std::string sha256_of_zeros(std::size_t total) {
#ifdef _WIN32
    const std::size_t mib = 1024 * 1024;
    const std::string zeros(mib, '\0');
    SystemSha256 reference;
    for (std::size_t done = 0; done < total; done += mib)
        reference.add(zeros.substr(0, std::min(mib, total - done)));
    return reference.hex();
#else
    return krt_test::run_command("head -c " + std::to_string(total) + " /dev/zero | sha256sum").substr(0, 64);
#endif
}

TEST(Sha256Writer, PublishedExamples) {
    for (const auto& example : krt_test::sha256_examples()) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{55}, std::size_t{63},
                                        std::size_t{64}, std::size_t{65}, std::size_t{1000}, std::size_t{0}})
            EXPECT_EQ(hash_in_pieces(example.message, piece), example.digest)
                << example.message.size() << " bytes in pieces of " << piece;
    }
}

TEST(Sha256Writer, PaddingBoundariesMatchSha256sum) {
    // Lengths around one and two blocks, where the padding takes one or two
    // blocks; the reference is the system's own tool.
    krt_test::TempDir dir;
    const std::string source = krt_test::random_bytes(200);
    int checked = 0;
    for (std::size_t length = 0; length <= 200; ++length) {
        const std::string message = source.substr(0, length);
        krt_test::write_text_file(dir.path() / std::to_string(length), message);
        const std::string digest = sha256sum(dir.path() / std::to_string(length));
        EXPECT_EQ(hash_in_pieces(message, 0), digest) << message.size() << " bytes";
        EXPECT_EQ(hash_in_pieces(message, 17), digest) << message.size() << " bytes in pieces of 17";
        ++checked;
    }
    EXPECT_EQ(checked, 201);
}

TEST(Sha256Writer, PassesBytesOnUnchanged) {
    StringWriter out;
    qv::Sha256Writer sha(out);
    const std::string message = krt_test::random_bytes(1000);
    sha.write(message.data(), 10);
    sha.write(message.data() + 10, 0);
    sha.write(message.data() + 10, 990);
    EXPECT_EQ(out.text, message);
    EXPECT_EQ(sha.hex_digest(), hash_in_pieces(message, 0));
}

TEST(Sha256Writer, HashIncludesBytesTheNextWriterRefused) {
    struct Failing final : qv::Writer {
        void write(const void*, std::size_t) override { throw std::runtime_error("refused"); }
    } failing;
    qv::Sha256Writer sha(failing);
    EXPECT_THROW(sha.write("abc", 3), std::runtime_error);
    EXPECT_EQ(sha.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Writer, StreamedFileMatchesSha256sum) {
    // Odd size and odd chunks, read back through a FileReader as the
    // verification of installed files does.
    krt_test::TempDir dir;
    const auto file = dir.path() / "data";
    krt_test::write_text_file(file, krt_test::random_bytes(9 * 1024 * 1024 + 17));
    qv::FileReader reader(krt_test::native(file));
    qv::NullWriter sink;
    qv::Sha256Writer sha(sink);
    std::vector<char> buffer(256 * 1024 + 3);
    while (const auto got = reader.read(buffer.data(), buffer.size()))
        sha.write(buffer.data(), got);
    EXPECT_EQ(sha.hex_digest(), sha256sum(file));
}

TEST(Sha256Writer, InputsOf512MiBAndMoreUseTheFullLength) {
    // 2^29 bytes and more is where a length kept in 32 bits of bits would
    // wrap; sha256sum writes the full 64-bit length. The length is counted
    // outside the block functions, so the CPU's SHA instructions may do the
    // hashing: the portable code takes most of a minute for 513 MiB in a
    // debug build.
    auto path = qv::Sha256Path::automatic;
#ifndef NDEBUG
    if (!qv::Sha256Writer::sha_extensions_available())
        GTEST_SKIP() << "too slow for a debug build without the SHA instructions";
    path = qv::Sha256Path::sha_extensions;
#endif
    const std::size_t mib = 1024 * 1024;
    const std::size_t total = 513 * mib;
    const std::string expected = sha256_of_zeros(total);
    const std::string zeros(mib, '\0');
    qv::NullWriter sink;
    qv::Sha256Writer sha(sink, path);
    for (std::size_t done = 0; done < total; done += mib)
        sha.write(zeros.data(), zeros.size());
    EXPECT_EQ(sha.hex_digest(), expected);
}

} // namespace
