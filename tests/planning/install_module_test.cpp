/*
 * Tests install_module end to end over the plan fixture. It covers choosing a module's parts by
 * the configured architecture and language, and finishing with installed rows, log lines and
 * configuration. It also covers repeating an install without work, replacing and backing up files,
 * stopping part-way through a failed move, and uninstalling other members of an exclusive group.
 * Each test builds a version database, opens it and stages the downloads a finished download pass
 * would leave. It then checks the files on disk, the tables installed and downloaded, the
 * controller's log and engine.config.
 */
#include "planning/plan_fixture.hpp"

#include <stdexcept>

namespace {

using krt_test::ListedFile;
using krt_test::sha256_of;
using krt_test::VersionDbBuilder;

class InstallModuleTest : public krt_test::PlanTest {
protected:
    // data/text.dat appears in common and in both language parts, so the test can see which copy
    // wins; with the fixture's x86_64 and EN settings, the x86 and DE parts must stay out.
    VersionDbBuilder core_version() {
        VersionDbBuilder version("1.0", "2024-01-01");
        version
            .part("core", "common",
                  {{"bin/game", "game v1"},
                   {"data/text.dat", "common text"},
                   {"readme.txt", "read me"}})
            .part("core", "arch_x86_64", {{"bin/x64/lib.so", "64-bit library"}})
            .part("core", "arch_x86", {{"bin/x86/lib.so", "32-bit library"}})
            .part("core", "lang_EN", {{"data/text.dat", "english text, longer"}})
            .part("core", "lang_DE", {{"data/text.dat", "deutscher Text"}});
        return version;
    }
};

TEST_F(InstallModuleTest, InstallsTheConfiguredPartsWithLangWinningOverCommon) {
    const VersionDbBuilder version = core_version();
    open(version);
    // Only the four files of the chosen parts are staged, text.dat with its EN content; nothing
    // else is on hand for the install to use.
    stage_downloads({{"bin/game", "game v1"},
                     {"data/text.dat", "english text, longer"},
                     {"readme.txt", "read me"},
                     {"bin/x64/lib.so", "64-bit library"}});

    engine.install_module("core");

    EXPECT_EQ(read("bin/game"), "game v1");
    EXPECT_EQ(read("data/text.dat"), "english text, longer");
    EXPECT_EQ(read("bin/x64/lib.so"), "64-bit library");
    EXPECT_FALSE(exists("bin/x86"));

    const auto rows = installed_rows();
    // Four rows: bin/game, data/text.dat, readme.txt and bin/x64/lib.so.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows.at("data/text.dat").hash, sha256_of("english text, longer"));
    for (const auto& [name, row] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(row.module, "core");
        // Each row's recorded time must equal the installed file's last-write time.
        ASSERT_TRUE(row.filetime.has_value());
        EXPECT_EQ(*row.filetime, file_time(name));
    }

    // The downloads have moved out, their rows and directories with them.
    EXPECT_TRUE(names_in("downloaded").empty());
    EXPECT_FALSE(exists("_downloads/bin"));
    EXPECT_FALSE(exists("_downloads/data"));
    // The plan's temporary tables must be gone once the install ends.
    EXPECT_EQ(query_int("SELECT COUNT() FROM sqlite_temp_master WHERE name IN ('target_files', "
                        "'to_install', 'to_download')"),
              0);
    EXPECT_TRUE(controller.logged("INFO : Installed 4 files.\r\n"));
    EXPECT_TRUE(controller.logged("INFO : INSTALL bin/x64/lib.so\r\n"));

    // A new installation takes the version of the database.
    EXPECT_EQ(engine.config.version, "1.0");
    EXPECT_EQ(engine.config.timestamp, "2024-01-01");
    EXPECT_EQ(engine.config.launch, "bin/game");
    EXPECT_EQ(engine.config.modules, std::vector<std::string>{"core"});
}

TEST_F(InstallModuleTest, InstallingAnInstalledModuleAgainChangesNothing) {
    const VersionDbBuilder version = core_version();
    open(version);
    // stage_part takes contents from the same builder, so each staged hash matches what the
    // version database lists.
    stage_part(version, "core", "common", {"bin/game", "readme.txt"});
    stage_part(version, "core", "lang_EN", {"data/text.dat"});
    stage_part(version, "core", "arch_x86_64", {"bin/x64/lib.so"});
    engine.install_module("core");
    const auto before = installed_rows();

    // Clearing the log and noting hashed_files lets the checks below see only the second install:
    // nothing downloaded or installed, nothing deleted or backed up, and no installed file hashed
    // again.
    controller.lines.clear();
    const std::uint64_t hashed = engine.hashed_files;
    engine.install_module("core");

    EXPECT_EQ(installed_rows().size(), before.size());
    EXPECT_TRUE(controller.logged("INFO : To download: 0 bytes in 0 files\r\n"));
    EXPECT_TRUE(controller.logged("INFO : Installed 0 files.\r\n"));
    EXPECT_FALSE(controller.logged("DELETE"));
    EXPECT_FALSE(controller.logged("BACKUP"));
    EXPECT_EQ(engine.hashed_files, hashed);
}

TEST_F(InstallModuleTest, MissingDownloadsFailBeforeAnythingIsInstalled) {
    const VersionDbBuilder version = core_version();
    open(version);
    // Only bin/game is staged; the other three chosen files are missing, so the pass must fail
    // before any file moves.
    stage_part(version, "core", "common", {"bin/game"});

    try {
        engine.install_module("core");
        FAIL() << "installed without downloads";
    } catch (const std::runtime_error& error) {
        // No download server delivers: the second missing file ends the pass.
        EXPECT_STREQ(error.what(), "The servers are too busy at the moment. Please, try again later.");
    }
    EXPECT_TRUE(installed_rows().empty());
    EXPECT_FALSE(exists("bin/game"));
    // The verified download stays for the next attempt.
    EXPECT_EQ(names_in("downloaded"), std::vector<std::string>{"bin/game"});
    EXPECT_TRUE(controller.logged("STATUS: Downloading core...\r\n"));
    EXPECT_TRUE(controller.logged("INFO : To download: "));
}

TEST_F(InstallModuleTest, ReplacedFilesAreDeletedWhenIntactAndBackedUpWhenEdited) {
    // Two modules installed in one process name the same files; the second
    // takes them over. Untracked files stand in the way of both, and the
    // user edits one installed file in between.
    VersionDbBuilder version("1.0", "t");
    version.part("base", "common", {{"shared.txt", "base shared"}, {"notes.txt", "base notes"}})
        .part(
            "mod", "common",
            {{"shared.txt", "mod shared"}, {"notes.txt", "mod notes"}, {"extra.txt", "mod extra"}});
    open(version);
    stage_part(version, "base", "common", {"shared.txt", "notes.txt"});
    // An untracked notes.txt stands where base installs, so it goes to _backup.000; shared.txt has
    // no such obstacle.
    write("notes.txt", "untracked notes");
    engine.install_module("base");
    EXPECT_EQ(read("notes.txt"), "base notes");
    EXPECT_EQ(read("_backup.000/notes.txt"), "untracked notes");

    // Between the installs, the user edits notes.txt and drops an untracked extra.txt where mod
    // will put its own.
    write("notes.txt", "edited by the user");
    write("extra.txt", "untracked extra");
    stage_part(version, "mod", "common", {"shared.txt", "notes.txt", "extra.txt"});
    engine.install_module("mod");

    EXPECT_EQ(read("shared.txt"), "mod shared");
    EXPECT_EQ(read("notes.txt"), "mod notes");
    EXPECT_EQ(read("extra.txt"), "mod extra");
    // The second backup of notes.txt collides in 000 and moves this run's
    // backups on to 001.
    EXPECT_EQ(read("_backup.000/notes.txt"), "untracked notes");
    EXPECT_EQ(read("_backup.001/notes.txt"), "edited by the user");
    EXPECT_EQ(read("_backup.001/extra.txt"), "untracked extra");
    // shared.txt was installed by base and left untouched, so mod deletes it instead of backing it
    // up.
    EXPECT_FALSE(exists("_backup.000/shared.txt"));
    EXPECT_FALSE(exists("_backup.001/shared.txt"));
    EXPECT_TRUE(controller.logged("INFO : DELETE shared.txt\r\n"));

    const auto rows = installed_rows();
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& [name, row] : rows)
        EXPECT_EQ(row.module, "mod") << name;
    // The configured module list keeps base, with mod appended after it.
    EXPECT_EQ((engine.config.modules), (std::vector<std::string>{"base", "mod"}));
}

