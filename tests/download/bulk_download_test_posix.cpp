// The bulk pass of the download phase over real HTTP: against krt_server,
// and against a server that answers whatever the test wants.

#include "download/download_fixture.hpp"
#include "support/fault_server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using krt_test::bulk_record;
using krt_test::corrupt_gzip;
using krt_test::DownloadTest;
using krt_test::FaultReply;
using krt_test::FaultServer;
using krt_test::http_reply;
using krt_test::PlannedFile;
using krt_test::RawRequest;
using krt_test::sha256_hex;

// One request from the server log, with the reply length kept as text for comparison with
// std::to_string.
struct LogLine {
    std::string method;
    std::string target;
    int status = 0;
    std::string bytes;
};

// The request log of krt_server: time, address, method, target, status,
// reply length.
std::vector<LogLine> server_log(const krt_test::ServerProcess& server) {
    std::vector<LogLine> lines;
    std::ifstream in(server.log_file());
    std::string line;
    // Fields are split on whitespace. Time and address are read and discarded; a short line leaves
    // the remaining fields at their defaults.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string time;
        std::string address;
        LogLine entry;
        fields >> time >> address >> entry.method >> entry.target >> entry.status >> entry.bytes;
        lines.push_back(entry);
    }
    return lines;
}

std::vector<LogLine> with_method(const std::vector<LogLine>& lines, const std::string& method) {
    std::vector<LogLine> out;
    for (const LogLine& line : lines)
        if (line.method == method)
            out.push_back(line);
    return out;
}

// Serves a TestRepository through a krt_server process. Objects must be published before
// start_server, and start_server points download_servers at the process's objects URL.
class KrtServerBulkTest : public DownloadTest {
protected:
    // Stores the files' objects, gzip-compressed when asked.
    void publish(const std::vector<PlannedFile>& files, bool compressed) {
        for (const PlannedFile& file : files)
            repo.add_object(file.content, compressed);
    }
    void start_server() {
        server = std::make_unique<krt_test::ServerProcess>(repo.path());
        engine.download_servers = {server->url("/krt/objects/")};
    }

    krt_test::TestRepository repo;
    std::unique_ptr<krt_test::ServerProcess> server;
};

// Plain objects make every record 72 bytes plus the file, so the reply
// length in the server's log tells how many objects a request named.
TEST_F(KrtServerBulkTest, DefaultLimitsSplit300FilesInto256And44) {
    // 300 files of 1000 bytes each give records of 1072 bytes. The default max_request_files of
    // 256 splits them into 256 and 44. No file exceeds max_file_size, so nothing is fetched with
    // GET.
    const auto files = krt_test::numbered_files("data/f", 300, 1000);
    publish(files, false);
    start_server();
    plan(files);
    download();

    const auto log = server_log(*server);
    const auto posts = with_method(log, "POST");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].bytes, std::to_string(256 * 1072));
    EXPECT_EQ(posts[1].bytes, std::to_string(44 * 1072));
    EXPECT_TRUE(with_method(log, "GET").empty());
    expect_downloads(files);
    EXPECT_TRUE(controller.logged("INFO : Using bulk download."));
}

TEST_F(KrtServerBulkTest, SharedContentArrivesOnceAndBecomesHardLinks) {
    // Three paths share one content and therefore one object id, so a single compressed object is
    // published and requested.
    const std::string content = krt_test::pattern_bytes(5000, 7);
    const std::vector<PlannedFile> files = {{"a/one.bin", content}, {"b/two.bin", content}, {"three.bin", content}};
    publish(files, true);
    start_server();
    plan(files);
    download();

    const auto posts = with_method(server_log(*server), "POST");
    ASSERT_EQ(posts.size(), 1u);
    // One POST carrying one record: 72 header bytes plus the gzip size.
    EXPECT_EQ(posts[0].bytes, std::to_string(72 + krt_test::gzip(content).size()));
    expect_downloads(files);
    // All three paths are hard links to one file, so the link count is 3.
    EXPECT_EQ(std::filesystem::hard_link_count(in_downloads("a/one.bin")), 3u);
    EXPECT_TRUE(std::filesystem::equivalent(in_downloads("a/one.bin"), in_downloads("three.bin")));
}

