// The updater replaces itself with a newer build, and takes over an
// installation of the older updater generation.

#include "flows/flow_fixture.hpp"
#include "platform/file_stream.hpp"
#include "platform/file_system.hpp"
#include "platform/gunzip_writer.hpp"
#include "platform/system.hpp"
#include "tools/krt_publish/set_version.hpp"
#include "tools/krt_publish/zip_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace fs = std::filesystem;
using krt_test::FlowTest;

namespace {

// Polls the condition every 50 ms and returns true as soon as it holds, or false once a check
// fails after the deadline has passed. A condition that already holds returns at once without
// sleeping. The self-update chain runs in processes the test does not wait for, so its results can
// only be watched for.
bool eventually(const std::function<bool()>& condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string file_version_of(const fs::path& path) {
    return qv::format_version(qv::file_version(path.string()));
}

class SelfUpdate : public FlowTest {
protected:
    // Stages three files for module "base": two under "common" and one under "lang_EN". The tests
    // then check that "data/a.txt" and "lang/en.txt" reach the installation.
    void put_product() {
        put("base", "common", "bin/game", "#!/bin/sh\n");
        put("base", "common", "data/a.txt", "alpha");
        put("base", "lang_EN", "lang/en.txt", "english");
    }
};

} // namespace

TEST_F(SelfUpdate, NewerUpdaterReplacesTheOldOneAndResumesTheCommand) {
    // The installation's updater is this build; the catalogue offers a copy
    // stamped as a newer one.
    fs::create_directories(install / "bin");
    // The installation starts with a plain copy of this build as its updater. It is also the
    // program the first run starts from, so the chain must overwrite the file it runs from.
    const fs::path old_updater = install / "bin" / "KRT_updater";
    fs::copy_file(KRT_UPDATER_EXE, old_updater);
    const fs::path newer = root.path() / "newer" / "KRT_updater";
    fs::create_directories(newer.parent_path());
    fs::copy_file(KRT_UPDATER_EXE, newer);
    // The catalogue's copy is the same binary and differs only by its stamped version, so the
    // version alone decides whether the updater replaces itself.
    qv::Publish::set_file_version(newer.string(), qv::parse_version("2.5.0.0"));

    put_product();
    PublishExtras extras;
    // The catalogue's updater and its announced version must agree with the stamp set above.
    extras.updater = newer.string();
    extras.updater_version = "2.5.0.0";
    publish("1.0", "2024-01-01", extras);
    configure_installation();

    // The first process only starts the chain.
    ASSERT_EQ(run({"install", "base"}, {}, old_updater.string()), 0) << errors();
    EXPECT_TRUE(eventually([&] { return file_version_of(old_updater) == "2.5.0.0"; }, 60))
        << errors();
    // The replaced updater runs the interrupted command to its end.
    EXPECT_TRUE(eventually(
        [&] { return config_text().find("\"version\": \"1.0\"") != std::string::npos; }, 90))
        << errors();
    // The configuration can show version 1.0 slightly before the product files are visible, so
    // this also polls, with a shorter limit.
    EXPECT_TRUE(eventually([&] { return exists("data/a.txt"); }, 10));
    EXPECT_EQ(installed_text("lang/en.txt"), "english");
    // The staged copy under the temporary directory also carries the new version. The same-version
    // test below expects this copy to be absent.
    EXPECT_EQ(file_version_of(tmp / "KRT" / "KRT_updater"), "2.5.0.0");
    // The welcome banner in the error output proves that the new binary, and not the old one,
    // finished the command.
    EXPECT_NE(errors().find("Welcome to KRT Updater 2.5.0.0"), std::string::npos) << errors();
    // The last process of the chain is still tidying up; let it finish.
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The catalogue offers this very build at its own version, so no self-update may start and the
// install completes within one run.
TEST_F(SelfUpdate, SameVersionDoesNotUpdateItself) {
    put_product();
    PublishExtras extras;
    extras.updater = KRT_UPDATER_EXE;
    extras.updater_version = file_version_of(KRT_UPDATER_EXE);
    publish("1.0", "2024-01-01", extras);
    configure_installation();
    ASSERT_EQ(run({"install", "base"}), 0) << errors();
    EXPECT_EQ(installed_text("data/a.txt"), "alpha");
    // No staged updater copy under the temporary directory means that no self-update was prepared.
    EXPECT_FALSE(fs::exists(tmp / "KRT" / "KRT_updater"));
}

TEST_F(SelfUpdate, ContinueTakesOverAnInstallationOfTheOlderGeneration) {
    put_product();
    // The returned id names the published version database. The repository keeps it under
    // objects/<first two characters>/<id>, which is read below.
    const std::string database_id = publish("1.0", "2024-01-01");

    // What the older generation leaves: its database (a version database),
    // the installed files, and its file cache with the files' times.
    const fs::path write_dir = root.path() / "writedir";
    const fs::path old_temp = root.path() / "oldtemp";
    fs::create_directories(write_dir / "Config");
    fs::create_directories(write_dir / "Logs");
    fs::create_directories(old_temp / "ab");
    {
        // The stored object is gzip-compressed. Writing it through the gunzip writer leaves the
        // plain version database in "autoupdate.db", as the older generation would leave it.
        qv::FileWriter database((install / "autoupdate.db").string(), qv::FileWriter::none);
        qv::GunzipWriter unpack(database);
        const std::string stored = krt_test::read_text_file(
            repo / "objects" / database_id.substr(0, 2) / database_id);
        unpack.write(stored.data(), stored.size());
        // The file is closed before the block ends, so the database is on disk before the takeover
        // reads it.
        database.close();
    }
    fs::create_directories(install / "bin");
    fs::create_directories(install / "data");
    fs::create_directories(install / "lang");
    krt_test::write_text_file(install / "bin/game", "#!/bin/sh\n");
    krt_test::write_text_file(install / "data/a.txt", "alpha");
    krt_test::write_text_file(install / "lang/en.txt", "english");
    // The fragment starts with a comma because it is appended inside the configuration object,
    // adding the installed module list.
    configure_installation(R"(, "modules": "base")");
    std::uint64_t time = 0;
    std::uint64_t size = 0;
    // The real size and modification time of the installed file are read, so that the cache entry
    // below matches the disk exactly.
    ASSERT_TRUE(qv::get_size_and_time((install / "data/a.txt").string(), &size, &time));
    {
        qv::Publish::ZipWriter cache((write_dir / "autoupdate.cache").string());
        // Each cache row holds a path, a SHA-256, a size and a time. "alpha" is 5 bytes long. Only
        // "data/a.txt" gets a row, which is why it alone must keep a time after the takeover.
        cache.add("filecache.json", "[[\"data/a.txt\", \"" + krt_test::sha256_hex("alpha") +
                                        "\", 5, " + std::to_string(time) + "]]");
        cache.close();
    }
    // The old settings and log files. The takeover must remove the settings file.
    for (const char* name : {"Config/autoupdate.settings", "Logs/autoupdate.log"})
        krt_test::write_text_file(write_dir / name, "old");
    // The runner is started from the old temporary directory, as the older generation's own runner
    // would be.
    const fs::path runner = old_temp / "KRT_updater";
    fs::copy_file(KRT_UPDATER_EXE, runner);
    // The object file lies in a subdirectory named after its first two characters, and its name is
    // the last argument of "continue". The takeover must remove that subdirectory.
    krt_test::write_text_file(old_temp / "ab" / "ab12cd", "object");
    krt_test::write_text_file(old_temp / "_update_info", "{}");

    // The "continue" arguments are the installation, the old write directory, the old temporary
    // directory and the object name.
    ASSERT_EQ(run({"continue", install.string(), write_dir.string(), old_temp.string(), "ab12cd"},
                  {}, runner.string()),
              0)
        << errors();
    EXPECT_TRUE(fs::exists(install / "bin" / "KRT_updater"));
    EXPECT_FALSE(fs::exists(install / "autoupdate.db"));
    EXPECT_FALSE(fs::exists(write_dir / "autoupdate.cache"));
    EXPECT_FALSE(fs::exists(write_dir / "Config/autoupdate.settings"));
    EXPECT_FALSE(fs::exists(old_temp / "ab"));
    EXPECT_NE(config_text().find("\"version\": \"1.0\""), std::string::npos) << config_text();
    // All three product files are recorded. Only the file that had a matching cache row keeps its
    // time.
    const auto rows = installed_rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows.at("data/a.txt").has_time);
    EXPECT_FALSE(rows.at("lang/en.txt").has_time);

    // "_just_upgraded" runs from the installation, removes the old temporary
    // directory and checks for updates.
    EXPECT_TRUE(eventually([&] { return !fs::exists(old_temp); }, 60)) << errors() << install_log();
    // At least one request for the release version list shows that the relaunched updater checked
    // for updates.
    EXPECT_TRUE(eventually([&] { return requests("/krt/versions/release") >= 1; }, 60));
    // Gives the last process of the chain time to finish before the fixture tears the directories
    // down.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // A second takeover of the same installation is refused.
    fs::create_directories(old_temp);
    // "_just_upgraded" removed the old temporary directory, so it and the runner are recreated for
    // a second attempt.
    fs::copy_file(KRT_UPDATER_EXE, runner);
    EXPECT_EQ(run({"continue", install.string(), write_dir.string(), old_temp.string(), "ab12cd"},
                  {}, runner.string()),
              1);
    // The refusal is recognised by the log line, not only by the exit code.
    EXPECT_NE(install_log().find("Looks like we are already upgraded."), std::string::npos);
    // An object name that reaches outside the temporary directory is refused with exit code 1 as
    // well.
    EXPECT_EQ(run({"continue", install.string(), write_dir.string(), old_temp.string(), "../x"},
                  {}, runner.string()),
              1);
}
