#pragma once

// A deliberately bad HTTP server for the client's tests: it listens on
// 127.0.0.1, reads one request per connection and answers with whatever
// bytes the test hands it, including replies that break off or never come.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace krt_test {

struct RawRequest {
    std::string head; // request line and header lines, up to the blank line
    std::string body;

    std::string request_line() const { return head.substr(0, head.find("\r\n")); }
    // The value of the first header of that name (compared without case), or
    // nothing found: "<absent>".
    std::string header(const std::string& name) const;
};

struct FaultReply {
    std::string bytes; // sent as they are, then the connection is closed
    // Instead of closing: keep the connection open and silent until the
    // client goes away, the server stops or five seconds have passed.
    bool stall = false;
};

// A complete reply with Content-Length and "Connection: close".
std::string http_reply(int status, const std::string& reason, const std::string& body,
                       const std::string& extra_headers = "");

class FaultServer {
public:
    using Handler = std::function<FaultReply(const RawRequest&)>;

    explicit FaultServer(Handler handler);
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const;
    std::vector<RawRequest> requests() const;

private:
    void run();
    void serve(int connection);
    bool read_request(int connection, RawRequest& request);
    void stall(int connection);

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<RawRequest> requests_;
    std::thread thread_;
};

// A port on 127.0.0.1 that refuses connections: bound, never listening,
// held for the object's life so that nobody else takes it meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

private:
    int socket_ = -1;
    int port_ = 0;
};

// A client that connects to 127.0.0.1:port, sends the bytes and then keeps
// the connection open and silent for the object's life.
class HeldConnection {
public:
    HeldConnection(int port, const std::string& bytes);
    ~HeldConnection();
    HeldConnection(const HeldConnection&) = delete;
    HeldConnection& operator=(const HeldConnection&) = delete;

private:
    int socket_ = -1;
};

// Sends the bytes as they are to 127.0.0.1:port and answers everything the
// server sends back until it closes (at most `seconds`): the bytes should
// ask for "Connection: close". For requests that a well-behaved client would
// never send.
std::string raw_exchange(int port, const std::string& bytes, double seconds = 5);

} // namespace krt_test
