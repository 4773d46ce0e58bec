// krt_server as its users meet it: a process with options, a request log and
// signals, answering raw requests as well as the updater's client.

#include "support/fault_server.hpp"
#include "net/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_controller.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>

namespace {

using qv::Updater::HttpClient;

// Collects every byte the client delivers into text; writes append, so a sink reused across
// requests holds all their bodies one after another.
class StringWriter final : public qv::Writer {
public:
    void write(const void* data, std::size_t size) override {
        text.append(static_cast<const char*>(data), size);
    }
    std::string text;
};

// Cuts the reply at its first CRLF. A reply without one comes back whole, and an empty reply gives
// an empty string, which fails every status check below.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

TEST(KrtServer, RequestsThatReachOutsideTheRepositoryAreRefused) {
    krt_test::TestRepository repo;
    const std::string secret = "secret-content-1234";
    krt_test::write_text_file(repo.path() / "secret", secret);
    // The same secret lies in the repository root, beside the repository and in a hidden file
    // under versions, so a target that resolves to any of them carries it into the reply and fails
    // the second check.
    krt_test::write_text_file(repo.path().parent_path() / "outside", secret);
    krt_test::write_text_file(repo.path() / "versions" / ".hidden", secret);
    const std::string id = repo.add_object("object", false);
    krt_test::ServerProcess server(repo.path());

    // Each target tries a different escape: plain and percent-encoded dot segments, an encoded
    // slash in either case, a hidden name, the bare versions directory, and paths that leave /krt
    // altogether. Objects are addressed as a two-character prefix directory followed by the full
    // id.
    const std::string targets[] = {
        "/krt/versions/../secret",
        "/krt/versions/../../outside",
        "/krt/versions/%2e%2e/secret",
        "/krt/versions/..%2fsecret",
        "/krt/versions/..%2F..%2Foutside",
        "/krt/versions/.hidden",
        "/krt/versions/",
        "/krt/versions/release/../../secret",
        "/krt/objects/../secret",
        "/krt/objects/" + id.substr(0, 2) + "/..%2f..%2fsecret",
        "/krt/objects/../../outside/" + id,
        "/krt/objects/%2e%2e/" + id,
        "/secret",
        "/krt/../secret",
    };
    for (const std::string& target : targets) {
        const std::string reply =
            krt_test::raw_exchange(server.port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        // Only the first ten characters are compared, so any 4xx status, such as 400, 403 or 404,
        // counts as a refusal.
        EXPECT_EQ(status_line(reply).substr(0, 10), "HTTP/1.1 4") << target << ": " << status_line(reply);
        EXPECT_EQ(reply.find(secret), std::string::npos) << target;
    }
    // The object itself is reachable, so the refusals above are not blanket.
    const std::string reply = krt_test::raw_exchange(
        server.port(), "GET /krt/objects/" + id.substr(0, 2) + "/" + id + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
}

TEST(KrtServer, LogHasOneLinePerRequestWithQueryStatusAndBytes) {
    krt_test::TestRepository repo;
    const std::string catalogue = R"({"download_url": []})";
    repo.set_catalogue("testing", catalogue);
    const std::string id = repo.add_object("0123456789", false);
    krt_test::ServerProcess server(repo.path());
    krt_test::TestController controller;
    HttpClient client(controller);

    StringWriter sink;
    EXPECT_EQ(client.request(server.url("/krt/versions/testing?src=x&ver=1.0&lang=en"), sink, true, ""), 200);
    EXPECT_EQ(sink.text, catalogue);
    EXPECT_EQ(client.request(server.url("/krt/objects/" + id.substr(0, 2) + "/" + id), sink, false, ""), 200);
    EXPECT_EQ(client.request(server.url("/krt/versions/nothing"), sink, false, ""), 404);

    // Each line is matched from the space before the method, so whatever precedes it on the line
    // is not checked. The catalogue's 20 characters and the object's 10 give the byte counts, and
    // the 404 line stops before its count.
    const std::string lines[] = {
        " GET /krt/versions/testing?src=x&ver=1.0&lang=en 200 " + std::to_string(catalogue.size()) + "\n",
        " GET /krt/objects/" + id.substr(0, 2) + "/" + id + " 200 10\n",
        " GET /krt/versions/nothing 404 ",
    };
    for (const std::string& line : lines)
        EXPECT_TRUE(krt_test::wait_for_text(server.log_file(), line, 5)) << line;
}

// Three connections each send only part of a request line and keep their sockets open; with four
// threads asked for, the client's complete request must still be answered while they hang.
TEST(KrtServer, StalledClientsDoNotHoldUpOthers) {
    krt_test::TestRepository repo;
    repo.set_catalogue("release", "{}");
    krt_test::ServerProcess server(repo.path(), {"--threads", "4"});
    std::vector<std::unique_ptr<krt_test::HeldConnection>> stalled;
    for (int i = 0; i < 3; ++i)
        stalled.push_back(std::make_unique<krt_test::HeldConnection>(server.port(), "GET /krt/versions/rel"));

    krt_test::TestController controller;
    HttpClient client(controller);
    StringWriter sink;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.request(server.url("/krt/versions/release"), sink, false, ""), 200);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // Well below the server's read time-out, which would free a worker.
    EXPECT_LT(elapsed.count(), 2.0);
}

TEST(KrtServer, StopsCleanlyOnInterruptAndTerminate) {
    krt_test::TestRepository repo;
    // Each signal gets a fresh server, which must exit within the five-second wait with status 0.
    for (const int signal_number : {SIGINT, SIGTERM}) {
        krt_test::ServerProcess server(repo.path());
        server.process().signal(signal_number);
        int status = -1;
        ASSERT_TRUE(server.process().wait_for(5, status)) << signal_number;
        EXPECT_EQ(status, 0) << signal_number;
    }
}

TEST(KrtServer, RefusesToStartWithoutAUsableRepository) {
    krt_test::TempDir dir;
    krt_test::write_text_file(dir.path() / "file", "not a directory");
    // Usage errors (a missing port value, an incomplete --repo, a port above 65535 or an unknown
    // option) must exit with 2. A repository path that is missing or names a plain file must exit
    // with 1.
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"--port", "0"}, 2},
        {{"--repo"}, 2},
        {{"--repo", dir.path().string(), "--port", "70000"}, 2},
        {{"--repo", dir.path().string(), "--unknown"}, 2},
        {{"--repo", (dir.path() / "missing").string(), "--port", "0"}, 1},
        {{"--repo", (dir.path() / "file").string(), "--port", "0"}, 1},
    };
    for (const auto& [arguments, code] : cases) {
        krt_test::ChildOptions options;
        options.arguments = arguments;
        // The first argument labels a failing case.
        EXPECT_EQ(krt_test::run_child(krt_test::krt_server_path(), options), code) << arguments.front();
    }
}

} // namespace
