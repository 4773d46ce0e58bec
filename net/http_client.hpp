#pragma once

// The engine's HTTP client: one libcurl easy handle, kept for the life of the
// engine so that connections are reused from one request to the next.
//
// A request streams the reply body into a Writer chain and returns the HTTP
// status. It never retries; trying another server is the caller's business.

#include "platform/streams.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace qv::Updater {

class Controller;

class HttpClient {
public:
    // Throws std::runtime_error "CURL init failed" when libcurl gives no handle.
    explicit HttpClient(Controller& controller);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sent on every request, followed by a blank and the HTTP library's
    // version text.
    void set_user_agent(const std::string& agent);
    const std::string& user_agent() const { return user_agent_; }

    // A GET, or a POST of body when body is not empty. The reply body goes
    // to sink. Returns the HTTP status of the final reply (redirects are
    // followed; a status of 400 or more delivers no body), -2 when the sink
    // failed with a std::runtime_error, and 503 when the server could not be
    // reached or the transfer broke off. Throws UserCancelled when the user
    // cancelled, and FileError when the sink failed with one; exceptions of
    // the sink that are not std::runtime_error pass through unchanged.
    std::int32_t request(const std::string& url, Writer& sink, bool no_cache,
                         const std::string& body);

    // The outcome of the last request: "<code> <reason>" after a reply,
    // libcurl's error text after a network failure, the sink's error text
    // after a failed write.
    const std::string& last_status_text() const { return last_status_text_; }

    // The host (with its port) of a URL, for log lines.
    static std::string host_of(const std::string& url);
    // The reason phrase of a status code, or "" for a code it does not know.
    static std::string reason_text(long code);

private:
    // Brackets libcurl's global state; declared first so that it outlives
    // the handle.
    struct GlobalInit {
        GlobalInit();
        ~GlobalInit();
        GlobalInit(const GlobalInit&) = delete;
        GlobalInit& operator=(const GlobalInit&) = delete;
    };
    struct HandleDeleter {
        void operator()(void* handle) const noexcept;
    };

    Controller& controller_;
    GlobalInit global_;
    std::unique_ptr<void, HandleDeleter> handle_;
    std::string last_status_text_;
    std::string user_agent_;
};

} // namespace qv::Updater
