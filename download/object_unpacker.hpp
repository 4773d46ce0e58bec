#pragma once

// The sink of one object: decompresses it when it is gzip, hashes the
// content and streams it into its file. Only an object whose hash matches
// keeps its file; any other is deleted when the unpacker goes.

#include "platform/file_stream.hpp"
#include "platform/gunzip_writer.hpp"
#include "platform/sha256_writer.hpp"

#include <cstdint>
#include <string>

namespace qv::Updater {

class ObjectUnpacker final : public Writer {
public:
    // Empties a file that exists at path. Content beyond size_limit fails
    // the object at once, so that a server cannot fill the disk with it.
    ObjectUnpacker(const NativeString& path, const std::string& expected_hash,
                   std::uint64_t size_limit = UINT64_MAX);

    void write(const void* data, std::size_t size) override;

    // True, with the file closed and kept, when the content's digest is
    // expected_hash byte for byte. Called at most once.
    bool finish();

    // Bytes of content (after decompression) written so far.
    std::uint64_t bytes_written() const { return file_.bytes_written(); }

private:
    class SizeLimit final : public Writer {
    public:
        SizeLimit(Writer& next, std::uint64_t limit) : next_(next), limit_(limit) {}
        void write(const void* data, std::size_t size) override;

    private:
        Writer& next_;
        std::uint64_t limit_;
        std::uint64_t seen_ = 0;
    };

    FileWriter file_;
    Sha256Writer hasher_;
    SizeLimit limit_;
    GunzipWriter gunzip_;
    std::string expected_hash_;
};

// An object id is a content hash: 64 lowercase hexadecimal characters. Ids
// become parts of URLs and request bodies, so nothing else is let through.
bool is_object_id(const std::string& text);

} // namespace qv::Updater
