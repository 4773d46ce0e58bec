// The whole road through the engine against krt_server serving a
// repository that the publishing tool built: catalogue, file database,
// planning, bulk and per-file download, installing.

#include "download/download_fixture.hpp"
#include "tools/krt_publish/publish.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using krt_test::pattern_bytes;
using krt_test::sha256_hex;

using Tree = std::map<std::string, std::string>;

// Begins with seven fixed header bytes followed by 3000 pattern bytes; the test expects this file
// to be installed with the owner execute bit set, unlike bin/readme.txt.
const std::string elf_program = std::string("\x7f" "ELF\x02\x01\x01", 7) + pattern_bytes(3000, 9);

class EndToEndTest : public ::testing::Test {
protected:
    EndToEndTest() : engine(controller) {
        fs::create_directories(repo);
        fs::create_directories(install);
        engine.install_dir = krt_test::native(install);
        engine.config.branch = "testing";
        engine.config.arch = "x86_64";
        engine.config.lang = "en";
    }

    // Publishes the tree as module "base" and starts the server on the
    // first call; the catalogue names the server's objects.
    void publish(const std::string& version, const Tree& files) {
        // The server starts on the first publish and keeps running for later ones, so the second
        // publish adds to the repository the same server is already serving.
        if (!server)
            server = std::make_unique<krt_test::ServerProcess>(repo);
        // Clearing the source tree first means a file dropped from the tree, such as
        // data/obsolete.txt in the second publish, is not published again from the earlier run.
        fs::remove_all(source);
        for (const auto& [name, content] : files) {
            // Every file goes under module "base" and its "common" folder, so the installed path
            // equals the tree key.
            const fs::path path = source / "base" / "common" / name;
            fs::create_directories(path.parent_path());
            krt_test::write_text_file(path, content);
        }
        qv::Publish::PublishOptions options;
        options.source = krt_test::native(source);
        options.repo = krt_test::native(repo);
        options.branch = "testing";
        options.version = version;
        options.launch = "bin/game.sh";
        // The third character of the version picks the last digit of the stamp: "1.0" gives '0'
        // and "1.1" gives '1', so the second publish is stamped later than the first.
        options.timestamp = "2026-01-0" + version.substr(2, 1) + "T00:00:00Z";
        options.download_urls = {server->url("/krt/objects/")};
        qv::Publish::publish(options);
    }

    // What a command does before planning: the catalogue, then the newest
    // version's file database, fetched and opened.
    void fetch_newest() {
        engine.update_servers = {server->url("/krt/versions/")};
        const qv::Updater::UpdateInfo& info = engine.fetch_update_info(krt_test::native(temp / "update_info.json"), "");
        ASSERT_FALSE(info.versions.empty());
        // The last entry of the catalogue is taken as the newest, so this depends on the catalogue
        // listing versions oldest first.
        const qv::Updater::VersionEntry& newest = info.versions.back();
        const fs::path database = temp / "version_info.zdb";
        // The version database is closed before its file is downloaded again, because the second
        // call writes to the same temp/version_info.zdb path.
        engine.close_version_db();
        ASSERT_TRUE(engine.download_object(newest.database_id, krt_test::native(database),
                                           static_cast<std::uint64_t>(newest.database_size)));
        engine.open_version_db(krt_test::native(database));
        if (!engine.db.is_open())
            engine.open_database();
    }

    // Checks both sides: every file on disk must hash to its content, and the installed table must
    // name exactly these files. A leftover row for a removed file therefore fails the comparison
    // too.
    void expect_installed(const Tree& files) {
        for (const auto& [name, content] : files) {
            const fs::path path = install / name;
            ASSERT_TRUE(fs::is_regular_file(path)) << name;
            // Comparing hashes rather than contents keeps a failure report short for the
            // 700000-byte file.
            EXPECT_EQ(sha256_hex(krt_test::read_text_file(path)), sha256_hex(content)) << name;
        }
        qv::Statement rows(engine.db, "SELECT filename, filehash FROM installed ORDER BY filename");
        Tree recorded;
        while (rows.step()) {
            std::string name;
            std::string hash;
            rows.read(name);
            rows.read(hash);
            recorded[name] = hash;
        }
        Tree expected;
        for (const auto& [name, content] : files)
            expected[name] = sha256_hex(content);
        EXPECT_EQ(recorded, expected);
    }

