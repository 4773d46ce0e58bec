/*
 * Starts krt_server as a child process and fills the repository directory it serves. ServerProcess
 * passes port 0 and a port file, then polls until that file appears, and fails early if the child
 * has already ended. Its destructor sends SIGTERM and turns a hang or a non-zero exit into a test
 * failure. TestRepository stores each object under objects/<first two characters of its id>/<id>,
 * where the id is the SHA-256 of the unpacked content. sha256_hex, gzip and pattern_bytes supply
 * the ids, the compressed objects and repeatable test data.
 */
#include "support/server_process.hpp"

#include "platform/sha256_writer.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

namespace krt_test {

// KRT_SERVER_EXE wins when the build defines it; otherwise the server is looked for in the
// updater's directory.
std::string krt_server_path() {
#ifdef KRT_SERVER_EXE
    return KRT_SERVER_EXE;
#else
    // Built next to the updater.
    return (std::filesystem::path(KRT_UPDATER_EXE).parent_path() / "krt_server").string();
#endif
}

TestRepository::TestRepository() : path_(dir_.path() / "repo") {
    std::filesystem::create_directories(path_ / "versions");
    std::filesystem::create_directories(path_ / "objects");
}

void TestRepository::set_catalogue(const std::string& branch, const std::string& content) {
    write_text_file(path_ / "versions" / branch, content);
}

void TestRepository::put_object(const std::string& id, const std::string& stored) {
    // The folder is the id's first two characters: id "ab12..." is stored as objects/ab/ab12...; a
    // shorter id names its folder whole.
    const std::filesystem::path folder = path_ / "objects" / id.substr(0, 2);
    std::filesystem::create_directories(folder);
    write_text_file(folder / id, stored);
}

std::string TestRepository::add_object(const std::string& content, bool compressed) {
    const std::string id = sha256_hex(content);
    // The id hashes the content before compression, so either storage form of one content gets the
    // same id.
    put_object(id, compressed ? gzip(content) : content);
    return id;
}

ServerProcess::ServerProcess(const std::filesystem::path& repo,
                             const std::vector<std::string>& extra_arguments)
    : log_file_(dir_.path() / "requests.log") {
    // Port 0 lets the server pick a free port and report it in this file.
    const std::filesystem::path port_file = dir_.path() / "port";
    ChildOptions options;
    options.arguments = {"--repo", repo.string(), "--port", "0", "--port-file", port_file.string(),
                         "--log", log_file_.string()};
    options.arguments.insert(options.arguments.end(), extra_arguments.begin(), extra_arguments.end());
    options.standard_error_file = dir_.path() / "stderr.txt";
    child_ = std::make_unique<ChildProcess>(krt_server_path(), options);
    // The server writes the file whole, by renaming it into place.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(port_file)) {
        int status = 0;
        // wait_for(0) checks once without waiting, so a server that ended during startup throws
        // with its status and error output instead of running out the 20 s.
        if (child_->wait_for(0, status))
            throw std::runtime_error("krt_server ended with " + std::to_string(status) + ": " +
                                     read_text_file(options.standard_error_file));
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("krt_server wrote no port file");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The file holds the port as text; stoi throws if it does not start with a number.
    port_ = std::stoi(read_text_file(port_file));
}

// A server that does not end cleanly (a sanitizer's report ends it with
// another code) fails the test that used it.
ServerProcess::~ServerProcess() {
    // SIGTERM asks the server to end by itself, and exit code 0 is expected.
    child_->signal(SIGTERM);
    int status = 0;
    // Waits up to 10 s; a server still running then is killed with SIGKILL by ChildProcess's
    // destructor when child_ is destroyed.
    if (!child_->wait_for(10, status))
        ADD_FAILURE() << "krt_server did not stop on SIGTERM";
    else if (status != 0)
        ADD_FAILURE() << "krt_server ended with " << status << ": "
                      << read_text_file(dir_.path() / "stderr.txt");
}

std::string ServerProcess::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string sha256_hex(const std::string& data) {
    qv::NullWriter sink;
    qv::Sha256Writer hasher(sink);
    hasher.write(data.data(), data.size());
    return hasher.hex_digest();
}

std::string gzip(const std::string& data) {
    z_stream stream{};
    // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of a zlib
    // wrapper.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound bounds the whole output, so a single deflate call with Z_FINISH has room to
    // finish and should return Z_STREAM_END.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    // total_out is the real compressed size; the buffer is trimmed to it before the result is
    // checked.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    return out;
}

std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // The seed is spread by one multiply, and each byte takes bits 16 to 23 of the state after a
    // multiply-add step; unsigned arithmetic wraps, so one seed always gives the same bytes.
    unsigned state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

} // namespace krt_test
