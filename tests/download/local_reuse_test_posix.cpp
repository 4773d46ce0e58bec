// Files already on this computer are taken before anything is fetched:
// leftovers of an interrupted run, installed copies, files already in place
// and a second installation named as the local source.

#include "download/download_fixture.hpp"
#include "support/fault_server.hpp"

#include <gtest/gtest.h>

namespace {

using krt_test::DownloadTest;
using krt_test::FaultReply;
using krt_test::FaultServer;
using krt_test::http_reply;
using krt_test::PlannedFile;
using krt_test::RawRequest;
using krt_test::sha256_hex;

// The fixture server answers from the files list alone. A POST is treated as a bulk request, and a
// GET that names a planned file's hash returns that file's content. Anything else gets a 404.
class LocalReuseTest : public DownloadTest {
protected:
    // Serves every planned file one by one and in bulk, and counts.
    LocalReuseTest()
        : server([this](const RawRequest& request) {
              std::string body;
              // A bulk reply holds one record for each planned file whose hash appears in the
              // body, in list order. Ids that are not requested get no record.
              if (request.request_line().rfind("POST ", 0) == 0) {
                  for (const PlannedFile& file : files)
                      if (request.body.find(sha256_hex(file.content)) != std::string::npos)
                          body += krt_test::bulk_record(sha256_hex(file.content), file.content);
                  return FaultReply{http_reply(200, "OK", body)};
              }
              for (const PlannedFile& file : files)
                  if (request.request_line().find(sha256_hex(file.content)) != std::string::npos)
                      return FaultReply{http_reply(200, "OK", file.content)};
              return FaultReply{http_reply(404, "Not Found", "")};
          }) {
        // A single server root is used, so both the bulk POST and the per-file GETs reach the
        // handler above.
        engine.download_servers = {server.url("/")};
    }

    // Writes the file on disk and adds its row to installed. When with_time is false the row's
    // filetime is NULL, and InstalledDuplicatesAreLinked shows such a row is not used as a link
    // source.
    void record_installed(const std::string& name, const std::string& content, bool with_time) {
        write(name, content);
        qv::Statement insert(engine.db, "INSERT INTO installed(module, filename, filesize, filehash, filetime) "
                                        "VALUES('test', ?, ?, ?, ?)");
        insert.bind(name);
        insert.bind(static_cast<std::uint64_t>(content.size()));
        insert.bind(sha256_hex(content));
        if (with_time)
            insert.bind(file_time(name));
        else
            insert.bind(nullptr);
        insert.step();
    }

    // The ids that went over the network, one by one or in bulk.
    std::vector<std::string> fetched() const {
        std::vector<std::string> names;
        for (const RawRequest& request : server.requests())
            for (const PlannedFile& file : files)
                if ((request.request_line() + request.body).find(sha256_hex(file.content)) != std::string::npos)
                    names.push_back(file.name);
        std::sort(names.begin(), names.end());
        return names;
    }

