/*
 * Queues object ids until a size or count limit is reached, posts them in one request, and parses
 * the reply as it streams into write. write alternates between filling the 72-byte header and
 * passing record data to the writer the store returned; parse_header and end_record switch the
 * mode. pending_ maps each id to every file name queued under it, so an id shared by several files
 * is requested once.
 */
#include "download/bulk_downloader.hpp"

#include "net/http_client.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qv::Updater {

namespace {

constexpr char magic[4] = {'B', 'U', 'L', 'K'};
constexpr std::size_t id_offset = 4;
constexpr std::size_t id_length = 64;
constexpr std::size_t length_offset = id_offset + id_length;

bool is_lower_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

} // namespace

BulkDownloader::BulkDownloader(FileStore& store, HttpClient& http_client, const BulkLimits& limits,
                               const std::string& server)
    : store_(store), http_client_(http_client), limits_(limits), server_(server) {}

BulkDownloader::~BulkDownloader() {
    if (!current_writer_)
        return;
    Writer* const writer = std::exchange(current_writer_, nullptr);
    try {
        store_.end_object(writer);
    } catch (const std::runtime_error&) {
        // The object was incomplete anyway; its file is gone either way.
    }
}

bool BulkDownloader::add_file(const std::string& filename, const std::string& hash, std::uint64_t size) {
    // A hash already queued only adds another name; it costs no extra bytes or request slot.
    if (pending_.count(hash) != 0) {
        pending_.emplace(hash, filename);
        return true;
    }
    // Negative limits count as zero, so with max_file_size -1 every file larger than zero bytes is
    // refused.
    if (size > static_cast<std::uint64_t>(std::max<std::int64_t>(limits_.max_file_size, 0)))
        return false;
    const auto max_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(limits_.max_request_bytes, 0));
    // The current batch goes out first when this file would overflow it: with 15728640 max bytes,
    // 15000000 queued and a 1000000-byte file, the batch is sent and this file starts a new one.
    if (total_ + size > max_bytes || static_cast<std::int64_t>(ids_.size()) + 1 > limits_.max_request_files)
        flush();
    total_ += size;
    pending_.emplace(hash, filename);
    ids_.push_back(hash);
    return true;
}

std::string BulkDownloader::request_body() const {
    std::string body;
    // 13 covers the 12-character "object_id[]=" prefix and the "&" separator.
    body.reserve(ids_.size() * (id_length + 13));
    for (const std::string& id : ids_) {
        if (!body.empty())
            body += '&';
        body += "object_id[]=";
        body += id;
    }
    return body;
}

void BulkDownloader::flush() {
    if (ids_.empty())
        return;
    // An object cut off by the previous reply is ended first, so that the
    // store drops its partial file before anything new arrives.
    end_record();
    const std::string body = request_body();
    const std::int32_t status = http_client_.request(server_, *this, true, body);
    // Once request returns, the queue is cleared before the status check, so a failed batch leaves
    // no ids behind for the next flush.
    pending_.clear();
    ids_.clear();
    total_ = 0;
    if (status != 200)
        throw Error(http_client_.last_status_text());
}

void BulkDownloader::finish() {
    if (!ids_.empty())
        flush();
}

void BulkDownloader::write(const void* data, std::size_t size) {
    auto bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // Takes at most what the current header or record still needs, so one chunk can end a
        // record and start the next header.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
        remaining_ -= n;
        if (mode_ == Mode::header) {
            std::memcpy(header_ + header_filled_, bytes, n);
            header_filled_ += n;
            if (remaining_ == 0)
                parse_header();
        } else {
            // With no writer, the data of an unrequested record is read and discarded.
            if (current_writer_)
                current_writer_->write(bytes, n);
            if (remaining_ == 0)
                end_record();
        }
        bytes += n;
        size -= n;
    }
}

void BulkDownloader::parse_header() {
    if (std::memcmp(header_, magic, sizeof magic) != 0)
        throw Error("Invalid header");
    if (!std::all_of(header_ + id_offset, header_ + id_offset + id_length, is_lower_hex))
        throw Error("Invalid object id");
    current_id_.assign(reinterpret_cast<const char*>(header_ + id_offset), id_length);
    // The length is little-endian: bytes 01 02 00 00 give 513.
    const std::uint32_t length = std::uint32_t{header_[length_offset]} |
                                 std::uint32_t{header_[length_offset + 1]} << 8 |
                                 std::uint32_t{header_[length_offset + 2]} << 16 |
                                 std::uint32_t{header_[length_offset + 3]} << 24;
    mode_ = Mode::data;
    remaining_ = length;
    if (length != 0) {
        // All names queued under the id are handed over together, so the store receives the
        // content once.
        const auto [first, last] = pending_.equal_range(current_id_);
        if (first != last) {
            std::vector<std::string> names;
            for (auto it = first; it != last; ++it)
                names.push_back(it->second);
            current_writer_ = store_.begin_object(current_id_, names);
        }
    }
    // An empty record has nothing more to read.
    if (remaining_ == 0)
        end_record();
}

void BulkDownloader::end_record() {
    if (current_writer_) {
        Writer* const writer = std::exchange(current_writer_, nullptr);
        store_.end_object(writer);
    }
    mode_ = Mode::header;
    header_filled_ = 0;
    // Resetting remaining_ to header_size makes write collect the next 72-byte header.
    remaining_ = header_size;
}

} // namespace qv::Updater
