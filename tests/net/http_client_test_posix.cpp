// The HTTP client against real servers on 127.0.0.1: krt_server for the
// ordinary replies, the fault server for the broken ones.

#include "support/deadline_controller.hpp"
#include "support/fault_server.hpp"
#include "net/http_client.hpp"
#include "support/server_process.hpp"
#include "platform/file_stream.hpp"
#include "platform/gunzip_writer.hpp"
#include "support/test_controller.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <typeinfo>

namespace {

using krt_test::FaultReply;
using krt_test::RawRequest;
using qv::Updater::HttpClient;
using qv::Updater::UserCancelled;

class StringWriter final : public qv::Writer {
public:
    // Appends every piece, so the text is the whole body in arrival order.
    void write(const void* data, std::size_t size) override {
        text.append(static_cast<const char*>(data), size);
    }
    std::string text;
};

// Runs an action on every write, after keeping the bytes.
class ActionWriter final : public qv::Writer {
public:
    explicit ActionWriter(std::function<void()> action) : action_(std::move(action)) {}
    void write(const void* data, std::size_t size) override {
        // The bytes are kept before the action runs, so a throwing action still leaves the piece
        // that triggered it in `received`.
        received.append(static_cast<const char*>(data), size);
        action_();
    }
    std::string received;

private:
    std::function<void()> action_;
};

using krt_test::DeadlineController;

struct BulkRecord {
    // The 64 bytes that follow the "BULK" tag in the header, kept as raw bytes.
    std::string id;
    std::string data;
};

// The reply container: 72-byte headers ("BULK", id, little-endian length)
// each followed by the data. Fails the test on anything else.
std::vector<BulkRecord> parse_bulk_reply(const std::string& body) {
    std::vector<BulkRecord> records;
    std::size_t at = 0;
    // Each record takes 72 + length bytes. The loop stops at the exact end of the body, or at a
    // header too short to read.
    while (at < body.size()) {
        EXPECT_GE(body.size() - at, 72u) << "record header cut off at " << at;
        // The EXPECT above only records the failure; this break keeps the code from reading a
        // header past the end of the body.
        if (body.size() - at < 72)
            break;
        EXPECT_EQ(body.substr(at, 4), "BULK");
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i)
            length = (length << 8) | static_cast<unsigned char>(body[at + 68 + i]);
        // When the length runs past the end, substr returns only what is there and `at` jumps past
        // the body, which ends the loop.
        EXPECT_LE(length, body.size() - at - 72) << "record data cut off at " << at;
        records.push_back({body.substr(at + 4, 64), body.substr(at + 72, length)});
        at += 72 + length;
    }
    return records;
}

std::string bulk_body(const std::vector<std::string>& ids) {
    std::string body;
    // For example, {"a", "b"} gives "object_id[]=a&object_id[]=b". Duplicates are kept, so tests
    // can send the same id twice.
    for (const std::string& id : ids)
        body += (body.empty() ? "" : "&") + std::string("object_id[]=") + id;
    return body;
}

// Objects are stored in a folder named after the first two characters of their id.
std::string object_path(const std::string& id) { return "/krt/objects/" + id.substr(0, 2) + "/" + id; }

// Each test makes its client after its servers: a client that goes first
// closes its kept-alive connection, so the server stops without waiting for
// it to time out.
class HttpClientTest : public ::testing::Test {
protected:
    // Debug output is turned on so that DEBUG lines such as "Requesting ..." reach the log that
    // tests check.
    HttpClientTest() { controller.debug_enabled = true; }

    krt_test::TestController controller;
    krt_test::TestRepository repo;
};

TEST(HttpClientText, ReasonPhrasesCoverTheThirtyEightCodes) {
    const std::pair<long, const char*> cases[] = {
        {100, "Continue"},       {200, "OK"},          {203, "Non-Authoritative Information"},
        {302, "Found"},          {305, "Use Proxy"},   {306, ""},
        {307, "Temporary Redirect"},
        {404, "Not Found"},      {407, "Proxy Authentication Required"},
        {416, "Requested Range Not Satisfiable"},      {417, "Expectation Failed"},
        {418, ""},               {503, "Service Unavailable"},
        {505, "HTTP Version Not Supported"},           {0, ""},  {-2, ""},
    };
    // Codes such as 306, 418, 0 and -2 are outside the table and give empty text.
    for (const auto& [code, text] : cases)
        EXPECT_EQ(HttpClient::reason_text(code), text) << code;
    int known = 0;
    // Counting every code from 0 to 999 makes sure no code beyond the 38 in the table has a
    // phrase.
    for (long code = 0; code < 1000; ++code)
        known += HttpClient::reason_text(code).empty() ? 0 : 1;
    EXPECT_EQ(known, 38);
}

