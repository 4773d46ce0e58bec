/*
 * Tests how the engine keeps its "_downloads" folder and the table downloaded before a download
 * pass. Rows the plan does not need, or whose files no longer pass, are dropped along with their
 * files. A folder deleted by the user comes back with an empty table, and download_path and
 * record_download count and release directories. The first two tests open a one-module version
 * database, stage downloads and call install_module, which fails because no server delivers; they
 * then inspect what the pass left behind.
 */
#include "planning/plan_fixture.hpp"

#include <stdexcept>

namespace {

using krt_test::ListedFile;
using krt_test::VersionDbBuilder;

class DownloadFolderTest : public krt_test::PlanTest {
protected:
    VersionDbBuilder version() {
        VersionDbBuilder version("1.0", "t");
        version.part("core", "common",
                     {{"a.txt", "a content"},
                      {"b.txt", "b content"},
                      {"c.txt", "c content"},
                      {"sub/d.txt", "d"}});
        return version;
    }

    // Returns the message of a std::runtime_error thrown by install_module, or "no error"; other
    // exception types pass through to the test.
    std::string failure_of_install() {
        try {
            engine.install_module("core");
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "no error";
    }

    // A name below the download folder as full paths are built: the
    // platform's separator after the folder, the name's own "/" inside it.
    std::string in_downloads(const std::string& name) const {
        return qv::to_utf8(qv::join_path(krt_test::native(at("_downloads")), qv::from_utf8(name)));
    }
};

// a.txt passes; b.txt changes size after recording, c.txt holds content other than the plan's, and
// old/gone.txt is not in the plan. The 19 bytes to download are b and c at 9 bytes each plus
// sub/d.txt at 1.
TEST_F(DownloadFolderTest, KeepsOnlyDownloadsThatThePlanNeedsAndThatStillPass) {
    open(version());
    stage_downloads({{"a.txt", "a content"},
                     {"b.txt", "b content"},
                     {"c.txt", "an older c"},
                     {"old/gone.txt", "not in the plan"}});
    // Changed after it was recorded: another size.
    write("_downloads/b.txt", "b content, changed");
    // An unchanged hashed_files afterwards shows the pass hashed no file.
    const std::uint64_t hashed = engine.hashed_files;

    // No download server delivers: the second missing file ends the pass.
    EXPECT_EQ(failure_of_install(), "The servers are too busy at the moment. Please, try again later.");

    EXPECT_EQ(names_in("downloaded"), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(read("_downloads/a.txt"), "a content");
    EXPECT_FALSE(exists("_downloads/b.txt"));
    EXPECT_FALSE(exists("_downloads/c.txt"));
    EXPECT_FALSE(exists("_downloads/old"));
    EXPECT_TRUE(
        controller.logged("INFO : RMDIR " + in_downloads("old/") + "\r\n"));
    // The valid row was trusted by its time, the others failed on size or
    // name and hash.
    EXPECT_EQ(engine.hashed_files, hashed);
    EXPECT_TRUE(controller.logged("INFO : To download: 19 bytes in 3 files\r\n"));
}

TEST_F(DownloadFolderTest, AFolderDeletedByTheUserStartsAnEmptyTable) {
    open(version());
    stage_downloads({{"a.txt", "a content"}, {"sub/d.txt", "d"}});
    std::filesystem::remove_all(at("_downloads"));

    EXPECT_EQ(failure_of_install(), "The servers are too busy at the moment. Please, try again later.");
    EXPECT_TRUE(std::filesystem::is_directory(at("_downloads")));
    EXPECT_TRUE(names_in("downloaded").empty());
}

TEST_F(DownloadFolderTest, PathsCountTheirDirectoriesAndRecordingAMissingFileReleasesThem) {
    engine.open_database();
    engine.open_download_folder();
    // Besides building the path, download_path creates x/y on disk and counts one use under the
    // top directory's key "x/".
    const qv::NativeString path = engine.download_path("x/y/z.bin");
    EXPECT_EQ(qv::to_utf8(path), in_downloads("x/y/z.bin"));
    EXPECT_TRUE(std::filesystem::is_directory(at("_downloads/x/y")));
    EXPECT_EQ(engine.download_dirs.at("x/"), 1);

    qv::Statement insert(engine.db, qv::Updater::insert_downloaded_sql);
    engine.record_download(insert, "x/y/z.bin", krt_test::abc_hash);
    EXPECT_TRUE(names_in("downloaded").empty());
    EXPECT_FALSE(exists("_downloads/x"));
    EXPECT_TRUE(engine.download_dirs.empty());

    write("_downloads/top.bin", "abc");
    engine.record_download(insert, "top.bin", krt_test::abc_hash);
    EXPECT_EQ(
        query_int("SELECT filetime FROM downloaded WHERE filename = 'top.bin' AND filesize = 3"),
        static_cast<std::int64_t>(file_time("_downloads/top.bin")));
}

} // namespace