TEST_F(KrtServerBulkTest, FilesAboveMaxFileSizeGoOneByOne) {
    // At the default max_file_size of 512000, limit.bin still goes in bulk while above.bin and
    // large.bin are fetched one by one.
    const std::vector<PlannedFile> files = {{"small.bin", krt_test::pattern_bytes(100, 1)},
                                            {"limit.bin", krt_test::pattern_bytes(512000, 2)},
                                            {"above.bin", krt_test::pattern_bytes(512001, 3)},
                                            {"large.bin", krt_test::pattern_bytes(600000, 4)}};
    publish(files, false);
    start_server();
    plan(files);
    download();

    const auto log = server_log(*server);
    const auto posts = with_method(log, "POST");
    ASSERT_EQ(posts.size(), 1u);
    // 72 + 100 + 72 + 512000 = 512244 bytes in the single POST.
    EXPECT_EQ(posts[0].bytes, std::to_string(72 + 100 + 72 + 512000));
    const auto gets = with_method(log, "GET");
    ASSERT_EQ(gets.size(), 2u);
    // A single object is fetched at objects/<first two hex digits of its id>/<id>.
    EXPECT_EQ(gets[0].target, "/krt/objects/" + sha256_hex(files[2].content).substr(0, 2) + "/" +
                                  sha256_hex(files[2].content));
    // Published uncompressed, large.bin is sent at its plain 600000 bytes.
    EXPECT_EQ(gets[1].bytes, "600000");
    expect_downloads(files);
}

// A server that serves each object it holds, whole or in bulk, and records
// what it was asked; the test decides what a POST gets.
class FaultBulkTest : public DownloadTest {
protected:
    // Takes the id from the last path segment of the request line: in "GET /o/ab/abcd HTTP/1.1"
    // the last space precedes "HTTP" and the last slash before it precedes "abcd". Any method
    // other than GET, or an unknown id, gets a 404.
    static std::string object_reply(const std::map<std::string, std::string>& objects, const RawRequest& request) {
        const std::string line = request.request_line();
        const std::size_t end = line.rfind(' ');
        const std::size_t slash = line.rfind('/', end);
        const std::string id = line.substr(slash + 1, end - slash - 1);
        const auto object = objects.find(id);
        if (line.rfind("GET ", 0) != 0 || object == objects.end())
            return http_reply(404, "Not Found", "");
        return http_reply(200, "OK", object->second);
    }

    // Counts requests whose request line starts with the prefix.
    static std::size_t count_prefix(const std::vector<RawRequest>& requests, const std::string& prefix) {
        std::size_t count = 0;
        for (const RawRequest& request : requests)
            count += request.request_line().rfind(prefix, 0) == 0;
        return count;
    }

    const std::vector<PlannedFile> files = {
        {"one.txt", "first object"}, {"two.txt", "second object!"}, {"three.txt", "third object, longest"}};
    // Object ids are the SHA-256 hex of the content.
    std::string id(std::size_t i) const { return sha256_hex(files[i].content); }
    std::map<std::string, std::string> all_objects() const {
        return {{id(0), files[0].content}, {id(1), files[1].content}, {id(2), files[2].content}};
    }
};

