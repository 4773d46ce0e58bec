#pragma once

// krt_server as the tests run it: a child process on a free loopback port,
// serving a repository that the test fills.

#include "support/child_process.hpp"
#include "support/test_support.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace krt_test {

// Where the build put krt_server.
std::string krt_server_path();

// A repository directory: versions/<branch> and objects/<xx>/<hash>.
class TestRepository {
public:
    TestRepository();
    const std::filesystem::path& path() const { return path_; }

    void set_catalogue(const std::string& branch, const std::string& content);
    // Stores the bytes as the object of `id` (the hash of what they unpack to).
    void put_object(const std::string& id, const std::string& stored);
    // Stores the content, gzip-compressed when asked, and answers its id.
    std::string add_object(const std::string& content, bool compressed);

private:
    TempDir dir_;
    std::filesystem::path path_;
};

class ServerProcess {
public:
    explicit ServerProcess(const std::filesystem::path& repo,
                           const std::vector<std::string>& extra_arguments = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string url(const std::string& path) const;
    const std::filesystem::path& log_file() const { return log_file_; }
    ChildProcess& process() { return *child_; }

private:
    TempDir dir_;
    std::filesystem::path log_file_;
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
};

std::string sha256_hex(const std::string& data);
std::string gzip(const std::string& data);
// Repeatable bytes of every value.
std::string pattern_bytes(std::size_t size, unsigned seed);

} // namespace krt_test
