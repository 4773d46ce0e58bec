// The per-file download over real HTTP against servers that fail in the
// ways servers do: errors, wrong content, redirects, stalls and full disks.

#include "download/download_fixture.hpp"
#include "download/object_unpacker.hpp"
#include "support/deadline_controller.hpp"
#include "support/fault_server.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <chrono>
#include <functional>

namespace {

using krt_test::corrupt_gzip;
using krt_test::DownloadTest;
using krt_test::FaultReply;
using krt_test::FaultServer;
using krt_test::http_reply;
using krt_test::PlannedFile;
using krt_test::RawRequest;
using krt_test::sha256_hex;

std::string object_path(const std::string& content) {
    const std::string id = sha256_hex(content);
    return "/" + id.substr(0, 2) + "/" + id;
}

// Serves GET <base><xx>/<id> from a map of id -> body; everything else 404.
FaultServer::Handler serve(std::map<std::string, std::string> bodies) {
    return [bodies](const RawRequest& request) {
        const std::string line = request.request_line();
        const std::size_t end = line.rfind(' ');
        const std::size_t slash = line.rfind('/', end);
        const auto body = bodies.find(line.substr(slash + 1, end - slash - 1));
        if (line.rfind("GET ", 0) != 0 || body == bodies.end())
            return FaultReply{http_reply(404, "Not Found", "")};
        return FaultReply{http_reply(200, "OK", body->second)};
    };
}

std::vector<std::string> request_lines(const FaultServer& server) {
    std::vector<std::string> lines;
    for (const RawRequest& request : server.requests())
        lines.push_back(request.request_line());
    return lines;
}

class ObjectDownloadTest : public DownloadTest {
protected:
    // Nothing goes in bulk: every file is fetched on its own.
    ObjectDownloadTest() { engine.update_info.max_file_size = 0; }

