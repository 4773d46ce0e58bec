// Runs that end early, by the user's Ctrl+C or by a kill, lose nothing: the
// next run finishes the job and fetches only what is still missing.

#include "flows/flow_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <unistd.h>
#include <thread>

using krt_test::FlowTest;
using krt_test::sha256_hex;

namespace {

// Kills every process whose command line holds the text (here: the test's own
// temporary directory, which only its updater processes name).
bool kill_processes_naming(const std::string& text) {
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string command_line;
        try {
            command_line = krt_test::read_text_file(entry.path() / "cmdline");
        } catch (const std::exception&) {
            continue;
        }
        if (command_line.find(text) != std::string::npos && std::stoi(name) != getpid()) {
            kill(std::stoi(name), SIGKILL);
            found = true;
        }
    }
    return found;
}

constexpr int file_count = 800;

std::string content_of(int i) { return "file number " + std::to_string(i) + "\n"; }
std::string name_of(int i) { return "data/d" + std::to_string(i % 10) + "/f" + std::to_string(i); }

class Interruptions : public FlowTest {
protected:
    // Many small files, each fetched with a request of its own, so that a run
    // is long enough to be interrupted in the middle of its downloads.
    void publish_many_files() {
        put("base", "common", "bin/game", "#!/bin/sh\n");
        for (int i = 0; i < file_count; ++i)
            put("base", "common", name_of(i), content_of(i));
        PublishExtras per_file;
        per_file.bulk_max_file_size = 0;
        publish("1.0", "2024-01-01", per_file);
        configure_installation();
    }

    int object_requests() const { return requests("GET /krt/objects/"); }

    bool wait_for_requests(int count, double seconds) const {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (object_requests() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    int downloaded_rows() const {
        qv::SQLite3 db;
        db.open((install / "autoupdate.dat").string());
        qv::Statement count(db, "SELECT COUNT(*) FROM downloaded");
        std::int64_t rows = 0;
        if (count.step())
            count.read(rows);
        return static_cast<int>(rows);
    }

    void expect_complete_installation() {
        const auto rows = installed_rows();
        EXPECT_EQ(rows.size(), static_cast<std::size_t>(file_count + 1));
        for (int i = 0; i < file_count; i += 97) {
            EXPECT_EQ(installed_text(name_of(i)), content_of(i));
            EXPECT_EQ(rows.at(name_of(i)).hash, sha256_hex(content_of(i)));
        }
        // The download folder stays for the next run, emptied of what was installed.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(install / "_downloads"))
            EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    }
};

} // namespace

TEST_F(Interruptions, CtrlCDuringDownloadKeepsWhatArrivedAndTheNextRunFetchesTheRest) {
    publish_many_files();
    auto first = start({"--apply", "install", "base"});
    ASSERT_TRUE(wait_for_requests(100, 60)) << errors();
    first->signal(SIGINT);
    int status = 0;
    ASSERT_TRUE(first->wait_for(30, status));
    ASSERT_EQ(status, 2) << errors();
    EXPECT_EQ(errors().find("ERROR"), std::string::npos) << errors();

    const int kept = downloaded_rows();
    EXPECT_GE(kept, 90); // the last requests may still have been in flight
    ASSERT_LT(kept, file_count) << "the run ended before it could be interrupted";
    const int before = object_requests();

    ASSERT_EQ(run({"--apply", "install", "base"}), 0) << errors();
    // Exactly what was missing: the files and the launcher, less what was kept.
    EXPECT_EQ(object_requests() - before, file_count + 1 - kept);
    expect_complete_installation();
}

TEST_F(Interruptions, KilledRunsLeaveAnInstallationTheNextRunCompletes) {
    publish_many_files();
    // Killed early in the downloads, later in them, and once more on the
    // run that resumes.
    for (const int after_requests : {20, 400, 650}) {
        SCOPED_TRACE(after_requests);
        auto run_to_kill = start({"--apply", "install", "base"});
        if (wait_for_requests(after_requests, 60))
            run_to_kill->signal(SIGKILL);
        run_to_kill->wait();
    }
    ASSERT_EQ(run({"--apply", "install", "base"}), 0) << errors();
    expect_complete_installation();
    // Nothing was fetched twice beyond the requests in flight at each kill
    // (the server logs a request that the killed client never finished).
    EXPECT_LE(object_requests(), file_count + 1 + 2 * 3);
}

TEST_F(Interruptions, KilledWhileMovingFilesIntoPlace) {
    publish_many_files();
    ASSERT_EQ(run({"--apply", "install", "base"}), 0) << errors();
    // A second version replaces every file; the kill lands while files move.
    for (int i = 0; i < file_count; ++i)
        put("base", "common", name_of(i), content_of(i) + "v2\n");
    PublishExtras per_file;
    per_file.bulk_max_file_size = 0;
    publish("2.0", "2024-02-01", per_file);

    const std::size_t log_before = install_log().size();
    auto updating = start({"update", "2.0"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (install_log().find("INSTALL data/", log_before) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The apply process is the front-end's child: end the whole run.
    EXPECT_TRUE(kill_processes_naming(tmp.string())) << "the apply process was not running";
    updating->signal(SIGKILL);
    updating->wait();

    ASSERT_EQ(run({"update", "2.0"}), 0) << errors();
    const auto rows = installed_rows();
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(file_count + 1));
    for (int i = 0; i < file_count; i += 97) {
        EXPECT_EQ(installed_text(name_of(i)), content_of(i) + "v2\n");
        EXPECT_EQ(rows.at(name_of(i)).hash, sha256_hex(content_of(i) + "v2\n"));
    }
    EXPECT_NE(config_text().find("\"version\": \"2.0\""), std::string::npos);
}