TEST(HttpClientText, HostOfIsTheAuthorityOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://update1.example.net/krt/versions/release?ver=1", "update1.example.net"},
        {"https://127.0.0.1:8080/krt/objects/", "127.0.0.1:8080"},
        {"http://host", "host"},
        {"host.example/path/x", "host.example"},
        {"", ""},
        {"file:///local/path", ""},
    };
    // The port stays in the result. Without a scheme, the host runs up to the first slash. A file
    // URL has an empty authority.
    for (const auto& [url, host] : cases)
        EXPECT_EQ(HttpClient::host_of(url), host) << url;
}

TEST_F(HttpClientTest, GzipCatalogueArrivesCompressedAndTheCallersGunzipWriterUnpacksIt) {
    const std::string catalogue = R"({"download_url": "http://127.0.0.1/krt/objects/", "versions2": []})";
    repo.set_catalogue("release", catalogue);
    krt_test::ServerProcess server(repo.path(), {"--gzip-catalogue"});
    HttpClient client(controller);
    const std::string url = server.url("/krt/versions/release?src=x&ver=1.2&mods=a,b");

    StringWriter raw;
    EXPECT_EQ(client.request(url, raw, true, ""), 200);
    EXPECT_EQ(raw.text.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(client.last_status_text(), "200 OK");

    StringWriter plain;
    qv::GunzipWriter unpacker(plain);
    EXPECT_EQ(client.request(url, unpacker, true, ""), 200);
    EXPECT_EQ(plain.text, catalogue);

    EXPECT_TRUE(controller.logged("DEBUG: Requesting " + url));
    EXPECT_TRUE(controller.logged("DEBUG: Reply: HTTP 200 OK"));
}

TEST_F(HttpClientTest, ObjectsArriveAsStoredAndEveryByteCountsAsProgress) {
    const std::string content = krt_test::pattern_bytes(300000, 1);
    const std::string plain_id = repo.add_object(content, false);
    const std::string packed_id = repo.add_object(content + "x", true);
    krt_test::ServerProcess server(repo.path());
    HttpClient client(controller);

    // The stage total is the object's size, so a fraction of exactly 1.0 shows that every body
    // byte was reported as progress.
    controller.start_stage("Downloading update...", true, content.size(), true);
    StringWriter plain;
    EXPECT_EQ(client.request(server.url(object_path(plain_id)), plain, false, ""), 200);
    EXPECT_EQ(plain.text, content);
    EXPECT_DOUBLE_EQ(controller.last_fraction, 1.0);

    StringWriter packed;
    EXPECT_EQ(client.request(server.url(object_path(packed_id)), packed, false, ""), 200);
    // An object stored compressed arrives as the same gzip bytes, not decoded by the client.
    EXPECT_EQ(packed.text, krt_test::gzip(content + "x"));
}

TEST_F(HttpClientTest, MissingObjectGives404AndNoBody) {
    const std::string id = repo.add_object("present", false);
    krt_test::ServerProcess server(repo.path());
    HttpClient client(controller);
    const std::string missing = krt_test::sha256_hex("absent");
    const std::string urls[] = {
        server.url(object_path(missing)),
        server.url("/krt/objects/00/" + id), // right object, wrong folder
        server.url("/krt/versions/no-such-branch"),
    };
    for (const std::string& url : urls) {
        StringWriter sink;
        EXPECT_EQ(client.request(url, sink, false, ""), 404) << url;
        EXPECT_EQ(client.last_status_text(), "404 Not Found");
        EXPECT_EQ(sink.text, "") << url;
    }
}

TEST_F(HttpClientTest, BulkReplyHoldsOneRecordPerKnownRequestedObject) {
    const std::string small = "small object";
    const std::string large = krt_test::pattern_bytes(700000, 2); // many send chunks
    const std::string small_id = repo.add_object(small, false);
    const std::string large_id = repo.add_object(large, true);
    const std::string empty_id = repo.add_object("", false);
    const std::string unknown_id = krt_test::sha256_hex("not published");
    krt_test::ServerProcess server(repo.path());
    HttpClient client(controller);

    StringWriter reply;
    // The request lists large, unknown, small, large and empty. The expected three records show
    // that the unknown id is dropped, the repeated large id is sent once, and the first request
    // order is kept.
    const std::string body = bulk_body({large_id, unknown_id, small_id, large_id, empty_id});
    ASSERT_EQ(client.request(server.url("/krt/objects/"), reply, true, body), 200);

    const std::vector<BulkRecord> records = parse_bulk_reply(reply.text);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].id, large_id);
    EXPECT_EQ(records[0].data, krt_test::gzip(large));
    EXPECT_EQ(records[1].id, small_id);
    EXPECT_EQ(records[1].data, small);
    EXPECT_EQ(records[2].id, empty_id);
    EXPECT_EQ(records[2].data, "");
    // The server's log line must show a byte count equal to the reply the client received, which
    // proves the whole reply arrived.
    EXPECT_TRUE(krt_test::wait_for_text(server.log_file(),
                                        "POST /krt/objects/ 200 " + std::to_string(reply.text.size()), 5));

    // The same client goes back to GET after a POST.
    StringWriter single;
    EXPECT_EQ(client.request(server.url(object_path(small_id)), single, false, ""), 200);
    EXPECT_EQ(single.text, small);
}

