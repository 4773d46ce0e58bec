// The updater run end to end, as a user runs it, against krt_server.

#include "flows/flow_fixture.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace fs = std::filesystem;
using krt_test::FlowTest;
using krt_test::sha256_hex;

namespace {

// The product's launcher leaves a mark, so that tests see it was started.
const std::string game_script = "#!/bin/sh\necho launched > launched.txt\n";

// Polls every 20 ms and returns false once the deadline passes without the file appearing.
bool wait_for_file(const fs::path& path, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class Flows : public FlowTest {
protected:
    // Version 1.0: a base module with a language part, and an extra module.
    void publish_first() {
        // The launcher script writes launched.txt into its working directory, which is how the
        // tests see that the product was started.
        put("base", "common", "bin/game", game_script);
        put("base", "common", "data/a.txt", "alpha 1");
        put("base", "common", "data/b.txt", "bravo 1");
        put("base", "common", "data/old/gone.txt", "obsolete");
        put("base", "lang_EN", "lang/en.txt", "english");
        put("extra", "common", "extra/x.txt", "x-ray");
        publish("1.0", "2024-01-01");
    }
    // Version 2.0: a changed, an added and a removed file (with its directory).
    void publish_second() {
        put("base", "common", "data/a.txt", "alpha 2");
        put("base", "common", "data/c.txt", "charlie 2");
        // Removing gone.txt leaves data/old with nothing in it, so the update is also expected to
        // delete that directory.
        remove("base", "common", "data/old/gone.txt");
        publish("2.0", "2024-02-01");
    }
};

} // namespace

TEST_F(Flows, InstallThenUpdateToChosenVersions) {
    publish_first();
    configure_installation();
    ASSERT_EQ(run({"install", "base"}), 0) << errors();
    EXPECT_EQ(installed_text("data/a.txt"), "alpha 1");
    EXPECT_EQ(installed_text("lang/en.txt"), "english");
    EXPECT_FALSE(exists("extra/x.txt"));
    auto rows = installed_rows();
    // Five rows: four common files of base plus lang/en.txt from its language part. The extra
    // module was not requested.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows["data/a.txt"].hash, sha256_hex("alpha 1"));
    EXPECT_TRUE(rows["data/a.txt"].has_time);
    EXPECT_EQ(rows["bin/game"].module, "base");
    const std::string config = config_text();
    EXPECT_NE(config.find("\"version\": \"1.0\""), std::string::npos) << config;
    // Matches the config's exact layout, a one-space-indented JSON array holding only "base".
    EXPECT_NE(config.find("\"modules\": [\n  \"base\"\n ]"), std::string::npos) << config;
    // The launcher must arrive with the owner's execute bit set.
    EXPECT_TRUE(fs::status(in_install("bin/game")).permissions() != fs::perms::none &&
                (fs::status(in_install("bin/game")).permissions() & fs::perms::owner_exec) !=
                    fs::perms::none);

    publish_second();
    ASSERT_EQ(run({"update", "2.0"}), 0) << errors();
    EXPECT_EQ(installed_text("data/a.txt"), "alpha 2");
    EXPECT_EQ(installed_text("data/c.txt"), "charlie 2");
    EXPECT_FALSE(exists("data/old/gone.txt"));
    EXPECT_FALSE(exists("data/old"));

    // Back to the older version: "1" matches "1.0" but "2" would not match "2.0.1".
    ASSERT_EQ(run({"update", "1"}), 0) << errors();
    EXPECT_EQ(installed_text("data/a.txt"), "alpha 1");
    EXPECT_EQ(installed_text("data/old/gone.txt"), "obsolete");
    EXPECT_FALSE(exists("data/c.txt"));
    EXPECT_NE(config_text().find("\"version\": \"1.0\""), std::string::npos);

    // A version the catalogue does not hold is an error of its own.
    EXPECT_EQ(run({"update", "1.0.7"}), 1);
    // The error output must name the version that was asked for.
    EXPECT_NE(errors().find("1.0.7"), std::string::npos) << errors();
}

TEST_F(Flows, RunWithoutCommandChecksOncePerDayAndLaunches) {
    publish_first();
    configure_installation();
    ASSERT_EQ(run({"install", "base"}), 0) << errors();
    publish_second();

    // The question is declined: nothing changes, but the product starts.
    ASSERT_EQ(run({}, "no\n"), 0) << errors();
    EXPECT_EQ(installed_text("data/a.txt"), "alpha 1");
    // The product starts even though the update was declined.
    EXPECT_TRUE(wait_for_file(in_install("launched.txt"), 10));
    const int catalogue_requests = requests("/krt/versions/release");
    // At least two catalogue requests so far: one for the install and one for the declined check.
    EXPECT_GE(catalogue_requests, 2);

    // A second plain run on the same day skips the check. No question is asked, so "yes" changes
    // nothing and no new catalogue request is made.
    ASSERT_EQ(run({}, "yes\n"), 0) << errors();
    EXPECT_EQ(requests("/krt/versions/release"), catalogue_requests) << "asked the server again";
    EXPECT_EQ(installed_text("data/a.txt"), "alpha 1");
    const std::string temp_log = krt_test::read_text_file(tmp / "KRT" / "autoupdate_templog.txt");
    EXPECT_NE(temp_log.find("Skipping update check, only 0.0 hours passed since the last one."),
              std::string::npos)
        << temp_log;

    // An explicit update always asks the server.
    ASSERT_EQ(run({"update"}, "y\n"), 0) << errors();
    EXPECT_EQ(requests("/krt/versions/release"), catalogue_requests + 1);
    EXPECT_EQ(installed_text("data/a.txt"), "alpha 2");
}

TEST_F(Flows, AcceptedUpdateKeepsUserEditsAndRemovesWhatIsObsolete) {
    publish_first();
    configure_installation();
    ASSERT_EQ(run({"install", "base"}), 0) << errors();
    krt_test::write_text_file(in_install("data/a.txt"), "my own alpha");
    // A user file inside data/old keeps that directory alive after gone.txt is removed.
    krt_test::write_text_file(in_install("data/old/mine.txt"), "user file");
    publish_second();

    ASSERT_EQ(run({}, "y\n"), 0) << errors();
    // The update question is written to standard error.
    EXPECT_NE(errors().find("Do you want to update to 2.0 ?"), std::string::npos) << errors();
    EXPECT_EQ(installed_text("data/a.txt"), "alpha 2");
    // The user's edited a.txt is moved under _backup.000 before the new version replaces it.
    EXPECT_EQ(installed_text("_backup.000/data/a.txt"), "my own alpha");
    EXPECT_FALSE(exists("data/old/gone.txt"));
    // The directory still holds the user's file, so it stays.
    EXPECT_EQ(installed_text("data/old/mine.txt"), "user file");
    EXPECT_NE(install_log().find("Successfully updated to 2.0"), std::string::npos);
    EXPECT_EQ(installed_rows()["data/a.txt"].hash, sha256_hex("alpha 2"));
}

TEST_F(Flows, RepairFetchesExactlyTheDamagedFiles) {
    publish_first();
    configure_installation();
    ASSERT_EQ(run({"install", "base", "extra"}), 0) << errors();
    fs::remove(in_install("data/a.txt"));
    krt_test::write_text_file(in_install("data/b.txt"), "bra");
    // "engl1sh" has the same length as "english", so only a content check can find this damage.
    // extra/x.txt stays intact and must not be fetched.
    krt_test::write_text_file(in_install("lang/en.txt"), "engl1sh");
    const std::string log_before = install_log();

    ASSERT_EQ(run({"repair"}), 0) << errors();
    EXPECT_EQ(installed_text("data/a.txt"), "alpha 1");
    EXPECT_EQ(installed_text("data/b.txt"), "bravo 1");
    EXPECT_EQ(installed_text("lang/en.txt"), "english");
    // Keeps only the log lines written by the repair run.
    const std::string repair_log = install_log().substr(log_before.size());
    std::vector<std::string> reinstalled;
    for (std::size_t at = repair_log.find("INSTALL "); at != std::string::npos;
         at = repair_log.find("INSTALL ", at + 1))
        reinstalled.push_back(repair_log.substr(at + 8, repair_log.find('\r', at) - at - 8));
    // Sorted because the order in which the repair reinstalls files is not fixed.
    std::sort(reinstalled.begin(), reinstalled.end());
    EXPECT_EQ(reinstalled, (std::vector<std::string>{"data/a.txt", "data/b.txt", "lang/en.txt"}))
        << repair_log;
}
