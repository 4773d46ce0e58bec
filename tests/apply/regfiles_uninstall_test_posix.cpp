// "regfiles" and "--apply uninstall" run by the built updater in a scratch
// installation; the install database is read with SQLite's own interface.

#include "planning/version_db_builder.hpp"
#include "platform/file_system.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sqlite3.h>

namespace {

using krt_test::VersionDbBuilder;

// The built updater; these tests run it as a separate process.
const std::string updater = KRT_UPDATER_EXE;

// A scratch installation: work is the updater's working directory, where it keeps its
// configuration, database, log and backups, and TMPDIR points at tmp.
struct Installation {
    krt_test::TempDir root;
    std::filesystem::path tmp = root.path() / "tmp";
    std::filesystem::path work = root.path() / "work";

    Installation() {
        std::filesystem::create_directories(tmp);
        std::filesystem::create_directories(work);
    }

    // Runs the updater once and returns its exit code. Standard error of every run goes to the
    // same stderr.txt under root, which the assertions print on failure.
    int run(std::vector<std::string> arguments) const {
        krt_test::ChildOptions options;
        options.arguments = std::move(arguments);
        options.working_directory = work;
        options.environment["TMPDIR"] = tmp.string() + "/";
        options.standard_error_file = root.path() / "stderr.txt";
        return krt_test::run_child(updater, options);
    }

    void write(const std::string& name, const std::string& content) const {
        std::filesystem::create_directories((work / name).parent_path());
        krt_test::write_text_file(work / name, content);
    }

    // The size-and-time query must succeed; the time it returns is what regfiles is expected to
    // have recorded for the same file.
    std::uint64_t file_time(const std::string& name) const {
        std::uint64_t time = 0;
        EXPECT_TRUE(qv::get_size_and_time(krt_test::native(work / name), nullptr, &time));
        return time;
    }

    // filename -> filetime (empty for NULL), straight from the file.
    std::map<std::string, std::optional<std::uint64_t>> installed() const {
        // Opens the install database read-only and collects every row of the installed table,
        // expecting each row to belong to module core. A NULL filetime becomes an empty optional,
        // so it can never equal a real time.
        std::map<std::string, std::optional<std::uint64_t>> rows;
        sqlite3* db = nullptr;
        const std::string path = (work / "autoupdate.dat").string();
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* query = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT filename, filetime, module FROM installed", -1,
                                     &query, nullptr),
                  SQLITE_OK);
        // Checking query ends the loop at once when preparation failed and left it null.
        while (query && sqlite3_step(query) == SQLITE_ROW) {
            const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
            EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(query, 2)), "core");
            if (sqlite3_column_type(query, 1) == SQLITE_NULL)
                rows[name] = std::nullopt;
            else
                rows[name] = static_cast<std::uint64_t>(sqlite3_column_int64(query, 1));
        }
        sqlite3_finalize(query);
        sqlite3_close(db);
        return rows;
    }
};

// The database lists three common files for core, one file per language and one file for module
// other. The four expected rows are core's three common files plus data/en.pak, matching the EN
// language passed to init.
TEST(RegfilesAndUninstall, RegistersFilesOnDiskWithTheirTimesAndUninstallsThem) {
    Installation installation;
    VersionDbBuilder version("3.1", "2024-05-01");
    version
        .part("core", "common",
              {{"bin/game", "game"}, {"data/a.pak", "a"}, {"data/short.pak", "listed size"}})
        .part("core", "lang_EN", {{"data/en.pak", "english"}})
        .part("core", "lang_DE", {{"data/de.pak", "german"}})
        .part("other", "common", {{"other.txt", "other"}});
    const auto zdb = installation.root.path() / "version_info.zdb";
    version.write(zdb);
    installation.write("bin/game", "game");
    installation.write("data/a.pak", "a");
    installation.write("data/short.pak", "other size");
    installation.write("data/en.pak", "english");

    // init runs first, with EN as its first argument; the later configuration checks look for the
    // version and module that regfiles adds.
    ASSERT_EQ(installation.run({"init", "EN", "x86_64"}), 0);
    ASSERT_EQ(installation.run({"regfiles", zdb.string(), "core"}), 0)
        << krt_test::read_text_file(installation.root.path() / "stderr.txt");

    auto rows = installation.installed();
    ASSERT_EQ(rows.size(), 4u);
    for (const char* name : {"bin/game", "data/a.pak", "data/en.pak"}) {
        ASSERT_TRUE(rows.at(name).has_value()) << name;
        EXPECT_EQ(*rows.at(name), installation.file_time(name)) << name;
    }
    // Present with another size: recorded without a time, to be reinstalled.
    EXPECT_FALSE(rows.at("data/short.pak").has_value());
    const std::string config = krt_test::read_text_file(installation.work / "autoupdate.cfg");
    EXPECT_NE(config.find("\"3.1\""), std::string::npos) << config;
    EXPECT_NE(config.find("\"core\""), std::string::npos) << config;

    installation.write("mine.txt", "the user's own file");
    // Uninstalling core must clear all four rows. data/short.pak differs from the listed file, so
    // it moves to _backup.000 instead of being deleted. bin disappears because it was emptied, the
    // unlisted mine.txt stays, and core leaves the configuration.
    ASSERT_EQ(installation.run({"--apply", "uninstall", "core"}), 0)
        << krt_test::read_text_file(installation.root.path() / "stderr.txt");

    EXPECT_TRUE(installation.installed().empty());
    for (const char* gone : {"bin", "data/a.pak", "data/en.pak"})
        EXPECT_FALSE(std::filesystem::exists(installation.work / gone)) << gone;
    // Changed by the user: kept in the backup, not deleted.
    EXPECT_EQ(krt_test::read_text_file(installation.work / "_backup.000/data/short.pak"),
              "other size");
    EXPECT_TRUE(std::filesystem::exists(installation.work / "mine.txt"));
    const std::string log = krt_test::read_text_file(installation.work / "autoupdate_log.txt");
    EXPECT_NE(log.find("INFO : Uninstalled 4 files\r\n"), std::string::npos) << log;
    EXPECT_EQ(krt_test::read_text_file(installation.work / "autoupdate.cfg").find("\"core\""),
              std::string::npos);
}

// regfiles needs both the database path and the module. With either one missing the run fails with
// code 1 and leaves work empty: no configuration, database or log is created.
TEST(RegfilesAndUninstall, RegfilesWithoutBothArgumentsTouchesNothing) {
    Installation installation;
    const auto zdb = installation.root.path() / "version_info.zdb";
    VersionDbBuilder("1.0", "t").part("core", "common", {{"a", "a"}}).write(zdb);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"regfiles"},
          std::vector<std::string>{"regfiles", zdb.string()}}) {
        SCOPED_TRACE(arguments.size());
        EXPECT_EQ(installation.run(arguments), 1);
        EXPECT_TRUE(std::filesystem::is_empty(installation.work));
    }
}

} // namespace
