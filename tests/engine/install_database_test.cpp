/*
 * Checks the engine's SQLite database in autoupdate.dat and the SQL functions it registers.
 * Opening creates the installed table and its two indexes. cleanup_database closes the database
 * and keeps permanent rows. delete_installed deletes, backs up or skips a file when its row goes.
 * valid_download answers a download's file time or zero. delete_download removes a downloaded file
 * and any directories this empties. The delete functions are reached through TEMP triggers the
 * tests create, so a plain DELETE calls them once for each row.
 */
#include "engine_fixture.hpp"

#include <cstdio>
#include <stdexcept>

namespace {

using krt_test::abc_hash;

class InstallDatabaseTest : public krt_test::EngineTest {
protected:
    // Binds the five placeholders in order, and a filetime of 0 is stored as NULL. step()
    // returning false means the INSERT finished without producing a row.
    void insert_installed(const std::string& name, std::int64_t size, const std::string& hash,
                          std::int64_t filetime) {
        qv::Statement insert(engine.db, "INSERT INTO installed(filename, filesize, filehash, filetime, "
                                        "module) VALUES(?, ?, ?, ?, 'core')");
        insert.bind(name);
        insert.bind(size);
        insert.bind(hash);
        if (filetime == 0)
            insert.bind(nullptr);
        else
            insert.bind(filetime);
        EXPECT_FALSE(insert.step());
    }

    // The trigger passes each deleted row's four columns to delete_installed. Being TEMP, it lasts
    // only as long as this connection.
    void create_installed_trigger() {
        engine.db.exec("CREATE TEMP TRIGGER installed_delete AFTER DELETE ON installed BEGIN SELECT "
                       "delete_installed(OLD.filename, OLD.filesize, OLD.filehash, OLD.filetime); END");
    }
};

TEST_F(InstallDatabaseTest, FreshDirectoryGetsAnEmptyInstalledTable) {
    engine.open_database();
    EXPECT_TRUE(std::filesystem::exists(at("autoupdate.dat")));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM installed"), 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                        "('installed_by_mod', 'installed_by_hash')"),
              2);
    insert_installed("bin/a.txt", 3, abc_hash, 0);
    engine.db.exec("CREATE TEMP TABLE scratch(x)");

    // cleanup_database closes db and reports the stage "Cleaning up..." through the controller.
    engine.cleanup_database();
    EXPECT_FALSE(engine.db.is_open());
    ASSERT_FALSE(controller.stages.empty());
    EXPECT_EQ(controller.stages.back(), "Cleaning up...");

    // Permanent rows survive, temporary tables do not; reopening is fine.
    engine.open_database();
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM installed"), 1);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'scratch'"), 0);
    qv::Statement check(engine.db, "PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    std::string verdict;
    check.read(verdict);
    EXPECT_EQ(verdict, "ok");
    check.finalize();
    // The database is open again at this point, and a second open throws logic_error, so
    // open_database needs a closed db.
    EXPECT_THROW(engine.open_database(), std::logic_error);
}

// 4096 repeated letters are not a database file, so opening throws SQLite3::Error instead of
// creating a fresh one.
TEST_F(InstallDatabaseTest, AFileThatIsNoDatabaseFailsToOpen) {
    krt_test::write_text_file(at("autoupdate.dat"), std::string(4096, 'j'));
    EXPECT_THROW(engine.open_database(), qv::SQLite3::Error);
}