    static bool executable(const fs::path& path) {
        return (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
    }

    // The server log covers its whole lifetime, so the count is cumulative and callers take
    // differences. The method is matched with a space on each side so that it is not found inside
    // a path.
    std::size_t server_requests(const std::string& method) const {
        std::ifstream in(server->log_file());
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.find(" " + method + " ") != std::string::npos;
        return count;
    }

    // The declaration order matters: dir must come before the paths built from it, and controller
    // before engine, which receives it in the constructor.
    krt_test::TempDir dir;
    const fs::path repo = dir.path() / "repo";
    const fs::path source = dir.path() / "source";
    const fs::path install = dir.path() / "install";
    const fs::path temp = dir.path();
    krt_test::TestController controller;
    qv::Updater::Engine engine;
    std::unique_ptr<krt_test::ServerProcess> server;
};

TEST_F(EndToEndTest, InstallThenUpdateFromPublishedRepository) {
    // The same 4000 bytes are stored under two names, so one object id stands for two planned
    // files.
    const std::string shared = pattern_bytes(4000, 3);
    Tree first = {
        {"bin/game.sh", "#!/bin/sh\necho game\n"},
        {"bin/tool", elf_program},
        {"bin/readme.txt", "plain text, no program\n"},
        {"data/empty.bin", ""},
        {"data/looks_gzipped.bin", "\x1f\x8b" + pattern_bytes(2000, 4)},
        {"data/shared1.bin", shared},
        {"data/more/shared2.bin", shared},
        {"data/large.bin", pattern_bytes(700000, 5)},
        {"data/obsolete.txt", "goes away in 1.1"},
    };
    publish("1.0", first);
    fetch_newest();
    engine.install_module("base");
    expect_installed(first);
    EXPECT_TRUE(executable(install / "bin/game.sh"));
    EXPECT_TRUE(executable(install / "bin/tool"));
    EXPECT_FALSE(executable(install / "bin/readme.txt"));
    EXPECT_FALSE(executable(install / "data/shared1.bin"));
    EXPECT_EQ(engine.config.version, "1.0");
    // The large file went one by one, the others in bulk.
    EXPECT_GE(server_requests("POST"), 1u);
    EXPECT_TRUE(controller.logged("INFO : Using bulk download."));
    // The end of the command, as a new process would start the next one.
    engine.cleanup_database();
    engine.installed_dirs.clear();
    engine.download_dirs.clear();
    engine.backup_dir.clear();

    Tree second = first;
    second.erase("data/obsolete.txt");
    second["data/large.bin"] = pattern_bytes(700000, 6);
    second["bin/game.sh"] = "#!/bin/sh\necho game 1.1\n";
    second["data/new/added.txt"] = "new in 1.1";
    publish("1.1", second);
    fetch_newest();
    // The count is taken after fetch_newest, so the catalogue and file-database GETs of the second
    // round are excluded from the difference checked below.
    const std::size_t gets_before = server_requests("GET");
    engine.update_installation("", false);
    expect_installed(second);
    EXPECT_FALSE(fs::exists(install / "data/obsolete.txt"));
    EXPECT_TRUE(executable(install / "bin/game.sh"));
    EXPECT_EQ(engine.config.version, "1.1");
    // Only the changed large file came one by one (besides the catalogue and
    // the file database).
    EXPECT_EQ(server_requests("GET") - gets_before, 1u);
}

} // namespace
