/*
 * Implements the fault server and its helper sockets with POSIX sockets on the loopback address.
 * The constructor binds a free port, listens, and runs run() on one thread, which polls the
 * listener every 20 ms so it notices stopping_. That thread serves connections one after another:
 * read_request collects the head and a Content-Length body, and the request is recorded under
 * mutex_ for requests(). The handler's bytes are then sent, and the connection is closed or held
 * by stall. RefusingPort, HeldConnection and raw_exchange reuse the same bind, connect and send
 * helpers.
 */
#include "support/fault_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace krt_test {

namespace {

// Every wait polls in steps this long, so a set stopping_ or a passed deadline is noticed within
// about 20 ms.
constexpr int poll_interval_ms = 20;

// Closes the descriptor when it leaves scope and leaves a negative one alone; copying is deleted,
// so no two objects close the same descriptor.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Port and address are in network byte order; port 0 lets bind pick any free port.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Binds a new TCP socket to 127.0.0.1 on a free port.
int bound_socket(int& port) {
    // SOCK_CLOEXEC keeps the descriptor from passing into programs started with exec.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // getsockname reads back the port the kernel chose for port 0; on either failure the socket is
    // closed before the throw.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    port = ntohs(address.sin_port);
    return fd;
}

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    return fd;
}

// True when poll reports the descriptor ready within the timeout, which includes end of stream; a
// timeout or a poll error answers false.
bool readable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) > 0;
}

void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE, which would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return; // the client has gone; nothing more to say
        sent += static_cast<std::size_t>(n);
    }
}

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

std::string RawRequest::header(const std::string& name) const {
    // The leading "\r\n" matches header lines only, never the request line, and the colon keeps
    // "Content-Length" from matching a longer name. The lowered copy has the same length as head,
    // so an offset found in one indexes the other; "Host:  a" gives "a".
    const std::string wanted = "\r\n" + lower(name) + ":";
    const std::string lowered = lower(head);
    const std::size_t at = lowered.find(wanted);
    if (at == std::string::npos)
        return "<absent>";
    std::size_t start = at + wanted.size();
    while (start < head.size() && head[start] == ' ')
        ++start;
    // The last header has no "\r\n" after it in head, so find gives npos and substr takes the rest
    // of the line.
    return head.substr(start, head.find("\r\n", start) - start);
}

std::string http_reply(int status, const std::string& reason, const std::string& body,
                       const std::string& extra_headers) {
    // Each extra header must end in "\r\n"; the blank line after them closes the head.
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n" + "Connection: close\r\n" +
           extra_headers + "\r\n" + body;
}

FaultServer::FaultServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = bound_socket(port_);
    // A backlog of 16 lets further connections queue while one is being served.
    if (::listen(listener_, 16) != 0) {
        ::close(listener_);
        throw std::runtime_error("listen failed");
    }
    // The thread starts last, once listener_ and port_ are set, because run reads them.
    thread_ = std::thread([this] { run(); });
}

FaultServer::~FaultServer() {
    // The thread sees stopping_ within one poll step of any wait, including stall's, before the
    // join.
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

std::string FaultServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RawRequest> FaultServer::requests() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// One connection at a time is enough: the client under test makes one
// request at a time.
void FaultServer::run() {
    while (!stopping_) {
        if (!readable(listener_, poll_interval_ms))
            continue;
        // A failed accept is ignored, and the loop polls again.
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0)
            serve(connection);
    }
}

void FaultServer::serve(int connection) {
    // owner closes the connection on every return, including when the request is incomplete.
    const Socket owner(connection);
    RawRequest request;
    // A connection that closes, or a server that stops, before a full head arrives leaves no
    // record and gets no reply.
    if (!read_request(connection, request))
        return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }
    // The handler runs outside the lock, so requests() never waits on it; it runs on the server
    // thread.
    const FaultReply reply = handler_(request);
    send_all(connection, reply.bytes);
    if (reply.stall)
        stall(connection);
}

bool FaultServer::read_request(int connection, RawRequest& request) {
    std::string data;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    std::size_t body_size = 0;
    while (!stopping_) {
        // Done once the head, the four bytes of the blank line and Content-Length body bytes are
        // in: with "\r\n\r\n" at 100 and Content-Length 5, 109 bytes are enough.
        if (head_end != std::string::npos && data.size() >= head_end + 4 + body_size)
            break;
        if (!readable(connection, poll_interval_ms))
            continue;
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        // 0 means the client closed and a negative value an error; either way the request is
        // dropped.
        if (n <= 0)
            return false;
        data.append(buffer, static_cast<std::size_t>(n));
        // The head is searched for only until it is found; body bytes that came in the same read
        // stay in data.
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
            request.head = data.substr(0, head_end);
            const std::string length = request.header("Content-Length");
            // stoul throws on a Content-Length that is not a number.
            body_size = length == "<absent>" ? 0 : std::stoul(length);
        }
    }
    // Also reached when stopping_ ends the loop; a stop after the head gives a request with
    // whatever body arrived, since substr clamps.
    if (head_end == std::string::npos)
        return false;
    request.body = data.substr(head_end + 4, body_size);
    return true;
}

// Bounded, so that a client that fails to give up fails its test instead of
// hanging it.
void FaultServer::stall(int connection) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buffer[4096];
    // A recv of 0 or less means the client closed or reset; data it still sends is read and
    // discarded.
    while (!stopping_ && std::chrono::steady_clock::now() < limit) {
        if (readable(connection, poll_interval_ms) && ::recv(connection, buffer, sizeof buffer, 0) <= 0)
            return; // the client gave up
    }
}

// The socket is bound but never listens, so connections to this port are refused while it is held.
RefusingPort::RefusingPort() { socket_ = bound_socket(port_); }

RefusingPort::~RefusingPort() { ::close(socket_); }

// Connects in the initializer, so a failed connect throws before the object exists and no
// destructor runs.
HeldConnection::HeldConnection(int port, const std::string& bytes) : socket_(connect_to(port)) {
    send_all(socket_, bytes);
}

HeldConnection::~HeldConnection() { ::close(socket_); }

std::string raw_exchange(int port, const std::string& bytes, double seconds) {
    const Socket connection(connect_to(port));
    send_all(connection.get(), bytes);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string answer;
    char buffer[4096];
    // Stops at the server's close, a receive error or the deadline, whichever comes first;
    // whatever arrived is returned, possibly empty.
    while (std::chrono::steady_clock::now() < deadline) {
        if (!readable(connection.get(), poll_interval_ms))
            continue;
        const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
}

} // namespace krt_test
