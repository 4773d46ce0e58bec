#include "bulk_reply.hpp"

#include <algorithm>

namespace qv::Updater {

namespace {

constexpr std::size_t chunk_size = 64 * 1024;

} // namespace

BulkReply::BulkReply(std::vector<Object> objects) : objects_(std::move(objects)) {
    for (const Object& object : objects_)
        length_ += header_size + object.size;
}

bool BulkReply::next_piece(std::uint64_t offset, std::uint64_t limit,
                           const std::function<bool(const char*, std::size_t)>& send) {
    // The pieces are made in order only; a resumed or ranged read of a bulk
    // reply is not offered.
    if (offset != produced_ || current_ >= objects_.size() || limit == 0)
        return false;
    return in_data_ ? send_data(limit, send) : send_header(send);
}

bool BulkReply::send_header(const std::function<bool(const char*, std::size_t)>& send) {
    const Object& object = objects_[current_];
    char header[header_size] = {'B', 'U', 'L', 'K'};
    std::copy(object.id.begin(), object.id.end(), header + 4);
    for (int i = 0; i < 4; ++i)
        header[68 + i] = static_cast<char>((object.size >> (8 * i)) & 0xFF);
    if (!send(header, header_size))
        return false;
    produced_ += header_size;
    data_left_ = object.size;
    if (data_left_ == 0) {
        ++current_;
        return true;
    }
    file_ = std::ifstream(object.path, std::ios::binary);
    if (!file_)
        return false;
    in_data_ = true;
    return true;
}

bool BulkReply::send_data(std::uint64_t limit,
                          const std::function<bool(const char*, std::size_t)>& send) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>({chunk_size, data_left_, limit}));
    buffer_.resize(chunk_size);
    file_.read(buffer_.data(), static_cast<std::streamsize>(wanted));
    const auto got = static_cast<std::size_t>(file_.gcount());
    // A file that shrank since its size was taken would leave the reply
    // shorter than announced; breaking off tells the client so.
    if (got != wanted || !send(buffer_.data(), got))
        return false;
    produced_ += got;
    data_left_ -= got;
    if (data_left_ == 0) {
        file_.close();
        in_data_ = false;
        ++current_;
    }
    return true;
}

} // namespace qv::Updater