// The first server fails the whole bulk pass in one of several ways; the
// second serves it, and nothing is fetched one by one.
TEST_F(FaultBulkTest, FailedPassGoesOnWithTheNextServer) {
    // The second object is gzip-compressed and the others are plain, so one reply mixes both kinds
    // of record.
    const auto good_reply = [&] {
        return bulk_record(id(0), files[0].content) + bulk_record(id(1), krt_test::gzip(files[1].content)) +
               bulk_record(id(2), files[2].content);
    };
    // Subtracting 'a' - 'A' turns the first lowercase hex letter into uppercase, giving an id the
    // bulk reader rejects.
    std::string upper = id(1);
    upper[upper.find_first_of("abcdef")] -= 'a' - 'A';
    // Expected POST body when nothing has arrived yet: one object_id[]= field per object, joined
    // by &.
    const std::string all_ids = "object_id[]=" + id(0) + "&object_id[]=" + id(1) + "&object_id[]=" + id(2);
    const struct {
        const char* name;
        std::string reply;
        std::string logged;
        // The second server is asked only for what the first did not deliver.
        std::string second_body;
    } cases[] = {
        {"404", http_reply(404, "Not Found", ""), "Bulk download failed: 404 Not Found", all_ids},
        {"not BULK", http_reply(200, "OK", "JUNK" + good_reply().substr(4)), "Bulk download failed: Invalid header",
         all_ids},
        {"upper-case id", http_reply(200, "OK", bulk_record(id(0), files[0].content) + bulk_record(upper, "x")),
         "Bulk download failed: Invalid object id", "object_id[]=" + id(1) + "&object_id[]=" + id(2)},
        {"corrupt gzip", http_reply(200, "OK", bulk_record(id(0), corrupt_gzip())), "Bulk download failed: ", all_ids},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultServer first([&](const RawRequest&) { return FaultReply{c.reply}; });
        FaultServer second([&](const RawRequest& request) {
            if (request.request_line().rfind("POST ", 0) == 0)
                return FaultReply{http_reply(200, "OK", good_reply())};
            return FaultReply{object_reply(all_objects(), request)};
        });
        engine.download_servers = {first.url("/objects/"), second.url("/objects/")};
        // Clearing the log, the downloads folder and download_dirs lets each case start as if
        // nothing had been downloaded.
        controller.lines.clear();
        std::filesystem::remove_all(at("_downloads"));
        engine.download_dirs.clear();
        plan(files);
        download();

        EXPECT_TRUE(controller.logged(c.logged));
        EXPECT_EQ(first.requests().size(), 1u);
        // The second server completes everything in one POST, so no object is fetched with GET.
        ASSERT_EQ(second.requests().size(), 1u);
        EXPECT_EQ(second.requests()[0].request_line(), "POST /objects/ HTTP/1.1");
        EXPECT_EQ(second.requests()[0].header("Cache-Control"), "no-cache");
        EXPECT_EQ(second.requests()[0].header("Pragma"), "no-cache");
        EXPECT_EQ(second.requests()[0].body, c.second_body);
        expect_downloads(files);
    }
}

// Skipped records do not disturb the ones after them; what the reply left
// out is fetched one by one from the same server.
TEST_F(FaultBulkTest, EmptyAndUnrequestedRecordsAreSkipped) {
    const std::string stranger = sha256_hex("not requested");
    FaultServer server([&](const RawRequest& request) {
        // An empty record for id(0), a record never requested and the other two out of order: only
        // id(0) remains missing afterwards.
        if (request.request_line().rfind("POST ", 0) == 0)
            return FaultReply{http_reply(200, "OK",
                                         bulk_record(id(0), "") + bulk_record(stranger, "not requested") +
                                             bulk_record(id(2), files[2].content) +
                                             bulk_record(id(1), files[1].content))};
        return FaultReply{object_reply(all_objects(), request)};
    });
    engine.download_servers = {server.url("/o/")};
    plan(files);
    download();

    expect_downloads(files);
    // The unrequested record is not written to the downloads folder.
    EXPECT_FALSE(std::filesystem::exists(in_downloads(stranger)));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].request_line(), "GET /o/" + id(0).substr(0, 2) + "/" + id(0) + " HTTP/1.1");
}