TEST_F(HttpClientTest, BulkRequestsThatCannotBeServedAreRefused) {
    const std::string id = repo.add_object("content", false);
    std::string upper = id;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    krt_test::ServerProcess server(repo.path());
    HttpClient client(controller);
    // Each malformed body is refused with 400: a key without brackets, upper-case hex, a wrong
    // length, a trailing "&", an extra field, a path, or a newline. A well-formed but unknown id
    // gives 404.
    const std::pair<std::string, int> cases[] = {
        {"object_id=" + id, 400},
        {"object_id[]=" + upper, 400},
        {"object_id[]=" + id.substr(1), 400},
        {"object_id[]=" + id + "0", 400},
        {"object_id[]=" + id + "&", 400},
        {"object_id[]=" + id + "&other=1", 400},
        {"object_id[]=../../versions/release", 400},
        {"object_id[]=" + id + "\n", 400},
        {"object_id[]=" + krt_test::sha256_hex("unknown"), 404},
    };
    for (const auto& [body, status] : cases) {
        StringWriter sink;
        EXPECT_EQ(client.request(server.url("/krt/objects/"), sink, true, body), status) << body;
        EXPECT_EQ(sink.text, "") << body;
    }
    // The same refusals keep the accepted form working.
    StringWriter sink;
    // The brackets may also arrive percent-encoded as %5B%5D, and the earlier refusals leave that
    // form working.
    EXPECT_EQ(client.request(server.url("/krt/objects/"), sink, true, "object_id%5B%5D=" + id), 200);
    EXPECT_EQ(parse_bulk_reply(sink.text).size(), 1u);
}

TEST_F(HttpClientTest, RefusedConnectionGives503AndLogsTheHostOnly) {
    const krt_test::RefusingPort refusing;
    HttpClient client(controller);
    const std::string host = "127.0.0.1:" + std::to_string(refusing.port());
    StringWriter sink;
    EXPECT_EQ(client.request("http://" + host + "/krt/versions/release?ver=1", sink, true, ""), 503);
    EXPECT_EQ(client.last_status_text(), curl_easy_strerror(CURLE_COULDNT_CONNECT));
    // The log holds only host:port, not the path or the query, and the status text is curl's own
    // message for the failed connect.
    EXPECT_TRUE(controller.logged("ERROR: Conection to server '" + host + "' failed: " +
                                  client.last_status_text() + "\r\n"));
}

TEST_F(HttpClientTest, ReplyCutShortGives503) {
    krt_test::FaultServer server([](const RawRequest&) {
        std::string reply = krt_test::http_reply(200, "OK", std::string(100, 'x'));
        // The reply promises 100 body bytes but loses 90 of them, so the connection closes with
        // only 10 delivered, which must count as failure, not success.
        reply.resize(reply.size() - 90);
        return FaultReply{reply};
    });
    HttpClient client(controller);
    StringWriter sink;
    EXPECT_EQ(client.request(server.url("/short"), sink, false, ""), 503);
    EXPECT_TRUE(controller.logged("ERROR: Conection to server '127.0.0.1:" + std::to_string(server.port()) +
                                  "' failed: "));
}

TEST_F(HttpClientTest, StatusOutsideTheTableKeepsTheBlankAfterTheCode) {
    for (const int status : {299, 418}) {
        krt_test::FaultServer server([status](const RawRequest&) {
            return FaultReply{krt_test::http_reply(status, "Whatever", "body")};
        });
        HttpClient client(controller);
        StringWriter sink;
        EXPECT_EQ(client.request(server.url("/odd"), sink, false, ""), status);
        // A code with no table entry leaves "299 " with a trailing blank, because the empty phrase
        // still follows the space.
        EXPECT_EQ(client.last_status_text(), std::to_string(status) + " ");
        // A status of 400 or more delivers no body.
        EXPECT_EQ(sink.text, status < 400 ? "body" : "");
    }
}