// intact.txt matches its size and hash, so it is deleted and logged as DELETE. edited.txt differs,
// so it is moved to _backup.000 and logged as BACKUP. missing.txt has no file, so it gets no
// backup and no log line.
TEST_F(InstallDatabaseTest, DeleteInstalledDeletesIntactAndBacksUpEditedFiles) {
    engine.open_database();
    write("bin/intact.txt", "abc");
    write("bin/edited.txt", "abc, edited");
    insert_installed("bin/intact.txt", 3, abc_hash, 0);
    insert_installed("bin/edited.txt", 3, abc_hash, 0);
    insert_installed("bin/missing.txt", 3, abc_hash, 0);
    create_installed_trigger();

    engine.db.exec("DELETE FROM installed");

    EXPECT_EQ(query_int("SELECT COUNT(*) FROM installed"), 0);
    EXPECT_FALSE(std::filesystem::exists(at("bin/intact.txt")));
    EXPECT_FALSE(std::filesystem::exists(at("bin/edited.txt")));
    EXPECT_EQ(krt_test::read_text_file(at("_backup.000/bin/edited.txt")), "abc, edited");
    EXPECT_FALSE(std::filesystem::exists(at("_backup.000/bin/missing.txt")));
    EXPECT_TRUE(controller.logged("INFO : DELETE bin/intact.txt\r\n"));
    EXPECT_TRUE(controller.logged("INFO : BACKUP bin/edited.txt\r\n"));
    EXPECT_FALSE(controller.logged("missing.txt"));
}

// Called directly, delete_installed returns 0. It also releases the file's directory levels, so
// data/sub/ and data/ leave both the map and the disk.
TEST_F(InstallDatabaseTest, DeleteInstalledAnswersZeroAndReleasesCountedDirectories) {
    engine.open_database();
    write("data/sub/a.txt", "abc");
    engine.add_directory_refs(engine.installed_dirs, "data/sub/");
    EXPECT_EQ(query_int("SELECT delete_installed('data/sub/a.txt', 3, '" + abc_hash + "', NULL)"), 0);
    EXPECT_FALSE(std::filesystem::exists(at("data")));
    EXPECT_TRUE(engine.installed_dirs.empty());
}

// With the cancel flag set, the row is still deleted but the file stays, and the cancel is only
// logged.
TEST_F(InstallDatabaseTest, DeleteInstalledIgnoresCancellation) {
    engine.open_database();
    write("a.txt", "abc");
    insert_installed("a.txt", 3, abc_hash, 0);
    create_installed_trigger();
    controller.cancelled = true;

    engine.db.exec("DELETE FROM installed");

    EXPECT_EQ(query_int("SELECT COUNT(*) FROM installed"), 0);
    EXPECT_EQ(krt_test::read_text_file(at("a.txt")), "abc");
    EXPECT_TRUE(controller.logged("INFO : Cancel ignored\r\n"));
}

// Here the 1000 taken names are directories. The failed backup is logged as ERROR, the file stays,
// and the DELETE statement still succeeds.
TEST_F(InstallDatabaseTest, DeleteInstalledLogsAFailedBackupAndGoesOn) {
    engine.open_database();
    write("a.txt", "edited");
    // All backup names taken: the backup fails, the row goes all the same.
    for (int number = 0; number < 1000; ++number) {
        char name[32];
        std::snprintf(name, sizeof name, "_backup.%03d", number);
        std::filesystem::create_directory(at(name));
    }
    insert_installed("a.txt", 3, abc_hash, 0);
    create_installed_trigger();
    engine.db.exec("DELETE FROM installed");
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM installed"), 0);
    EXPECT_TRUE(controller.logged("ERROR: Can't create backup directory in 1000 attempts\r\n"));
    EXPECT_TRUE(std::filesystem::exists(at("a.txt")));
}

class ValidDownloadTest : public InstallDatabaseTest {
protected:
    // download_dir must be set before valid_download or delete_download runs, since file names in
    // the downloaded table are relative to it.
    void SetUp() override {
        engine.download_dir = qv::join_path(engine.install_dir, QV_T("_downloads"));
        engine.open_database();
        engine.db.exec("CREATE TABLE downloaded(filename TEXT PRIMARY KEY NOT NULL, filesize INTEGER "
                       "NOT NULL, filehash CHAR(96) NOT NULL, filetime INTEGER)");
    }

    void insert_downloaded(const std::string& name, std::int64_t size, std::int64_t filetime) {
        qv::Statement insert(engine.db, "INSERT INTO downloaded VALUES(?, ?, ?, ?)");
        insert.bind(name);
        insert.bind(size);
        insert.bind(abc_hash);
        insert.bind(filetime);
        EXPECT_FALSE(insert.step());
    }
};