TEST_F(InstallModuleTest, AFailedMoveLeavesExactlyTheMovedFilesRecorded) {
    VersionDbBuilder version("1.0", "t");
    version.part("core", "common", {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}});
    open(version);
    stage_part(version, "core", "common", {"a.txt", "b.txt", "c.txt"});
    // Something of the user's stands where b.txt goes, and no backup
    // directory can be made for it.
    write("b.txt", "the user's");
    // Plain files named _backup.000 to _backup.999 take every name a backup directory could get,
    // so backing up the user's b.txt must fail.
    for (int number = 0; number < 1000; ++number) {
        char name[32];
        std::snprintf(name, sizeof name, "_backup.%03d", number);
        write(name, "taken");
    }

    try {
        engine.install_module("core");
        FAIL() << "install succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Can't create backup directory in 1000 attempts");
    }

    // a.txt moved before the failure and is recorded as installed; b.txt and c.txt stay in
    // _downloads and in downloaded for a later attempt, and the user's b.txt is untouched.
    EXPECT_EQ(names_in("installed"), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(read("a.txt"), "a");
    EXPECT_EQ((names_in("downloaded")), (std::vector<std::string>{"b.txt", "c.txt"}));
    EXPECT_EQ(read("b.txt"), "the user's");
    EXPECT_EQ(read("_downloads/b.txt"), "b");
    EXPECT_FALSE(exists("c.txt"));
}