// The reply breaks off inside the second object's data: the first object
// stays recorded, the cut one leaves no file, and the per-file download
// fetches the rest.
TEST_F(FaultBulkTest, ReplyCutInTheMiddleOfARecord) {
    const std::string body = bulk_record(id(0), files[0].content) + bulk_record(id(1), files[1].content) +
                             bulk_record(id(2), files[2].content);
    // Two 72-byte headers plus the first content plus 5 bytes places the cut 5 bytes into the
    // second object's data.
    const std::size_t cut = 2 * 72 + files[0].content.size() + 5;
    FaultServer server([&](const RawRequest& request) {
        if (request.request_line().rfind("POST ", 0) == 0) {
            const std::string reply = http_reply(200, "OK", body);
            // Dropping the body's tail from the end of the raw reply keeps the HTTP headers whole.
            return FaultReply{reply.substr(0, reply.size() - (body.size() - cut))};
        }
        return FaultReply{object_reply(all_objects(), request)};
    });
    engine.download_servers = {server.url("/o/")};
    plan(files);
    // bulk_download runs only the bulk pass, so the files it misses are still missing when it
    // returns.
    engine.prepare_download(true);
    engine.bulk_download();

    EXPECT_TRUE(controller.logged("ERROR: Bulk download failed: "));
    EXPECT_EQ(files_in_downloads(), std::vector<std::string>{"one.txt"});
    EXPECT_EQ(downloaded().size(), 1u);
    // Two rounds over the one server; the second asks only for what is
    // still missing.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body, "object_id[]=" + id(1) + "&object_id[]=" + id(2));

    // The per-file phase adds two more POST rounds and then one GET for each of the two objects
    // still missing.
    engine.download_files("test");
    expect_downloads(files);
    requests = server.requests();
    EXPECT_EQ(count_prefix(requests, "POST "), 4u);
    EXPECT_EQ(count_prefix(requests, "GET "), 2u);
}

// Request building against a server that answers every request with an
// empty reply: how many ids each request names.
TEST_F(FaultBulkTest, RequestsKeepToTheLimits) {
    // Worked rows: 7 files with at most 3 per request give 3, 3, 1. With 250 bytes allowed, two
    // 100-byte files fit and a third does not. In the third row, 10 + 20 fit and 300 and 400 each
    // go alone. With max_file_size 150, the 151 and 10000 byte files leave bulk, so one request
    // names the 100 and 150 byte files.
    const struct {
        const char* name;
        std::int64_t max_file_size, max_request_files, max_request_bytes;
        std::vector<std::size_t> sizes;
        std::vector<std::size_t> ids_per_request;
    } cases[] = {
        {"files", 1000, 3, 1000000, {10, 10, 10, 10, 10, 10, 10}, {3, 3, 1}},
        {"bytes", 1000, 100, 250, {100, 100, 100, 100, 100}, {2, 2, 1}},
        {"a file alone above the bytes", 1000, 100, 250, {10, 20, 300, 400}, {2, 1, 1}},
        {"file size", 150, 100, 1000, {100, 150, 151, 10000}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty 200 reply delivers nothing, yet bulk_download_from still returns true, so each
        // request the engine built appears once.
        FaultServer server([](const RawRequest&) { return FaultReply{http_reply(200, "OK", "")}; });
        engine.download_servers = {server.url("/o/")};
        engine.update_info.max_file_size = c.max_file_size;
        engine.update_info.max_request_files = c.max_request_files;
        engine.update_info.max_request_bytes = c.max_request_bytes;
        // Removes the previous case's files so only this case's sizes are planned.
        engine.db.exec("DELETE FROM to_install");
        std::vector<PlannedFile> planned;
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
            planned.push_back({"f" + std::to_string(i), krt_test::pattern_bytes(c.sizes[i], static_cast<unsigned>(i))});
        plan(planned);
        engine.prepare_download(true);
        EXPECT_TRUE(engine.bulk_download_from(server.url("/o/")));

        std::vector<std::size_t> ids;
        for (const RawRequest& request : server.requests()) {
            std::size_t count = 0;
            // Counts the object_id[]= fields in the body; ++at moves past each match so the next
            // search starts after it.
            for (std::size_t at = 0; (at = request.body.find("object_id[]=", at)) != std::string::npos; ++at)
                ++count;
            ids.push_back(count);
        }
        EXPECT_EQ(ids, c.ids_per_request);
        // Drops to_download so the next case's prepare_download starts without this case's table.
        engine.db.exec("DROP TABLE to_download");
    }
}

} // namespace