    std::string failure_of_download() {
        try {
            download();
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "";
    }

    const std::vector<PlannedFile> files = {
        {"a.txt", "alpha"}, {"dir/b.txt", "bravo!"}, {"dir/sub/c.txt", "charlie!!"}};
    std::string id(std::size_t i) const { return sha256_hex(files[i].content); }
};

// The first server lacks the smallest file; the second delivers it, and the
// files after it start with the second server.
TEST_F(ObjectDownloadTest, NextServerIsTriedAndKeepsTheLead) {
    FaultServer first(serve({{id(0), files[0].content}, {id(1), files[1].content}, {id(2), files[2].content}}));
    FaultServer second(serve({{id(0), krt_test::gzip(files[0].content)}, {id(1), files[1].content},
                              {id(2), krt_test::gzip(files[2].content)}}));
    FaultServer lacking(serve({{id(1), files[1].content}, {id(2), files[2].content}}));
    engine.download_servers = {lacking.url("/objects/"), second.url("/objects/"), first.url("/objects/")};
    plan(files);
    download();

    expect_downloads(files);
    EXPECT_EQ(request_lines(lacking), std::vector<std::string>{"GET /objects" + object_path(files[0].content) + " HTTP/1.1"});
    EXPECT_EQ(request_lines(second).size(), 3u);
    EXPECT_TRUE(request_lines(first).empty());
    // Objects are fetched without the no-cache headers.
    EXPECT_EQ(second.requests()[0].header("Cache-Control"), "<absent>");
    EXPECT_TRUE(controller.logged("INFO : Using normal download."));
    EXPECT_TRUE(controller.logged("INFO : To download: 20 bytes in 3 files"));
}

// Objects whose status, size or content is wrong fail that server only and
// leave no file behind; when the last server fails too, the file is missing
// at the end.
TEST_F(ObjectDownloadTest, WrongObjectsLeaveNoFile) {
    const std::string content = files[1].content;
    const struct {
        const char* name;
        std::string bad_reply;
    } cases[] = {
        {"one byte more", http_reply(200, "OK", content + "x")},
        {"one byte less", http_reply(200, "OK", content.substr(1))},
        {"same size, other content", http_reply(200, "OK", "BRAVO!")},
        {"gzip of other content", http_reply(200, "OK", krt_test::gzip("bravo?"))},
        {"corrupt gzip", http_reply(200, "OK", corrupt_gzip())},
        {"truncated gzip", http_reply(200, "OK", krt_test::gzip(content).substr(0, 12))},
        {"server error", http_reply(500, "Internal Server Error", content)},
        {"body cut short", http_reply(200, "OK", content).substr(0, http_reply(200, "OK", content).size() - 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool second_delivers : {true, false}) {
            std::filesystem::remove_all(at("_downloads"));
            engine.download_dirs.clear();
            FaultServer bad([&](const RawRequest&) { return FaultReply{c.bad_reply}; });
            FaultServer good([&](const RawRequest& request) {
                return second_delivers ? serve({{id(1), content}})(request) : FaultReply{c.bad_reply};
            });
            engine.download_servers = {bad.url("/"), good.url("/")};
            plan({files[1]});
            if (second_delivers) {
                download();
                expect_downloads({files[1]});
            } else {
                EXPECT_EQ(failure_of_download(), "Failed to download 1 files. Please, report the bug!");
                EXPECT_EQ(files_in_downloads(), std::vector<std::string>{});
                EXPECT_FALSE(std::filesystem::exists(at("_downloads/dir"))) << "directory left behind";
            }
            EXPECT_EQ(bad.requests().size(), 1u);
        }
    }
}

// The second file that no server delivers ends the pass; what was
// delivered before stays recorded, and a single failure only counts.
TEST_F(ObjectDownloadTest, TwoUndeliverableFilesMeanBusyServers) {
    FaultServer one(serve({{id(0), files[0].content}}));
    FaultServer two(serve({{id(0), files[0].content}}));
    engine.download_servers = {one.url("/"), two.url("/")};
    plan(files);
    EXPECT_EQ(failure_of_download(), "The servers are too busy at the moment. Please, try again later.");
    EXPECT_EQ(downloaded().size(), 1u);
    EXPECT_EQ(files_in_downloads(), std::vector<std::string>{"a.txt"});
    // After the first failure the index went back to the first server.
    EXPECT_EQ(request_lines(one).size(), 3u);
    EXPECT_EQ(request_lines(two).size(), 2u);
}

TEST_F(ObjectDownloadTest, RedirectToAnotherServerIsFollowed) {
    FaultServer target(serve({{id(2), files[2].content}}));
    FaultServer redirecting([&](const RawRequest&) {
        return FaultReply{http_reply(302, "Found", "", "Location: " + target.url("/moved" + object_path(files[2].content)) + "\r\n")};
    });
    engine.download_servers = {redirecting.url("/objects/")};
    plan({files[2]});
    download();
    expect_downloads({files[2]});
    EXPECT_EQ(request_lines(target), std::vector<std::string>{"GET /moved" + object_path(files[2].content) + " HTTP/1.1"});
}

// A hash that is not 64 lower-case hex digits never becomes a URL or a path.
TEST_F(ObjectDownloadTest, MalformedHashesAreNotRequested) {
    FaultServer server(serve({}));
    engine.download_servers = {server.url("/")};
    std::string upper = id(0);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    plan_row("upper.txt", 5, upper);
    plan_row("escape.txt", 5, "../../etc/passwd");
    EXPECT_EQ(failure_of_download(), "The servers are too busy at the moment. Please, try again later.");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(controller.logged("ERROR: Invalid object id: ../../etc/passwd"));
}

TEST_F(ObjectDownloadTest, SingleObjectDownloadTriesEveryServerFromTheFirst) {
    FaultServer lacking(serve({}));
    FaultServer holding(serve({{id(0), files[0].content}}));
    const auto target = at("object.bin");

    engine.download_servers.clear();
    EXPECT_THROW(engine.download_object(id(0), krt_test::native(target), 5), std::runtime_error);

    engine.download_servers = {lacking.url("/"), holding.url("/")};
    for (int round = 0; round < 2; ++round)
        EXPECT_TRUE(engine.download_object(id(0), krt_test::native(target), 5));
    EXPECT_EQ(krt_test::read_text_file(target), files[0].content);
    EXPECT_EQ(request_lines(lacking).size(), 2u);

    try {
        engine.download_object(id(0), krt_test::native(target), 6);
        ADD_FAILURE() << "a wrong size was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Servers are unable to complete your request. Please, try again later.");
    }
    EXPECT_FALSE(std::filesystem::exists(target));
}

// A server that accepts the connection and never answers is cancelled
// within about a second of the user's cancel.
TEST(ObjectDownloadCancel, StalledServerIsCancelled) {
    FaultServer stalling([](const RawRequest&) { return FaultReply{"", true}; });
    krt_test::TempDir dir;
    const double cancel_after = 0.3;
    krt_test::DeadlineController controller(cancel_after);
    qv::Updater::Engine engine(controller);
    engine.download_servers = {stalling.url("/")};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(engine.download_object(sha256_hex("x"), dir / "object", 1), qv::Updater::UserCancelled);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed.count(), cancel_after + 1.5);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "object"));
}

