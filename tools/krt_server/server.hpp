#pragma once

// krt_server's HTTP side: the three routes below /krt/ and the request log.
//
//   GET  /krt/versions/<branch>      the branch's catalogue (query accepted)
//   GET  /krt/objects/<xx>/<hash>    one object, as stored
//   POST /krt/objects/               bulk: the requested objects as records
//
// Nothing is kept between requests, so any number of these servers can
// answer behind a load balancer.

#include "repository.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace qv::Updater {

struct ServerOptions {
    std::filesystem::path repo;
    std::string bind_address = "127.0.0.1";
    int port = 8080; // 0: any free port
    std::filesystem::path log_file;
    std::filesystem::path port_file;
    bool gzip_catalogue = false;
    int threads = 16;
};

// One line per request, written whole and flushed at once so that a reader
// never sees half a line.
class RequestLog {
public:
    // An empty path writes nothing.
    explicit RequestLog(const std::filesystem::path& path);
    void write(const httplib::Request& request, const httplib::Response& response);

private:
    std::mutex mutex_;
    std::ofstream out_;
};

class RepositoryServer {
public:
    explicit RepositoryServer(const ServerOptions& options);
    ~RepositoryServer();
    RepositoryServer(const RepositoryServer&) = delete;
    RepositoryServer& operator=(const RepositoryServer&) = delete;

    // Binds the listening socket and answers the port; throws
    // std::runtime_error when the address or port cannot be bound.
    int bind();
    // Serves until stop(); false when serving could not start.
    bool serve();
    // May be called from any thread.
    void stop();

private:
    void add_routes();
    void get_catalogue(const httplib::Request& request, httplib::Response& response) const;
    void get_object(const httplib::Request& request, httplib::Response& response) const;
    void post_bulk(const std::string& body, httplib::Response& response) const;

    ServerOptions options_;
    Repository repository_;
    RequestLog log_;
    std::unique_ptr<httplib::Server> http_;
};

// The gzip member of the data (zlib's deflate with a gzip wrapper).
std::string gzip_compress(const std::string& data);

} // namespace qv::Updater
