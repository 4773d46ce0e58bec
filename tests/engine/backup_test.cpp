/*
 * Checks the engine's backups of installed files. Each backup goes into a numbered _backup
 * directory that is free. A name already backed up moves backup_dir on to the next number. A file
 * standing where a directory is needed is backed up first.
 */
#include "engine_fixture.hpp"

#include <cstdio>

namespace {

class BackupTest : public krt_test::EngineTest {};

// _backup.000 already exists, so the first backup takes _backup.001. bin/a.txt is already in 001,
// so its second copy moves backup_dir on to 002, and b.txt then follows into 002 instead of going
// back to 001.
TEST_F(BackupTest, SameNameTwiceGoesToTheNextFreeDirectory) {
    std::filesystem::create_directory(at("_backup.000"));
    write("bin/a.txt", "first");
    engine.backup_file("bin/a.txt");
    EXPECT_EQ(engine.backup_dir, krt_test::native(at("_backup.001")));
    write("bin/a.txt", "second");
    write("b.txt", "other");
    engine.backup_file("bin/a.txt");
    engine.backup_file("b.txt");

    EXPECT_EQ(krt_test::read_text_file(at("_backup.001/bin/a.txt")), "first");
    EXPECT_EQ(krt_test::read_text_file(at("_backup.002/bin/a.txt")), "second");
    EXPECT_EQ(krt_test::read_text_file(at("_backup.002/b.txt")), "other");
    EXPECT_FALSE(std::filesystem::exists(at("bin/a.txt")));
    EXPECT_TRUE(controller.logged("INFO : BACKUP bin/a.txt\r\n"));
}

// All names from _backup.000 to _backup.999 are plain files. After 1000 tries the backup throws,
// and the source file stays in place.
TEST_F(BackupTest, ThousandTakenNamesFail) {
    for (int number = 0; number < 1000; ++number) {
        char name[32];
        std::snprintf(name, sizeof name, "_backup.%03d", number);
        krt_test::write_text_file(at(name), "taken by a file");
    }
    write("a.txt", "x");
    try {
        engine.backup_file("a.txt");
        FAIL() << "backup succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Can't create backup directory in 1000 attempts");
    }
    EXPECT_TRUE(std::filesystem::exists(at("a.txt")));
}

// The file Config is moved into _backup.000 so Config/ can be made. Each new level is logged as
// MKDIR with its full path and trailing slash.
TEST_F(BackupTest, MakeParentDirectoriesBacksUpABlockingFile) {
    write("Config", "a file where a directory belongs");
    engine.make_parent_directories(engine.install_dir, "Config/sub/", true);
    EXPECT_TRUE(std::filesystem::is_directory(at("Config/sub")));
    EXPECT_EQ(krt_test::read_text_file(at("_backup.000/Config")), "a file where a directory belongs");
    EXPECT_TRUE(controller.logged("INFO : MKDIR " + (dir.path() / "Config/").string() + "\r\n"));
    EXPECT_TRUE(controller.logged("INFO : MKDIR " + (dir.path() / "Config/sub/").string() + "\r\n"));

    // Existing levels and the empty name do nothing.
    controller.lines.clear();
    engine.make_parent_directories(engine.install_dir, "Config/sub/", true);
    engine.make_parent_directories(engine.install_dir, "", true);
    EXPECT_FALSE(controller.logged("MKDIR"));
}

} // namespace