    // The contents are 12, 20 and 29 bytes long, so copying a.bin and dir/sub/c.bin gives 12 + 29
    // = 41 bytes, the figure checked in LocalReuseTest.
    std::vector<PlannedFile> files = {{"a.bin", "content of a"},
                                      {"dir/b.bin", "content of b, longer"},
                                      {"dir/sub/c.bin", "content of c, the longest one"}};
    FaultServer server;
};

TEST_F(LocalReuseTest, LeftoverDownloadsAreKeptWhenCompleteAndFetchedWhenNot) {
    write("_downloads/a.bin", files[0].content);
    // Only the first 5 of b's 20 bytes are left, so this leftover does not match the plan and must
    // be fetched again. Both complete leftovers are kept.
    write("_downloads/dir/b.bin", files[1].content.substr(0, 5));
    write("_downloads/dir/sub/c.bin", files[2].content);
    plan(files);
    download();
    expect_downloads(files);
    EXPECT_EQ(fetched(), std::vector<std::string>{"dir/b.bin"});
}

// Needed content that an installed file (confirmed by its time) already
// holds becomes a hard link; an unconfirmed one is not trusted.
TEST_F(LocalReuseTest, InstalledDuplicatesAreLinked) {
    record_installed("old/a-copy.bin", files[0].content, true);
    // The same content with no recorded time is not linked, which is why dir/b.bin still appears
    // among the fetched files below.
    record_installed("old/b-copy.bin", files[1].content, false);
    plan(files);
    download();
    expect_downloads(files);
    EXPECT_TRUE(controller.logged("INFO : LINK_TO_DOWNLOADS: old/a-copy.bin"));
    EXPECT_TRUE(std::filesystem::equivalent(at("old/a-copy.bin"), in_downloads("a.bin")));
    EXPECT_EQ(fetched(), (std::vector<std::string>{"dir/b.bin", "dir/sub/c.bin"}));
}

// Files that already lie in place with the needed content are moved when
// installing or updating, and left alone when repairing.
TEST_F(LocalReuseTest, FilesInPlaceAreMovedUnlessRepairing) {
    for (const bool move_installed : {true, false}) {
        SCOPED_TRACE(move_installed ? "install" : "repair");
        // The download folder and the engine's list of download folders are reset, so the repair
        // pass does not see what the install pass left behind.
        std::filesystem::remove_all(at("_downloads"));
        engine.download_dirs.clear();
        write("a.bin", files[0].content);
        // A file in place with the wrong content must stay untouched in both modes while its
        // content is fetched.
        write("dir/b.bin", "other content");
        const std::size_t requests_before = server.requests().size();
        plan(files);
        download(move_installed);
        expect_downloads(files);
        EXPECT_EQ(std::filesystem::exists(at("a.bin")), !move_installed);
        EXPECT_EQ(controller.logged("INFO : MOVE_TO_DOWNLOADS: a.bin"), move_installed);
        EXPECT_EQ(krt_test::read_text_file(at("dir/b.bin")), "other content");
        // Each pass sends exactly one request, a bulk POST naming everything that is still
        // missing.
        EXPECT_EQ(server.requests().size() - requests_before, 1u);
        const auto sent = server.requests().back().body;
        // a.bin's id is sent only when repairing, because then the file in place is left where it
        // is and its content is fetched.
        EXPECT_EQ(sent.find(sha256_hex(files[0].content)) != std::string::npos, !move_installed);
        // The log is cleared so the repair pass cannot pass its logged() checks on lines from the
        // install pass.
        controller.lines.clear();
    }
}

// The local source file names another installation, whatever line end or
// byte-order mark it has; a file there with other content is fetched.
TEST_F(LocalReuseTest, LocalSourceIsCopiedFrom) {
    krt_test::TempDir other;
    krt_test::write_text_file(other.path() / "a.bin", files[0].content);
    std::filesystem::create_directories(other.path() / "dir/sub");
    // The other installation has a dir/b.bin of the same length but different case, so its hash
    // does not match and b must come from the server.
    krt_test::write_text_file(other.path() / "dir/b.bin", "content of b, LONGER");
    krt_test::write_text_file(other.path() / "dir/sub/c.bin", files[2].content);
    const std::string path = other.path().string();
    const struct {
        const char* name;
        std::string text;
        bool used;
    } cases[] = {
        {"byte-order mark and CRLF", "\xEF\xBB\xBF" + path + "\r\nsecond line\r\n", true},
        {"LF", path + "\n", true},
        {"no line end", path, true},
        {"trailing blank", path + " \r\n", false},
        {"no such directory", path + "/missing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(at("_downloads"));
        engine.download_dirs.clear();
        controller.lines.clear();
        write("krt_local_source.txt", c.text);
        const std::size_t requests_before = server.requests().size();
        plan(files);
        download();
        expect_downloads(files);
        EXPECT_EQ(controller.logged("INFO : LOCAL_COPY: a.bin"), c.used);
        EXPECT_EQ(controller.logged("INFO : LOCAL_COPY: dir/sub/c.bin"), c.used);
        EXPECT_FALSE(controller.logged("LOCAL_COPY: dir/b.bin"));
        EXPECT_EQ(controller.logged("ERROR: Invalid local source: "), !c.used);
        // Worked number: a.bin at 12 bytes plus dir/sub/c.bin at 29 bytes gives 41 bytes in 2
        // files.
        EXPECT_EQ(controller.logged("INFO : Copied 41 bytes in 2 files"), c.used);
        // The source keeps its files.
        EXPECT_TRUE(std::filesystem::exists(other.path() / "a.bin"));
        const std::string sent = server.requests().back().body;
        EXPECT_EQ(server.requests().size() - requests_before, 1u);
        EXPECT_NE(sent.find(sha256_hex(files[1].content)), std::string::npos);
        // a.bin's id is left out of the bulk body exactly when the local copy supplied it.
        EXPECT_EQ(sent.find(sha256_hex(files[0].content)) == std::string::npos, c.used);
    }
}

TEST_F(LocalReuseTest, NoLocalSourceFileLogsNothing) {
    plan(files);
    download();
    expect_downloads(files);
    // "ocal source" matches both capitalisations, so neither an error nor any other message about
    // a local source may appear.
    EXPECT_FALSE(controller.logged("ocal source"));
    EXPECT_FALSE(controller.logged("LOCAL_COPY"));
}

} // namespace
