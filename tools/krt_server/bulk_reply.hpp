#pragma once

// The body of a bulk reply: for each object a 72-byte record header ("BULK",
// the 64-character id, the length as unsigned 32-bit little-endian) and the
// object file's bytes as stored. The body is produced piece by piece while
// it is sent, so an object is never held in memory as a whole.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace qv::Updater {

class BulkReply {
public:
    struct Object {
        std::string id;
        std::filesystem::path path;
        std::uint64_t size;
    };

    static constexpr std::size_t header_size = 72;
    // Larger objects cannot be framed: the length field has 32 bits.
    static constexpr std::uint64_t max_object_size = 0xFFFFFFFFu;

    explicit BulkReply(std::vector<Object> objects);

    // The length of the whole body, known before anything is sent.
    std::uint64_t length() const { return length_; }

    // Produces the next piece of at most `limit` bytes, starting at `offset`,
    // and hands it to `send`. False when the body cannot go on: the offset is
    // not where the last piece ended, a file cannot be read or has become
    // shorter, or `send` failed.
    bool next_piece(std::uint64_t offset, std::uint64_t limit,
                    const std::function<bool(const char*, std::size_t)>& send);

private:
    bool send_header(const std::function<bool(const char*, std::size_t)>& send);
    bool send_data(std::uint64_t limit, const std::function<bool(const char*, std::size_t)>& send);

    std::vector<Object> objects_;
    std::uint64_t length_ = 0;
    std::uint64_t produced_ = 0;
    std::size_t current_ = 0;
    bool in_data_ = false;
    std::uint64_t data_left_ = 0;
    std::ifstream file_;
    std::vector<char> buffer_;
};

} // namespace qv::Updater
