// Objects that the publishing tool stored, served as plain static files by
// nginx: the per-file download needs nothing of the server but GET, and
// follows a redirect. nginx refuses the bulk POST, so every bulk pass fails
// and the per-file download takes over.

#include "download/download_fixture.hpp"
#include "support/child_process.hpp"
#include "tools/krt_publish/object_store.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace {

namespace fs = std::filesystem;
using krt_test::PlannedFile;

// Checks three fixed install paths in order. An empty result makes NginxProcess throw with a hint
// rather than fail later.
std::string nginx_path() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"})
        if (fs::exists(candidate))
            return candidate;
    return "";
}

// A port that was free a moment ago; nginx gets a few tries in case another
// process takes it meanwhile.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Makes one connect attempt and closes the socket whatever the outcome; a refused connection means
// nothing is listening on the port yet.
bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// nginx in the foreground with everything it writes inside its own
// directory; stopped when the object goes.
class NginxProcess {
public:
    explicit NginxProcess(const fs::path& repo) {
        const std::string program = nginx_path();
        if (program.empty())
            throw std::runtime_error("nginx is not installed; run scripts/install-deps");
        fs::create_directories(dir_.path() / "temp");
        // Each of up to five attempts takes a new port and rewrites the config. A child that exits
        // or never listens is discarded when the local pointer goes out of scope.
        for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
            port_ = free_port();
            write_config(repo);
            krt_test::ChildOptions options;
            // "daemon off;" keeps nginx in the foreground as the child itself, so it can be
            // signalled and waited for. The -p prefix roots relative paths in the private
            // directory.
            options.arguments = {"-p", dir_.path().string() + "/", "-c", (dir_.path() / "nginx.conf").string(), "-g",
                                 "daemon off;"};
            options.standard_error_file = dir_.path() / "stderr.txt";
            auto child = std::make_unique<krt_test::ChildProcess>(program, options);
            if (wait_until_ready(*child))
                child_ = std::move(child);
        }
        // Both the startup error output and nginx's own error log are included, since a failure
        // can show in either.
        if (!child_)
            throw std::runtime_error("nginx did not start: " + krt_test::read_text_file(dir_.path() / "stderr.txt") +
                                     krt_test::read_text_file(dir_.path() / "error.log"));
    }
    // child_ is always set here, because the constructor throws otherwise. SIGQUIT asks for a
    // graceful stop, and SIGKILL follows only if the process has not ended within the wait.
    ~NginxProcess() {
        child_->signal(SIGQUIT);
        int status = 0;
        if (!child_->wait_for(10, status)) {
            child_->signal(SIGKILL);
            child_->wait();
        }
    }
    NginxProcess(const NginxProcess&) = delete;
    NginxProcess& operator=(const NginxProcess&) = delete;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string access_log() const { return krt_test::read_text_file(dir_.path() / "access.log"); }

private:
    // Every path nginx writes to, including the pid file, the logs and all five temp folders, is
    // placed inside the private directory.
    void write_config(const fs::path& repo) const {
        const std::string d = dir_.path().string();
        std::string conf;
        // Workers of a root master would otherwise run as an account that
        // may not read the test's files.
        if (::geteuid() == 0)
            conf += "user root;\n";
        conf += "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\n"
                "events { worker_connections 64; }\n"
                "http {\n"
                "  access_log " + d + "/access.log;\n"
                "  client_body_temp_path " + d + "/temp/body;\n"
                "  proxy_temp_path " + d + "/temp/proxy;\n"
                "  fastcgi_temp_path " + d + "/temp/fastcgi;\n"
                "  uwsgi_temp_path " + d + "/temp/uwsgi;\n"
                "  scgi_temp_path " + d + "/temp/scgi;\n"
                "  server {\n"
                "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
                "    location /krt/objects/ { alias " + (repo / "objects").string() + "/; }\n"
                "    location /moved/ { rewrite ^/moved/(.*)$ /krt/objects/$1 redirect; }\n"
                "  }\n"
                "}\n";
        krt_test::write_text_file(dir_.path() / "nginx.conf", conf);
    }

    // Polls every 20 ms for up to 10 seconds. A child that has already exited, for example because
    // the port was taken, ends the wait at once with false.
    bool wait_until_ready(krt_test::ChildProcess& child) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (child.wait_for(0, status))
                return false;
            if (accepts_connections(port_))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    krt_test::TempDir dir_;
    int port_ = 0;
    std::unique_ptr<krt_test::ChildProcess> child_;
};

class NginxDownloadTest : public krt_test::DownloadTest {
protected:
    // Objects as the publishing tool stores them: compressed where that
    // pays, plain otherwise.
    void store(const std::vector<PlannedFile>& files) {
        fs::create_directories(repo.path() / "staging");
        // Objects go to the test's own repo, and a staging folder inside it is created first.
        qv::Publish::ObjectStore objects(krt_test::native(repo.path()), krt_test::native(repo.path() / "staging"));
        for (const PlannedFile& file : files) {
            // One scratch path is reused for every file, overwritten before each store_file call.
            const fs::path source = repo.path() / "source.tmp";
            krt_test::write_text_file(source, file.content);
            objects.store_file(krt_test::native(source));
        }
    }

    krt_test::TempDir repo;
};

TEST_F(NginxDownloadTest, StaticObjectsDirectlyAndThroughARedirect) {
    // The files cover a long compressible text, 50000 pattern bytes, content that starts with the
    // two gzip magic bytes, and a single byte, so both stored forms are fetched.
    const std::vector<PlannedFile> files = {
        {"text/compressible.txt", std::string(30000, 'a') + "end"},
        {"data/random.bin", krt_test::pattern_bytes(50000, 11)},
        {"data/gzip_magic.bin", "\x1f\x8b" + krt_test::pattern_bytes(100, 12)},
        {"data/one.bin", "Z"},
    };
    store(files);
    NginxProcess nginx(repo.path());
    for (const std::string base : {"/krt/objects/", "/moved/"}) {
        SCOPED_TRACE(base);
        // Each pass starts from an empty download folder, so every file is fetched again through
        // the new base.
        fs::remove_all(at("_downloads"));
        engine.download_dirs.clear();
        engine.download_servers = {nginx.url(base)};
        plan(files);
        download();
        expect_downloads(files);
        // Either refusal status is accepted, since both show that the bulk POST was rejected
        // before the per-file fallback ran.
        EXPECT_TRUE(controller.logged("ERROR: Bulk download failed: 405 Method Not Allowed") ||
                    controller.logged("ERROR: Bulk download failed: 403 Forbidden"));
    }
    // Every object went through the redirect once.
    const std::string log = nginx.access_log();
    std::size_t redirects = 0;
    // Only the /moved/ pass requests through the redirect, so each of the four files should appear
    // exactly once. Each search resumes one byte past the last match.
    for (std::size_t at = 0; (at = log.find("GET /moved/", at)) != std::string::npos; ++at)
        ++redirects;
    EXPECT_EQ(redirects, files.size());
}

} // namespace
