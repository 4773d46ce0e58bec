/*
 * Drives the update engine end to end on a scratch installation. Each test builds version
 * databases with VersionDbBuilder and installs one version through the fixture's open, stage_part
 * and finish_command steps. It then stages only the parts the next version must download and calls
 * update_installation or sync_modules. Results are read back from disk, from the controller's
 * logged lines and errors, from engine.config and from the installed table. open must precede
 * stage_part, and controller.lines is cleared just before the call under test so that output from
 * the earlier install cannot satisfy the log checks.
 */
#include "planning/plan_fixture.hpp"

#include <stdexcept>

namespace {

using krt_test::VersionDbBuilder;

// Adds a one-command install helper and absolute scratch paths to the shared plan fixture.
class UpdateTest : public krt_test::PlanTest {
protected:
    // Installs every module of the version in one command.
    void install(const VersionDbBuilder& version,
                 const std::map<std::string, std::vector<std::string>>& modules) {
        // open comes first so the staged parts belong to this version; finish_command runs once,
        // after every module is staged and installed.
        open(version);
        for (const auto& [id, names] : modules) {
            stage_part(version, id, "common", names);
            engine.install_module(id);
        }
        finish_command();
    }

    // Builds the absolute path exactly as an RMDIR log line would carry it, trailing slash
    // included.
    std::string path_of(const std::string& name) const { return (dir.path() / name).string(); }
};

TEST_F(UpdateTest, UpdateRemovesObsoleteFilesAndInstallsChangedOnes) {
    VersionDbBuilder v1("1.0", "2024-01-01");
    v1.part("core", "common",
            {{"bin/game", "game v1"},
             {"keep.txt", "keep"},
             {"lonely/only.txt", "only v1"},
             {"old/intact.txt", "old intact"},
             {"old/edited.txt", "old edited"},
             {"mixed/obsolete.txt", "obsolete"}})
        .part("extra", "common", {{"extra/e.txt", "extra"}});
    // extra is installed as its own module so that the next version can drop it whole.
    install(v1, {{"core",
                  {"bin/game", "keep.txt", "lonely/only.txt", "old/intact.txt", "old/edited.txt",
                   "mixed/obsolete.txt"}},
                 {"extra", {"extra/e.txt"}}});

    // The user edits one file and keeps a file of their own next to another.
    write("old/edited.txt", "the user's edit");
    // mine.txt is not in the installed table, so the directory mixed must survive when its
    // obsolete file is removed.
    write("mixed/mine.txt", "the user's own file");

    // The new version drops the module extra altogether.
    VersionDbBuilder v2("2.0", "2024-02-01");
    v2.part("core", "common",
            {{"bin/game", "game v2"},
             {"keep.txt", "keep"},
             {"lonely/only.txt", "only v2"},
             {"new/n.txt", "new"}});
    open(v2);
    stage_part(v2, "core", "common", {"bin/game", "lonely/only.txt", "new/n.txt"});
    controller.lines.clear();
    // Snapshot of the hash counter, compared at the end to show that recorded file times spared
    // every read.
    const std::uint64_t hashed = engine.hashed_files;

    // false selects an update; the repair test passes true and logs "Downloading repair" instead.
    engine.update_installation("beta", false);

    EXPECT_EQ(read("bin/game"), "game v2");
    EXPECT_EQ(read("lonely/only.txt"), "only v2");
    EXPECT_EQ(read("new/n.txt"), "new");
    EXPECT_EQ(read("keep.txt"), "keep");
    EXPECT_FALSE(controller.logged("INSTALL keep.txt"));

    // Intact obsolete files are deleted, the edited one is kept in the
    // backup under its relative name.
    EXPECT_FALSE(exists("old/intact.txt"));
    EXPECT_FALSE(exists("mixed/obsolete.txt"));
    EXPECT_FALSE(exists("extra/e.txt"));
    // The edited obsolete file lands in the first backup folder, _backup.000, keeping its relative
    // path.
    EXPECT_EQ(read("_backup.000/old/edited.txt"), "the user's edit");

    // Emptied directories go; one that still holds the user's file stays,
    // and so does one whose only file was replaced.
    EXPECT_FALSE(exists("old"));
    EXPECT_FALSE(exists("extra"));
    EXPECT_EQ(read("mixed/mine.txt"), "the user's own file");
    // Removing mixed fails because mine.txt is still there; that failure is logged as an error and
    // the update goes on.
    EXPECT_TRUE(controller.logged("ERROR: RMDIR "));
    // lonely still holds the replaced only.txt, so no removal of it is even tried.
    EXPECT_FALSE(controller.logged("RMDIR " + path_of("lonely/")));

    const auto rows = installed_rows();
    EXPECT_EQ((names_in("installed")),
              (std::vector<std::string>{"bin/game", "keep.txt", "lonely/only.txt", "new/n.txt"}));
    for (const auto& [name, row] : rows) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(row.filetime.has_value());
        // Every remaining row records the time the file now has on disk, so a later run can trust
        // it without hashing.
        EXPECT_EQ(*row.filetime, file_time(name));
    }

