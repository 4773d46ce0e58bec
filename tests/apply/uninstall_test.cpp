/*
 * Exercises uninstall_module through the planning fixture, which supplies the engine, a scratch
 * directory, a recording controller and helpers for files and SQL queries. The constructor writes
 * every file of modules a and b exactly as the version lists it, opens the version and registers
 * both modules. Each test therefore starts with six installed files whose contents match the
 * listing. The tests then edit or add files to check that edits are backed up, unlisted files are
 * kept and emptied directories are removed.
 */
#include "planning/plan_fixture.hpp"

namespace {

using krt_test::VersionDbBuilder;

class UninstallTest : public krt_test::PlanTest {
protected:
    UninstallTest() {
        VersionDbBuilder version("1.0", "t");
        version
            .part("a", "common",
                  {{"shared/a.txt", "a"},
                   {"onlya/x/y.txt", "y"},
                   {"onlya/edited.txt", "e"},
                   {"top_a.txt", "t"}})
            .part("b", "common", {{"shared/b.txt", "b"}, {"b/deep/z.txt", "z"}});
        for (const char* name : {"shared/a.txt", "onlya/x/y.txt", "onlya/edited.txt", "top_a.txt"})
            write(name, version.content("a", "common", name));
        for (const char* name : {"shared/b.txt", "b/deep/z.txt"})
            write(name, version.content("b", "common", name));
        open(version);
        engine.register_module("a");
        engine.register_module("b");
    }
};

// Four files count as uninstalled, including the edited one, which goes to _backup.000 instead of
// being deleted. onlya/x is logged as removed, while shared is not, because it still holds b's
// file. ghost has no rows but stays in the configuration until it is uninstalled itself.
TEST_F(UninstallTest, OneModuleKeepsSharedDirectoriesAndTheUsersChanges) {
    write("onlya/edited.txt", "the user's edit");
    engine.config.modules.push_back("ghost");

    engine.uninstall_module("a");

    EXPECT_FALSE(exists("shared/a.txt"));
    EXPECT_FALSE(exists("top_a.txt"));
    EXPECT_FALSE(exists("onlya/x"));
    EXPECT_EQ(read("shared/b.txt"), "b");
    EXPECT_EQ(read("_backup.000/onlya/edited.txt"), "the user's edit");
    // The backed-up file keeps its directory counted.
    EXPECT_TRUE(exists("onlya"));
    EXPECT_TRUE(controller.logged("INFO : Uninstalled 4 files\r\n"));
    EXPECT_TRUE(controller.logged("INFO : RMDIR " + (dir.path() / "onlya/x/").string() + "\r\n"));
    EXPECT_FALSE(controller.logged("RMDIR " + (dir.path() / "shared/").string()));
    EXPECT_EQ((names_in("installed")), (std::vector<std::string>{"b/deep/z.txt", "shared/b.txt"}));
    EXPECT_EQ((engine.config.modules), (std::vector<std::string>{"b", "ghost"}));

    // A module without rows is only taken out of the configuration.
    engine.uninstall_module("ghost");
    EXPECT_TRUE(controller.logged("INFO : Uninstalled 0 files\r\n"));
    EXPECT_EQ(engine.config.modules, std::vector<std::string>{"b"});
    // The temporary table used during a removal must not outlive the call.
    EXPECT_EQ(query_int("SELECT COUNT() FROM sqlite_temp_master WHERE name = 'installed_delete'"),
              0);
}

// "*" clears all six rows and both modules. b/mine.txt is not listed, so it stays while b/deep
// goes. The edited file is again backed up, and at least one directory removal is logged as an
// error.
TEST_F(UninstallTest, StarRemovesEverythingAndTheDirectoriesItEmptied) {
    write("onlya/edited.txt", "the user's edit");
    write("b/mine.txt", "the user's own file");

    engine.uninstall_module("*");

    EXPECT_TRUE(names_in("installed").empty());
    EXPECT_TRUE(engine.config.modules.empty());
    EXPECT_TRUE(controller.logged("INFO : Uninstalled 6 files\r\n"));
    for (const char* gone : {"shared", "top_a.txt", "onlya/x", "b/deep"})
        EXPECT_FALSE(exists(gone)) << gone;
    EXPECT_EQ(read("_backup.000/onlya/edited.txt"), "the user's edit");
    EXPECT_EQ(read("b/mine.txt"), "the user's own file");
    EXPECT_TRUE(controller.logged("ERROR: RMDIR "));
}

} // namespace
