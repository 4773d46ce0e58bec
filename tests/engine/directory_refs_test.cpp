/*
 * Checks the DirectoryRefs map of per-directory counts. Adding a path counts every directory level
 * in it. Releasing a path decrements those levels, and a level leaves the map and is removed from
 * disk when its count reaches zero. Loading rebuilds the counts from the file names in a database
 * table.
 */
#include "engine_fixture.hpp"

namespace {

class DirectoryRefsTest : public krt_test::EngineTest {};

// Two adds of a/b/ give each level a count of 2, and the empty path adds nothing. The first
// release drops both counts to 1 without any RMDIR.
TEST_F(DirectoryRefsTest, CountsEveryLevelAndRemovesOnlyAtZero) {
    std::filesystem::create_directories(at("a/b"));
    engine.add_directory_refs(engine.installed_dirs, "a/b/");
    engine.add_directory_refs(engine.installed_dirs, "a/b/");
    engine.add_directory_refs(engine.installed_dirs, "");
    EXPECT_EQ(engine.installed_dirs, (qv::Updater::DirectoryRefs{{"a/", 2}, {"a/b/", 2}}));

    engine.release_directory_refs(engine.installed_dirs, "a/b/", engine.install_dir);
    EXPECT_EQ(engine.installed_dirs, (qv::Updater::DirectoryRefs{{"a/", 1}, {"a/b/", 1}}));
    EXPECT_TRUE(std::filesystem::is_directory(at("a/b")));
    EXPECT_FALSE(controller.logged("RMDIR"));

    // A file name is passed over like any untracked name.
    engine.release_directory_refs(engine.installed_dirs, "a/b/file.txt", engine.install_dir);
    // Both levels reach zero here, so both leave the map and both directories are removed and
    // logged.
    EXPECT_TRUE(engine.installed_dirs.empty());
    EXPECT_FALSE(std::filesystem::exists(at("a")));
    EXPECT_TRUE(controller.logged("INFO : RMDIR " + (dir.path() / "a/b/").string() + "\r\n"));
    EXPECT_TRUE(controller.logged("INFO : RMDIR " + (dir.path() / "a/").string() + "\r\n"));
}

// Levels that were never added are not in the map, so releasing them touches neither the map nor
// the disk.
TEST_F(DirectoryRefsTest, NeverAddedDirectoryIsNeverRemoved) {
    std::filesystem::create_directories(at("x/y"));
    engine.add_directory_refs(engine.installed_dirs, "other/");
    engine.release_directory_refs(engine.installed_dirs, "x/y/", engine.install_dir);
    EXPECT_TRUE(std::filesystem::is_directory(at("x/y")));
    EXPECT_EQ(engine.installed_dirs.size(), 1u);
    EXPECT_FALSE(controller.logged("RMDIR"));
}

// a/b/ holds a file the engine does not track, so its removal fails with an ERROR log. Its entry
// still leaves the map, and the walk continues to a/, which a/c also keeps non-empty.
TEST_F(DirectoryRefsTest, DirectoryHoldingOtherFilesStaysAndTheWalkGoesOn) {
    write("a/b/user_file.txt", "mine");
    std::filesystem::create_directories(at("a/c"));
    engine.add_directory_refs(engine.installed_dirs, "a/b/");
    engine.release_directory_refs(engine.installed_dirs, "a/b/", engine.install_dir);
    EXPECT_TRUE(engine.installed_dirs.empty());
    EXPECT_TRUE(std::filesystem::exists(at("a/b/user_file.txt")));
    EXPECT_TRUE(controller.logged("ERROR: RMDIR "));
    // "a/" was tried too, after the failure below it.
    EXPECT_TRUE(controller.logged("INFO : RMDIR " + (dir.path() / "a/").string() + "\r\n"));
}

// top.txt has no directory and adds nothing. bin/ gets 2, from a.exe and x86/b.dll. The stale/
// entry set beforehand is gone, so loading replaces the map instead of merging into it.
TEST_F(DirectoryRefsTest, LoadRebuildsFromATable) {
    engine.open_database();
    engine.db.exec("INSERT INTO installed(filename, filesize, filehash) VALUES ('top.txt', 1, 'h'), "
                   "('bin/a.exe', 1, 'h'), ('bin/x86/b.dll', 1, 'h'), ('data/c.pak', 1, 'h')");
    engine.installed_dirs["stale/"] = 5;
    engine.load_directory_refs(engine.installed_dirs, "installed");
    EXPECT_EQ(engine.installed_dirs,
              (qv::Updater::DirectoryRefs{{"bin/", 2}, {"bin/x86/", 1}, {"data/", 1}}));
}

} // namespace