    // Recorded times vouched for every file: nothing was read.
    EXPECT_EQ(engine.hashed_files, hashed);
    EXPECT_TRUE(controller.logged("INFO : 1 files are changed or missing.\r\n"));
    EXPECT_TRUE(controller.logged("STATUS: Downloading update...\r\n"));
    EXPECT_EQ(engine.config.version, "2.0");
    EXPECT_EQ(engine.config.timestamp, "2024-02-01");
    EXPECT_EQ(engine.config.branch, "beta");
    // The planning tables live in the temporary schema and must all be dropped once the update
    // ends.
    EXPECT_EQ(query_int("SELECT COUNT() FROM sqlite_temp_master WHERE name IN ('target_files', "
                        "'to_install', 'to_remove', 'to_check', 'target_by_hash')"),
              0);
    // The helper indexes on the installed table are dropped too, leaving only the table itself.
    EXPECT_EQ(query_int("SELECT COUNT() FROM sqlite_master WHERE name IN ('installed_by_mod', "
                        "'installed_by_hash')"),
              0);
}

TEST_F(UpdateTest, RepairSyncsModulesAndReinstallsADamagedFileWithoutRemovingIt) {
    VersionDbBuilder version("1.0", "t");
    version.part("a", "common", {{"a/1.txt", "a one"}, {"a/2.txt", "a two"}})
        .part("b", "common", {{"b/1.txt", "b one"}})
        .part("c", "common", {{"c/1.txt", "c one"}});
    // c is offered but never installed, so repair must not pull it in.
    install(version, {{"a", {"a/1.txt", "a/2.txt"}}, {"b", {"b/1.txt"}}});

    // The configuration forgot b and names c, of which nothing is installed.
    engine.config.modules = {"c", "a"};
    write("a/2.txt", "a TWO");
    // Writing and touching moves the file time away from the recorded one, forcing a hash that
    // exposes the damage.
    touch("a/2.txt");
    open(version);
    stage_part(version, "a", "common", {"a/2.txt"});
    // Debug output is on so that a DELETE line for a/2.txt would be visible if the file were
    // planned for removal.
    controller.debug_enabled = true;
    controller.lines.clear();

    // Empty branch, true for repair.
    engine.update_installation("", true);

    EXPECT_EQ((engine.config.modules), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(exists("c"));
    EXPECT_EQ(read("a/2.txt"), "a two");
    EXPECT_EQ(read("_backup.000/a/2.txt"), "a TWO");
    EXPECT_EQ(read("b/1.txt"), "b one");
    // Its hash stays, so it is reinstalled but never planned for removal.
    EXPECT_TRUE(controller.logged("INFO : 1 files are changed or missing.\r\n"));
    EXPECT_FALSE(controller.logged("DEBUG: DELETE a/2.txt"));
    EXPECT_TRUE(controller.logged("INFO : INSTALL a/2.txt\r\n"));
    EXPECT_TRUE(controller.logged("STATUS: Downloading repair...\r\n"));
    EXPECT_TRUE(controller.logged("INFO : Installed 1 files.\r\n"));
    EXPECT_EQ(installed_rows().at("a/2.txt").filetime, file_time("a/2.txt"));
}

// sync_modules fills arch and lang only when they are empty: first with defaults, then lang from
// Config/lang.cfg with its line ending stripped, while a set arch stays untouched.
TEST_F(UpdateTest, SyncModulesFillsArchAndLangOnlyWhenEmpty) {
    engine.open_database();
    engine.config.arch.clear();
    engine.config.lang.clear();
    engine.sync_modules();
    EXPECT_EQ(engine.config.arch, "x86_64");
    EXPECT_EQ(engine.config.lang, "EN");

    write("Config/lang.cfg", "DE\r\n");
    engine.config.lang.clear();
    engine.config.arch = "x86";
    engine.sync_modules();
    EXPECT_EQ(engine.config.lang, "DE");
    EXPECT_EQ(engine.config.arch, "x86");
}

// An empty version string in the database is rejected with a logic_error before anything is
// planned.
TEST_F(UpdateTest, AnEmptyVersionDatabaseIsNoUpdate) {
    VersionDbBuilder version("", "t");
    open(version);
    try {
        engine.update_installation("", false);
        FAIL() << "updated to an empty version";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Empty update specified");
    }
}

} // namespace