TEST_F(HttpClientTest, SinkFileErrorIsRethrownAsFileErrorItself) {
    const std::string id = repo.add_object(krt_test::pattern_bytes(100000, 3), false);
    krt_test::ServerProcess server(repo.path());
    HttpClient client(controller);
    // A derived file error with a code, thrown from inside the sink, so the test can see what type
    // comes back out.
    const qv::FileWriteError original(krt_test::native("/full/disk/file.dat"), qv::win_error::disk_full);
    ActionWriter sink([&] { throw original; });

    try {
        client.request(server.url(object_path(id)), sink, false, "");
        FAIL() << "no exception";
    } catch (const qv::FileError& error) {
        // The exact type is the base FileError, not the derived type that was thrown, but the
        // message and the code are kept.
        EXPECT_EQ(typeid(error), typeid(qv::FileError));
        EXPECT_STREQ(error.what(), original.what());
        EXPECT_EQ(error.code(), qv::win_error::disk_full);
    }
    EXPECT_TRUE(controller.logged(std::string("INFO : HTTP transfer was cancelled because of the file error: ") +
                                  original.what()));
}

TEST_F(HttpClientTest, SinkRuntimeErrorGivesMinusTwoWithItsText) {
    const std::string id = repo.add_object("plain content", false);
    const std::string corrupt_id = krt_test::sha256_hex("corrupt");
    repo.put_object(corrupt_id, "\x1f\x8b" + std::string(500, '\x55')); // gzip magic, then rubbish
    krt_test::ServerProcess server(repo.path());
    HttpClient client(controller);

    ActionWriter failing([] { throw std::runtime_error("disk on fire"); });
    // Any other exception from the sink becomes status -2, with its message as the status text.
    EXPECT_EQ(client.request(server.url(object_path(id)), failing, false, ""), -2);
    EXPECT_EQ(client.last_status_text(), "disk on fire");
    EXPECT_TRUE(controller.logged("ERROR: Write error: disk on fire\r\n"));

    // A damaged gzip object, as the callers meet it.
    StringWriter plain;
    qv::GunzipWriter unpacker(plain);
    // A broken gzip stream fails inside GunzipWriter's write and is reported like any other write
    // error.
    EXPECT_EQ(client.request(server.url(object_path(corrupt_id)), unpacker, false, ""), -2);
    EXPECT_FALSE(client.last_status_text().empty());
    EXPECT_TRUE(controller.logged("ERROR: Write error: " + client.last_status_text()));

    // The client is still usable afterwards.
    StringWriter sink;
    // After two failed writes, the same client still completes a normal request.
    EXPECT_EQ(client.request(server.url(object_path(id)), sink, false, ""), 200);
    EXPECT_EQ(sink.text, "plain content");
}

// A cancellation raised by the sink itself is still a cancellation, never a
// failed write.
TEST_F(HttpClientTest, SinkCancellationPassesThrough) {
    // UserCancelled thrown by the sink must come out as itself, not as -2 and a write error.
    const std::string id = repo.add_object("content", false);
    krt_test::ServerProcess server(repo.path());
    HttpClient client(controller);
    ActionWriter sink([] { throw UserCancelled(); });
    EXPECT_THROW(client.request(server.url(object_path(id)), sink, false, ""), UserCancelled);
}

TEST_F(HttpClientTest, CancelWhileDataArrivesStopsAtTheNextPiece) {
    const std::string content = krt_test::pattern_bytes(8 * 1024 * 1024, 4);
    const std::string id = repo.add_object(content, false);
    krt_test::ServerProcess server(repo.path());
    HttpClient client(controller);
    // The first piece sets the cancel flag, so the client must stop after at least one piece and
    // before all 8 MiB.
    ActionWriter sink([&] { controller.cancelled = true; });

    EXPECT_THROW(client.request(server.url(object_path(id)), sink, false, ""), UserCancelled);
    EXPECT_GT(sink.received.size(), 0u);
    EXPECT_LT(sink.received.size(), content.size());
    EXPECT_TRUE(controller.logged("INFO : HTTP transfer was cancelled by the user.\r\n"));
}

