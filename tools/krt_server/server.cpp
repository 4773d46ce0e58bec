/*
 * Serves the repository over HTTP. Each route handler checks its name through Repository, then
 * either answers with an error or hands httplib a body. Catalogues are read whole and may be
 * gzipped. Single objects stream through a FileSender and bulk requests through a BulkReply; each
 * is captured by shared_ptr in a content provider, so it lives as long as the reply is being
 * written. Every request passes through the RequestLog, whose mutex serialises appends. The
 * constructor sets up the server and its routes; bind must succeed before serve starts listening,
 * and stop ends it.
 */
#include "server.hpp"

#include "bulk_reply.hpp"

#include <httplib.h>
#include <zlib.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <stdexcept>

namespace qv::Updater {

namespace {

constexpr const char* octet_stream = "application/octet-stream";
// The most one FileSender call reads; a larger requested length is served over several calls.
constexpr std::size_t chunk_size = 64 * 1024;
// A bulk body names about 77 bytes per object; this allows some 13,000.
constexpr std::size_t max_request_body = 1024 * 1024;

// Handlers write "return refuse(...)", so nothing after the refusal runs.
void refuse(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_content(text + "\n", "text/plain");
}

// Sizes the string from the file system first, then demands exactly that many bytes. A file that
// shrinks between the two steps throws, and the exception handler turns that into a 500.
std::string read_whole_file(const std::filesystem::path& path) {
    const std::optional<std::uint64_t> size = regular_file_size(path);
    std::ifstream in(path, std::ios::binary);
    if (!size || !in)
        throw std::runtime_error("cannot open " + path.string());
    std::string content(static_cast<std::size_t>(*size), '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    if (static_cast<std::size_t>(in.gcount()) != content.size())
        throw std::runtime_error("cannot read " + path.string());
    return content;
}

// Streams one file in chunks, from whatever offset the library asks for (so
// single-range requests work too).
class FileSender {
public:
    explicit FileSender(const std::filesystem::path& path) : in_(path, std::ios::binary) {}

    // position_ follows the stream, so it seeks only when httplib asks for an offset other than
    // where the last chunk ended. A request of 200,000 bytes from offset 0 sends 65,536 here, and
    // the library calls again at 65,536.
    bool send(std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (!in_)
            return false;
        if (offset != position_) {
            in_.seekg(static_cast<std::streamoff>(offset));
            position_ = offset;
        }
        // Allocated on the first call; later resizes to the same size do nothing.
        buffer_.resize(chunk_size);
        in_.read(buffer_.data(), static_cast<std::streamsize>(std::min(length, chunk_size)));
        const auto got = static_cast<std::size_t>(in_.gcount());
        // Nothing read means the file has become shorter than announced.
        if (got == 0 || !sink.write(buffer_.data(), got))
            return false;
        position_ += got;
        return true;
    }

private:
    std::ifstream in_;
    std::size_t position_ = 0;
    std::vector<char> buffer_;
};

// Formats the current time in UTC to the second for the log line. gmtime_s and gmtime_r fill a
// caller-owned struct, so concurrent loggers do not share one.
std::string utc_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &now);
#else
    gmtime_r(&now, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Keeps z_stream's allocations owned.
class Deflater {
public:
    Deflater() {
        // Window bits 15 + 16: a gzip wrapper instead of zlib's.
        if (deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2 failed");
    }
    ~Deflater() { deflateEnd(&stream_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // One deflate call with Z_FINISH is enough because deflateBound sizes the output for the whole
    // gzip member; any result but Z_STREAM_END throws. The stream is never reset, so gzip_compress
    // uses a fresh Deflater for each call.
    std::string compress(const std::string& data) {
        std::string out(deflateBound(&stream_, static_cast<uLong>(data.size())), '\0');
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream_.avail_in = static_cast<uInt>(data.size());
        stream_.next_out = reinterpret_cast<Bytef*>(out.data());
        stream_.avail_out = static_cast<uInt>(out.size());
        if (deflate(&stream_, Z_FINISH) != Z_STREAM_END)
            throw std::runtime_error("deflate failed");
        out.resize(stream_.total_out);
        return out;
    }

private:
    z_stream stream_{};
};

} // namespace

// A temporary per call, so concurrent requests never share a z_stream.
std::string gzip_compress(const std::string& data) { return Deflater().compress(data); }

// An empty path leaves out_ closed, which turns write into a no-op. A path that cannot be opened
// for appending throws and stops construction.
RequestLog::RequestLog(const std::filesystem::path& path) {
    if (path.empty())
        return;
    out_.open(path, std::ios::binary | std::ios::app);
    if (!out_)
        throw std::runtime_error("cannot open the log file " + path.string());
}

void RequestLog::write(const httplib::Request& request, const httplib::Response& response) {
    if (!out_.is_open())
        return;
    // The library fills Content-Length in before it logs; a reply without
    // one (chunked) shows "-".
    const std::string bytes = response.has_header("Content-Length")
                                  ? response.get_header_value("Content-Length")
                                  : "-";
    // Built before taking the lock, so the critical section holds only the append and the flush.
    // The fields are separated by single spaces, and the target appears as the client sent it.
    const std::string line = utc_now() + " " + request.remote_addr + " " + request.method + " " +
                             request.target + " " + std::to_string(response.status) + " " + bytes +
                             "\n";
    const std::lock_guard<std::mutex> lock(mutex_);
    out_ << line << std::flush;
}

RepositoryServer::RepositoryServer(const ServerOptions& options)
    : options_(options), repository_(options.repo), log_(options.log_file),
      http_(std::make_unique<httplib::Server>()) {
    // Copied by value, because the queue factory runs later, when the server starts listening.
    const int threads = options_.threads;
    // The library owns and deletes the queue it is handed.
    http_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    http_->set_payload_max_length(max_request_body);
    // A reply goes out as header and body in separate writes; with Nagle's
    // algorithm the body then waits for the client's delayed ACK, some 40 ms
    // per object on a kept-alive connection.
    http_->set_tcp_nodelay(true);
    // The logger captures this. http_ is declared last and so is destroyed first, before log_.
    http_->set_logger([this](const httplib::Request& request, const httplib::Response& response) {
        log_.write(request, response);
    });
    // An exception from a handler, such as a failed read or deflate, is written to standard error
    // with the request line and answered with a plain 500.
    http_->set_exception_handler(
        [](const httplib::Request& request, httplib::Response& response, std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                std::cerr << "krt_server: " << request.method << " " << request.target << ": " << e.what() << "\n";
            } catch (...) {
                std::cerr << "krt_server: " << request.method << " " << request.target << ": unknown error\n";
            }
            refuse(response, 500, "internal error");
        });
    add_routes();
}

// Defined here, where httplib::Server is a complete type, so unique_ptr can delete it.
RepositoryServer::~RepositoryServer() = default;

void RepositoryServer::add_routes() {
    // Each capture group is one path segment without '/'. A segment may be empty; it then fails
    // the name checks and the answer is 404.
    http_->Get(R"(/krt/versions/([^/]*))", [this](const httplib::Request& request, httplib::Response& response) {
        get_catalogue(request, response);
    });
    http_->Get(R"(/krt/objects/([^/]*)/([^/]*))", [this](const httplib::Request& request, httplib::Response& response) {
        get_object(request, response);
    });
    // The body is read here rather than by the library, which refuses form
    // bodies above 8 KiB: a request of 256 ids is some 20 KiB.
    http_->Post(R"(/krt/objects/)", [this](const httplib::Request&, httplib::Response& response,
                                           const httplib::ContentReader& reader) {
        std::string body;
        bool too_long = false;
        // Returning false stops the upload as soon as the total would pass max_request_body. With
        // 1,048,000 bytes held, a 1,000-byte chunk is refused and the answer is 413.
        reader([&](const char* data, std::size_t length) {
            too_long = body.size() + length > max_request_body;
            if (!too_long)
                body.append(data, length);
            return !too_long;
        });
        if (too_long)
            return refuse(response, 413, "bulk request too large");
        post_bulk(body, response);
    });
}

// Port 0 asks the system for a free port and answers the one it chose; otherwise the configured
// port is bound and returned unchanged.
int RepositoryServer::bind() {
    const std::string& address = options_.bind_address;
    if (options_.port == 0) {
        const int port = http_->bind_to_any_port(address);
        if (port <= 0)
            throw std::runtime_error("cannot bind to " + address);
        return port;
    }
    if (!http_->bind_to_port(address, options_.port))
        throw std::runtime_error("cannot bind to " + address + ":" + std::to_string(options_.port));
    return options_.port;
}

bool RepositoryServer::serve() { return http_->listen_after_bind(); }

void RepositoryServer::stop() { http_->stop(); }

void RepositoryServer::get_catalogue(const httplib::Request& request, httplib::Response& response) const {
    const std::optional<std::filesystem::path> path = repository_.catalogue(request.matches[1].str());
    if (!path)
        return refuse(response, 404, "no such catalogue");
    // Held whole in memory because gzip_compress and set_content both take the entire text.
    const std::string content = read_whole_file(*path);
    // Sent as an ordinary body, without Content-Encoding: the updater
    // recognises a gzip body by its first bytes and stores it decompressed.
    if (options_.gzip_catalogue)
        response.set_content(gzip_compress(content), octet_stream);
    else
        response.set_content(content, "application/json");
    response.status = 200;
}

void RepositoryServer::get_object(const httplib::Request& request, httplib::Response& response) const {
    const std::string prefix = request.matches[1].str();
    const std::string id = request.matches[2].str();
    // The directory segment must repeat the id's first two characters, as on disk.
    // /krt/objects/3f/3fa9… passes, while /krt/objects/00/3fa9… answers 404.
    if (id.substr(0, 2) != prefix)
        return refuse(response, 404, "no such object");
    const std::optional<std::filesystem::path> path = repository_.object(id);
    // The provider needs the length up front; path is only dereferenced when it holds a value, and
    // any failure ends in 404.
    const std::optional<std::uint64_t> size = path ? regular_file_size(*path) : std::nullopt;
    if (!size)
        return refuse(response, 404, "no such object");
    // Shared ownership keeps the open stream alive for every call of the provider, and httplib may
    // make those calls after this handler returns.
    auto sender = std::make_shared<FileSender>(*path);
    response.status = 200;
    response.set_content_provider(static_cast<std::size_t>(*size), octet_stream,
                                  [sender](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      return sender->send(offset, length, sink);
                                  });
}

// Objects the server does not hold are left out of the reply: the client
// takes what arrives and fetches the rest one by one. Only when nothing of
// the request can be delivered is the answer 404.
void RepositoryServer::post_bulk(const std::string& body, httplib::Response& response) const {
    const std::optional<std::vector<std::string>> ids = parse_bulk_body(body);
    if (!ids)
        return refuse(response, 400, "malformed bulk request");
    std::vector<BulkReply::Object> objects;
    for (const std::string& id : *ids) {
        const std::optional<std::filesystem::path> path = repository_.object(id);
        const std::optional<std::uint64_t> size = path ? regular_file_size(*path) : std::nullopt;
        // Files larger than BulkReply::max_object_size are left out just like missing ones.
        if (size && *size <= BulkReply::max_object_size)
            objects.push_back({id, *path, *size});
    }
    if (objects.empty())
        return refuse(response, 404, "none of the requested objects is here");
    // The reply's total length is known before anything is sent. next_piece writes into the sink
    // for the offset and length httplib asks for.
    auto reply = std::make_shared<BulkReply>(std::move(objects));
    response.status = 200;
    response.set_content_provider(
        static_cast<std::size_t>(reply->length()), octet_stream,
        [reply](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return reply->next_piece(offset, length, [&sink](const char* data, std::size_t size) {
                return sink.write(data, size);
            });
        });
}

} // namespace qv::Updater
