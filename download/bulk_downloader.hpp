#pragma once

// The client of the bulk protocol: one POST names many objects, and the
// reply carries them one after another as records of a 72-byte header
// ("BULK", the 64-character id, the little-endian 32-bit length) and the
// object's data. The downloader is itself the writer of the reply body and
// splits it into objects while it arrives.

#include "platform/streams.hpp"

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::Updater {

class HttpClient;

struct BulkLimits {
    std::int64_t max_file_size = 512000;
    std::int64_t max_request_files = 256;
    std::int64_t max_request_bytes = 15728640;
};

class BulkDownloader final : public Writer {
public:
    // A server that failed the request or sent a malformed reply.
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Receives the objects of a reply.
    class FileStore {
    public:
        virtual ~FileStore() = default;
        // A record for a requested id with data; names are every file
        // queued under the id. None: the data is skipped.
        virtual Writer* begin_object(const std::string& id, const std::vector<std::string>& names) = 0;
        // The record's data is complete.
        virtual void end_object(Writer* writer) = 0;
    };

    static constexpr std::size_t header_size = 72;

    BulkDownloader(FileStore& store, HttpClient& http_client, const BulkLimits& limits,
                   const std::string& server);
    // Ends an object that a reply cut off, so the store drops its file.
    ~BulkDownloader() override;
    BulkDownloader(const BulkDownloader&) = delete;
    BulkDownloader& operator=(const BulkDownloader&) = delete;

    // False when the file is too large for bulk requests; nothing is queued
    // then. May send the request built so far to make room.
    bool add_file(const std::string& filename, const std::string& hash, std::uint64_t size);
    // Sends the queued ids and parses the reply; nothing when none is queued.
    // Throws Error for a status other than 200 or a malformed reply.
    void flush();
    void finish();

    // The reply parser.
    void write(const void* data, std::size_t size) override;

    // The request body for the queued ids.
    std::string request_body() const;

private:
    enum class Mode { header, data };

    void parse_header();
    void end_record();

    FileStore& store_;
    HttpClient& http_client_;
    const BulkLimits limits_;
    const std::string server_;
    std::multimap<std::string, std::string> pending_;
    std::vector<std::string> ids_;
    std::uint64_t total_ = 0;

    Mode mode_ = Mode::header;
    unsigned char header_[header_size] = {};
    std::size_t header_filled_ = 0;
    std::uint64_t remaining_ = header_size;
    std::string current_id_;
    Writer* current_writer_ = nullptr;
};

} // namespace qv::Updater