TEST_F(InstallModuleTest, ExclusiveGroupMembersGoInTheGroupsOrderAfterTheNewFiles) {
    // The installed modules came from a database without groups; the same
    // version now declares them exclusive.
    VersionDbBuilder version("1.0", "t");
    version
        .part("voice_en", "common",
              {{"voice/en.pak", "english"}, {"voice/common.pak", "en common"}})
        .part("voice_de", "common", {{"voice/de.pak", "german"}})
        .part("voice_fr", "common", {{"voice/fr.pak", "french"}, {"voice/common.pak", "fr common"}})
        .part("maps", "common", {{"maps/a.map", "map"}});
    open(version);
    stage_part(version, "voice_en", "common", {"voice/en.pak", "voice/common.pak"});
    engine.install_module("voice_en");
    stage_part(version, "voice_de", "common", {"voice/de.pak"});
    engine.install_module("voice_de");
    stage_part(version, "maps", "common", {"maps/a.map"});
    engine.install_module("maps");
    ASSERT_EQ(names_in("installed").size(), 4u);

    // maps forms a group alone; the voice group lists voice_de, voice_fr, voice_en, and that order
    // decides which module is uninstalled first.
    version.exclusive({"maps"}).exclusive({"voice_de", "voice_fr", "voice_en"});
    open(version);
    controller.lines.clear();
    stage_part(version, "voice_fr", "common", {"voice/fr.pak", "voice/common.pak"});
    engine.install_module("voice_fr");

    // log_index returns lines.size() for a missing line, so the last comparison fails if the
    // second uninstall was never logged, and the ordering checks fail if an earlier line is
    // missing.
    const std::size_t installed = log_index("INFO : Installed 2 files.");
    const std::size_t first = log_index("STATUS: Uninstalling voice_de...");
    const std::size_t second = log_index("STATUS: Uninstalling voice_en...");
    EXPECT_LT(installed, first);
    EXPECT_LT(first, second);
    EXPECT_LT(second, controller.lines.size());
    EXPECT_FALSE(controller.logged("Uninstalling maps"));

    // The shared file belongs to the new module now and survives the
    // uninstall of the old one.
    EXPECT_EQ(read("voice/common.pak"), "fr common");
    EXPECT_FALSE(exists("voice/en.pak"));
    EXPECT_FALSE(exists("voice/de.pak"));
    EXPECT_TRUE(exists("maps/a.map"));
    EXPECT_EQ((names_in("installed")),
              (std::vector<std::string>{"maps/a.map", "voice/common.pak", "voice/fr.pak"}));
    // voice_de and voice_en leave the configured module list, and voice_fr joins it after maps.
    EXPECT_EQ((engine.config.modules), (std::vector<std::string>{"maps", "voice_fr"}));
    // The database's groups decided; the configuration keeps what it
    // adopted with the installation.
    EXPECT_TRUE(engine.config.exclusive_modules.empty());
}

// Each case must throw std::logic_error with its message and leave both the configured module list
// and the installed table as they were; the module name is matched case-sensitively, so Core is
// unknown.
TEST_F(InstallModuleTest, VersionAndModuleChecks) {
    struct Case {
        const char* installed_version;
        const char* database_version;
        const char* module;
        const char* error;
    };
    const Case cases[] = {
        {"", "", "core", "Empty version specified"},
        {"0.9", "1.0", "core", "Installed version 0.9 does not match zipdb version 1.0."},
        {"1.0", "1.0", "nope", "Unknown module nope"},
        {"", "1.0", "Core", "Unknown module Core"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        VersionDbBuilder version(c.database_version, "t");
        version.part("core", "common", {{"a.txt", "a"}});
        open(version);
        // The installed version and module list are set after open, so each case starts from them.
        engine.config.version = c.installed_version;
        engine.config.modules = {"other"};
        try {
            engine.install_module(c.module);
            ADD_FAILURE() << "no error";
        } catch (const std::logic_error& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
        EXPECT_EQ(engine.config.modules, std::vector<std::string>{"other"});
        EXPECT_TRUE(installed_rows().empty());
    }
}

// add_module on an already configured module moves it to the end instead of adding a second entry.
TEST_F(InstallModuleTest, AddModuleMovesAConfiguredModuleToTheEnd) {
    VersionDbBuilder version("1.0", "t");
    version.module("a").module("b").module("c");
    open(version);
    engine.config.modules = {"a", "b", "c"};
    engine.add_module("a");
    EXPECT_EQ((engine.config.modules), (std::vector<std::string>{"b", "c", "a"}));
}

} // namespace