// good.txt matches and gets its current file time. bad.txt has the right size but other content,
// and gone.txt does not exist, so both get 0.
TEST_F(ValidDownloadTest, AnswersTheFileTimeOrZero) {
    write("_downloads/good.txt", "abc");
    write("_downloads/bad.txt", "abd");
    insert_downloaded("good.txt", 3, 0);
    insert_downloaded("bad.txt", 3, 0);
    insert_downloaded("gone.txt", 3, 0);

    engine.db.exec("UPDATE downloaded SET filetime = valid_download(filename, filesize, filehash, "
                   "filetime)");

    EXPECT_EQ(query_int("SELECT filetime FROM downloaded WHERE filename = 'good.txt'"),
              static_cast<std::int64_t>(file_time("_downloads/good.txt")));
    EXPECT_EQ(query_int("SELECT filetime FROM downloaded WHERE filename = 'bad.txt'"), 0);
    EXPECT_EQ(query_int("SELECT filetime FROM downloaded WHERE filename = 'gone.txt'"), 0);
}

// valid_download turns the cancel into SQLITE_INTERRUPT, which fails the whole DELETE, so neither
// row is removed.
TEST_F(ValidDownloadTest, CancellationFailsTheStatementWithAnInterrupt) {
    write("_downloads/good.txt", "abc");
    insert_downloaded("good.txt", 3, 0);
    insert_downloaded("gone.txt", 3, 0);
    controller.cancelled = true;
    try {
        engine.db.exec("DELETE FROM downloaded WHERE valid_download(filename, filesize, filehash, "
                       "filetime) = 0");
        FAIL() << "the statement succeeded";
    } catch (const qv::SQLite3::Error& error) {
        EXPECT_EQ(error.code(), SQLITE_INTERRUPT);
        EXPECT_STREQ(error.what(), "interrupted");
    }
    controller.cancelled = false;
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM downloaded"), 2);
}

// x/y/a.txt adds counts for x/ and x/y/, and never_there.txt at the top adds none. Deleting both
// rows removes the file and the emptied x/y/ and x/ but keeps _downloads itself. The file that
// never existed causes no ERROR.
TEST_F(ValidDownloadTest, DeleteDownloadRemovesFileAndEmptiedDirectories) {
    write("_downloads/x/y/a.txt", "abc");
    insert_downloaded("x/y/a.txt", 3, 0);
    insert_downloaded("never_there.txt", 3, 0);
    engine.load_directory_refs(engine.download_dirs, "downloaded");
    EXPECT_EQ(engine.download_dirs.size(), 2u);
    engine.db.exec("CREATE TEMP TRIGGER downloaded_delete AFTER DELETE ON downloaded BEGIN SELECT "
                   "delete_download(OLD.filename); END");

    engine.db.exec("DELETE FROM downloaded");

    EXPECT_EQ(query_int("SELECT COUNT(*) FROM downloaded"), 0);
    EXPECT_FALSE(std::filesystem::exists(at("_downloads/x")));
    EXPECT_TRUE(std::filesystem::exists(at("_downloads")));
    EXPECT_TRUE(engine.download_dirs.empty());
    EXPECT_FALSE(controller.logged("ERROR"));
}

// The row is deleted even though its file is not, and the ERROR names the file relative to
// _downloads.
TEST_F(ValidDownloadTest, DeleteDownloadLogsWhatItCannotDelete) {
    // A non-empty directory where the file should be cannot be deleted.
    write("_downloads/blocked.txt/inner", "x");
    insert_downloaded("blocked.txt", 3, 0);
    engine.db.exec("CREATE TEMP TRIGGER downloaded_delete AFTER DELETE ON downloaded BEGIN SELECT "
                   "delete_download(OLD.filename); END");
    engine.db.exec("DELETE FROM downloaded");
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM downloaded"), 0);
    EXPECT_TRUE(controller.logged("ERROR: Can't delete downloaded file blocked.txt: "));
}

} // namespace