// A small file system mounted over the download folder when the test may
// mount one; otherwise the target of the large file is blocked by a
// directory, which fails the file writer the same way.
class SmallDisk {
public:
    explicit SmallDisk(const std::filesystem::path& folder) : folder_(folder) {
        std::filesystem::create_directories(folder);
        mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~SmallDisk() {
        if (mounted_)
            ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
};

// A full disk ends the whole operation with the file error, in bulk and one
// by one; what was complete before stays recorded, the broken file is gone.
TEST_F(ObjectDownloadTest, FullDiskEndsTheOperation) {
    const std::vector<PlannedFile> planned = {{"small.bin", krt_test::pattern_bytes(1000, 1)},
                                              {"large.bin", krt_test::pattern_bytes(200000, 2)}};
    const std::string small = sha256_hex(planned[0].content);
    const std::string large = sha256_hex(planned[1].content);
    for (const bool bulk : {false, true}) {
        SCOPED_TRACE(bulk ? "bulk" : "one by one");
        FaultServer server([&](const RawRequest& request) {
            if (request.request_line().rfind("POST ", 0) == 0)
                return FaultReply{http_reply(200, "OK", krt_test::bulk_record(small, planned[0].content) +
                                                            krt_test::bulk_record(large, planned[1].content))};
            return serve({{small, planned[0].content}, {large, planned[1].content}})(request);
        });
        engine.download_servers = {server.url("/")};
        engine.update_info.max_file_size = bulk ? 512000 : 0;
        SmallDisk disk(at("_downloads"));
        plan(planned);
        engine.prepare_download(true);
        if (!disk.mounted())
            std::filesystem::create_directories(in_downloads("large.bin/blocker"));
        try {
            engine.download_files("test");
            ADD_FAILURE() << "no error";
        } catch (const qv::FileError& error) {
            EXPECT_NE(std::string(error.what()).find("large.bin"), std::string::npos) << error.what();
        }
        const auto rows = downloaded();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows.begin()->first, "small.bin");
        EXPECT_EQ(krt_test::read_text_file(in_downloads("small.bin")), planned[0].content);
        if (disk.mounted()) {
            EXPECT_FALSE(std::filesystem::exists(in_downloads("large.bin")));
        }
        engine.db.exec("DROP TABLE downloaded");
        engine.download_dirs.clear();
        std::filesystem::remove_all(in_downloads("large.bin"));
    }
}

} // namespace

TEST(ObjectUnpackerLimit, ContentBeyondTheExpectedSizeFailsAtOnceAndLeavesNoFile) {
    krt_test::TempDir dir;
    const auto path = dir / "object";
    const std::string chunk(4096, 'z');
    {
        qv::Updater::ObjectUnpacker unpacker(path, std::string(64, '0'), 10000);
        unpacker.write(chunk.data(), chunk.size());
        unpacker.write(chunk.data(), chunk.size());
        EXPECT_THROW(unpacker.write(chunk.data(), chunk.size()), std::runtime_error);
        EXPECT_EQ(unpacker.bytes_written(), 2 * chunk.size());
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}