TEST(HttpClientCancel, CancelWhileTheServerSendsNothingEndsWithinAboutASecond) {
    for (const bool with_headers : {false, true}) {
        krt_test::FaultServer server([with_headers](const RawRequest&) {
            // With headers, the server promises 1000 bytes, sends 3 and then stalls. Without
            // headers, it sends nothing at all. Both cases must notice the cancel.
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc";
            return FaultReply{with_headers ? head : "", true};
        });
        const double cancel_after = 0.3;
        DeadlineController controller(cancel_after);
        HttpClient client(controller);
        StringWriter sink;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(client.request(server.url("/stall"), sink, false, ""), UserCancelled);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        // The cancel comes at 0.3 s, and the request must end before 1.8 s even though no data
        // arrives to trigger a check.
        EXPECT_LT(elapsed.count(), cancel_after + 1.5) << "with headers: " << with_headers;
        ASSERT_FALSE(controller.lines.empty());
        EXPECT_EQ(controller.lines.back(), "INFO : HTTP transfer was cancelled by the user.\r\n");
    }
}

TEST_F(HttpClientTest, RedirectToAnotherHostIsFollowedToTheFinalReply) {
    const std::string content = "redirected object";
    const std::string id = repo.add_object(content, false);
    krt_test::ServerProcess target(repo.path());
    // "localhost" and another port: another origin than the first server's.
    const std::string elsewhere = "http://localhost:" + std::to_string(target.port());
    krt_test::FaultServer server([&](const RawRequest& request) {
        const bool to_missing = request.request_line().find("/missing") != std::string::npos;
        // The first request is redirected to a real object and the second to an unknown id, both
        // on the other server.
        const std::string location =
            elsewhere + object_path(to_missing ? krt_test::sha256_hex("missing") : id);
        return FaultReply{krt_test::http_reply(302, "Found", "", "Location: " + location + "\r\n")};
    });
    HttpClient client(controller);

    StringWriter sink;
    EXPECT_EQ(client.request(server.url("/object"), sink, false, ""), 200);
    EXPECT_EQ(sink.text, content);
    EXPECT_EQ(client.last_status_text(), "200 OK");

    StringWriter none;
    // The redirect ends at a 404, which must give the final status and no body.
    EXPECT_EQ(client.request(server.url("/missing"), none, false, ""), 404);
    EXPECT_EQ(none.text, "");
}

TEST_F(HttpClientTest, RequestsCarryTheUserAgentAndOnlyTheHeadersAskedFor) {
    krt_test::FaultServer server([](const RawRequest& request) {
        return FaultReply{krt_test::http_reply(200, "OK", request.head)};
    });
    HttpClient client(controller);
    client.set_user_agent("KRT_Updater/2.4.0.0 (Test System 1.0)");
    // The client appends curl's version string, after a blank, to the agent it was given.
    const std::string agent = std::string("KRT_Updater/2.4.0.0 (Test System 1.0) ") + curl_version();
    EXPECT_EQ(client.user_agent(), agent);

    StringWriter get_sink;
    ASSERT_EQ(client.request(server.url("/catalogue"), get_sink, true, ""), 200);
    // Above a mebibyte libcurl would otherwise ask for "100-continue".
    std::vector<std::string> ids(14000, krt_test::sha256_hex("x"));
    ASSERT_GT(bulk_body(ids).size(), 1024u * 1024u);
    const std::string body = bulk_body(ids);
    StringWriter post_sink;
    ASSERT_EQ(client.request(server.url("/bulk"), post_sink, true, body), 200);
    StringWriter plain_sink;
    ASSERT_EQ(client.request(server.url("/object"), plain_sink, false, ""), 200);

    const std::vector<RawRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const RawRequest& request : seen) {
        EXPECT_EQ(request.header("User-Agent"), agent);
        // "<absent>" is what `header` gives for a missing header: no request may carry an Expect
        // header, not even the large POST.
        EXPECT_EQ(request.header("Expect"), "<absent>");
    }
    EXPECT_EQ(seen[0].request_line(), "GET /catalogue HTTP/1.1");
    EXPECT_EQ(seen[0].header("Cache-Control"), "no-cache");
    EXPECT_EQ(seen[0].header("Pragma"), "no-cache");

    EXPECT_EQ(seen[1].request_line(), "POST /bulk HTTP/1.1");
    EXPECT_EQ(seen[1].body, body);
    EXPECT_EQ(seen[1].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[1].header("Cache-Control"), "no-cache");
    EXPECT_EQ(seen[1].header("Pragma"), "no-cache");

    EXPECT_EQ(seen[2].request_line(), "GET /object HTTP/1.1");
    // A request made with the third argument false carries no cache-control headers and no body,
    // unlike the first two requests.
    EXPECT_EQ(seen[2].header("Content-Length"), "<absent>");
    EXPECT_EQ(seen[2].header("Cache-Control"), "<absent>");
    EXPECT_EQ(seen[2].header("Pragma"), "<absent>");
    EXPECT_EQ(seen[2].body, "");
}

} // namespace
