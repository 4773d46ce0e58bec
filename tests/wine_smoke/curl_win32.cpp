// Proves that the static libcurl is the Schannel, HTTP-only build and that it
// completes a real transfer over Winsock (against a loopback server here).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace {

// Checks the build through the features it reports: the TLS backend name must mention Schannel,
// SSL must be on, zlib and IDN must be off, and the protocol list must be exactly http then https.
TEST(WineSmoke, CurlIsTheSchannelHttpOnlyBuild) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->ssl_version, nullptr);
    EXPECT_NE(std::string(info->ssl_version).find("Schannel"), std::string::npos)
        << info->ssl_version;
    EXPECT_TRUE(info->features & CURL_VERSION_SSL);
    EXPECT_FALSE(info->features & CURL_VERSION_LIBZ);
    EXPECT_FALSE(info->features & CURL_VERSION_IDN);
    std::vector<std::string> protocols;
    // The protocols array ends with a null pointer.
    for (auto p = info->protocols; *p; ++p)
        protocols.emplace_back(*p);
    EXPECT_EQ(protocols, (std::vector<std::string>{"http", "https"}));
    // rfind from position 0 can only match at the start, so this checks that the version string
    // begins with libcurl/.
    EXPECT_EQ(std::string(curl_version()).rfind("libcurl/", 0), 0u) << curl_version();
}

// One connection's worth of an HTTP server on 127.0.0.1; it records the
// request it received.
class LoopbackServer {
public:
    // Binds the loopback address with port zero so the system picks a free port, which getsockname
    // then reads back. If any step fails, the constructor returns with port_ still 0 and no
    // thread, and the test reports that.
    LoopbackServer() {
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof addr;
        if (listener_ == INVALID_SOCKET ||
            bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        // The serving thread starts only after listen has succeeded, so a client that connects at
        // once is queued rather than refused.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() { finish(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }

    // Stops serving and returns the request received, if any.
    std::string finish() {
        if (listener_ != INVALID_SOCKET)
            closesocket(listener_); // unblocks accept when no client came
        // After this, listener_ is invalid and the thread is no longer joinable, so the
        // destructor's second call does nothing new and returns the same request.
        listener_ = INVALID_SOCKET;
        if (thread_.joinable())
            thread_.join();
        // request_ is read only after join, by which point the serving thread has finished writing
        // it.
        return request_;
    }

private:
    void serve() {
        SOCKET client = accept(listener_, nullptr, nullptr);
        if (client == INVALID_SOCKET)
            return;
        char buf[1024];
        int n = 0;
        // Reads until the blank line that ends the headers has arrived or the peer stops sending.
        // A request body is not waited for.
        while (request_.find("\r\n\r\n") == std::string::npos &&
               (n = recv(client, buf, sizeof buf, 0)) > 0) {
            request_.append(buf, static_cast<size_t>(n));
        }
        // Content-Length 5 matches the five bytes of hello. Connection: close and the send
        // shutdown let the client finish without waiting for more.
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
        send(client, reply.data(), static_cast<int>(reply.size()), 0);
        shutdown(client, SD_SEND);
        closesocket(client);
    }

    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::string request_;
    std::thread thread_;
};

TEST(WineSmoke, CurlFetchesFromLoopbackServer) {
    // This must run before the LoopbackServer is built, because its socket call needs Winsock
    // already started.
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); // also starts Winsock
    std::string body;
    long status = 0;
    CURLcode result = CURLE_OK;
    std::string request;
    {
        // The inner scope destroys the server and the easy handle before curl_global_cleanup runs.
        LoopbackServer server;
        ASSERT_NE(server.port(), 0) << "no loopback listener: " << WSAGetLastError();
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 &curl_easy_cleanup);
        ASSERT_NE(curl, nullptr);
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/ab/object";
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "KRT_Updater/smoke");
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
        // No proxy is used for any host, so proxy settings in the environment cannot send the
        // loopback request elsewhere.
        curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
        // The unary plus turns the capture-free lambda into a plain function pointer, the form the
        // variadic setopt call needs. Returning a count other than size * count would make curl
        // abort the transfer.
        curl_easy_setopt(
            curl.get(), CURLOPT_WRITEFUNCTION,
            +[](char* data, size_t size, size_t count, void* sink) {
                static_cast<std::string*>(sink)->append(data, size * count);
                return size * count;
            });
        result = curl_easy_perform(curl.get());
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        // finish joins the server thread. The request it returns is checked below for the path and
        // the User-Agent header.
        request = server.finish();
    }
    curl_global_cleanup();
    EXPECT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "hello");
    EXPECT_EQ(request.rfind("GET /ab/object HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nUser-Agent: KRT_Updater/smoke\r\n"), std::string::npos) << request;
}

} // namespace
