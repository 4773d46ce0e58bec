/*
 * Exercises verify_installed, which compares each registered file's stored time with the file on
 * disk and hashes only those whose time moved. It returns and logs how many files are changed or
 * missing. It writes the disk time back for files that still match and clears it for the others.
 * The first test builds one file per case and checks the counts, the hashing and the stored times.
 * The second uses CancellingController to stop a run part way and checks that times settled before
 * the cancel are kept for the next run.
 */
#include "planning/plan_fixture.hpp"
#include "support/silent_controller.hpp"

#ifdef _WIN32
#include "platform/unique_handle_win32.hpp"
#endif

namespace {

// Rewrites a file and gives it back its last-write time exactly; the
// standard library's setter keeps whole seconds only on Windows.
template <typename Rewrite>
void rewrite_keeping_time(const std::filesystem::path& file, Rewrite rewrite) {
#ifdef _WIN32
    // Each call opens a new handle that is closed at the end of the statement using it, so no
    // handle is held open while rewrite() changes the file.
    const auto open = [&] {
        return qv::win32::UniqueHandle(::CreateFileW(
            file.wstring().c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    };
    FILETIME time{};
    // The last GetFileTime argument receives the last-write time, kept in full FILETIME precision
    // so SetFileTime can restore it unchanged.
    ASSERT_TRUE(::GetFileTime(open().get(), nullptr, nullptr, &time));
    rewrite();
    ASSERT_TRUE(::SetFileTime(open().get(), nullptr, nullptr, &time));
#else
    const auto time = std::filesystem::last_write_time(file);
    rewrite();
    std::filesystem::last_write_time(file, time);
#endif
}

using krt_test::ListedFile;
using krt_test::VersionDbBuilder;

// Presses Cancel once a number of files has been reported done.
class CancellingController final : public krt_test::SilentController {
public:
    explicit CancellingController(int cancel_after) : cancel_after_(cancel_after) {}

    // The engine sees the cancel through this flag, and sleep() turns it into a UserCancelled
    // exception for code that waits through the controller.
    bool is_cancelled() override { return cancelled_; }
    void sleep(float) override {
        if (cancelled_)
            throw qv::Updater::UserCancelled();
    }
    void start_stage(const std::string& text, bool cancellable, std::uint64_t total,
                     bool show_rate) override {
        Controller::start_stage(text, cancellable, total, show_rate);
        // A new stage starts uncancelled, but cancel_after_ is not reset, so the count runs across
        // stages.
        cancelled_ = false;
    }
    void update_progress(double, const std::string&) override {
        // Each progress report counts down: with cancel_after 3 the third report raises the flag,
        // and later reports take the count below zero, so it never reaches zero again.
        if (--cancel_after_ == 0)
            cancelled_ = true;
    }

private:
    int cancel_after_;
    bool cancelled_ = false;
};

// Content is "content of " plus the name, so every file differs and each name tells which change
// the first test makes to it.
std::vector<ListedFile> six_files() {
    std::vector<ListedFile> files;
    for (const char* name :
         {"same.txt", "touched.txt", "deleted.txt", "resized.txt", "swapped.txt", "changed.txt"})
        files.push_back({name, std::string("content of ") + name});
    return files;
}

class VerifyTest : public krt_test::PlanTest {
protected:
    // Files already on disk, registered with their times.
    void register_files(const std::vector<ListedFile>& files) {
        // All files go into one part of module "core". They are written to disk before the version
        // is opened, so registering the module can record their current times.
        VersionDbBuilder version("1.0", "t");
        version.part("core", "common", files);
        for (const ListedFile& file : files)
            write(file.name, file.content);
        open(version);
        engine.register_module("core");
    }
};

TEST_F(VerifyTest, HashesOnlyFilesWhoseTimeMovedAndClearsTheChangedOnes) {
    register_files(six_files());
    const auto registered = installed_rows();

    // With nothing changed on disk, every stored time matches and no file is hashed.
    std::uint64_t hashed = engine.hashed_files;
    EXPECT_EQ(engine.verify_installed(), 0);
    EXPECT_EQ(engine.hashed_files, hashed);
    EXPECT_TRUE(controller.logged("INFO : 0 files are changed or missing.\r\n"));
    EXPECT_EQ(installed_rows().at("same.txt").filetime, registered.at("same.txt").filetime);

    touch("touched.txt");
    std::filesystem::remove(at("deleted.txt"));
    // "other size" is shorter than the registered content, so the size alone shows the change.
    write("resized.txt", "other size");
    // The new content has the same length as the old and the old time is restored, so neither size
    // nor time reveals the change.
    rewrite_keeping_time(at("swapped.txt"), [&] { write("swapped.txt", "CONTENT OF swapped.txt"); });
    write("changed.txt", "CONTENT OF changed.txt");
    touch("changed.txt");

    hashed = engine.hashed_files;
    // Three files are reported: deleted.txt is missing, resized.txt has a new size, and
    // changed.txt hashes differently.
    EXPECT_EQ(engine.verify_installed(), 3);
    // touched.txt and changed.txt; the others are settled by size or time.
    EXPECT_EQ(engine.hashed_files, hashed + 2);
    EXPECT_TRUE(controller.logged("INFO : 3 files are changed or missing.\r\n"));

    const auto rows = installed_rows();
    EXPECT_EQ(rows.at("same.txt").filetime, file_time("same.txt"));
    EXPECT_EQ(rows.at("touched.txt").filetime, file_time("touched.txt"));
    EXPECT_NE(rows.at("touched.txt").filetime, registered.at("touched.txt").filetime);
    EXPECT_EQ(rows.at("swapped.txt").filetime, file_time("swapped.txt"));
    for (const char* name : {"deleted.txt", "resized.txt", "changed.txt"})
        EXPECT_FALSE(rows.at(name).filetime.has_value()) << name;
    // The temporary to_check table does not outlive the verification.
    EXPECT_EQ(query_int("SELECT COUNT() FROM sqlite_temp_master WHERE name = 'to_check'"), 0);

    // The touched file is trusted by its new time from now on.
    hashed = engine.hashed_files;
    engine.verify_installed();
    EXPECT_EQ(engine.hashed_files, hashed + 1); // changed.txt, whose time is unknown
}

TEST(VerifyCancel, KeepsTheTimesSettledBeforeTheCancel) {
    krt_test::TempDir dir;
    krt_test::TempDir zdb;
    // The third progress report cancels the run, after three files have been hashed.
    CancellingController controller(3);
    qv::Updater::Engine engine(controller);
    engine.install_dir = krt_test::native(dir.path());

    VersionDbBuilder version("1.0", "t");
    version.part("core", "common", six_files());
    for (const ListedFile& file : six_files())
        krt_test::write_text_file(dir.path() / file.name, file.content);
    version.write(zdb.path() / "v.zdb");
    engine.open_version_db(krt_test::native(zdb.path() / "v.zdb"));
    engine.open_database();
    engine.register_module("core");
    // With every stored time cleared, each file must be hashed to be settled.
    engine.db.exec("UPDATE installed SET filetime = NULL");

    EXPECT_THROW(engine.verify_installed(), qv::Updater::UserCancelled);
    EXPECT_EQ(engine.hashed_files, 3u);

    // Reads the first column of the first row of a one-value query.
    const auto count = [&engine](const char* sql) {
        qv::Statement query(engine.db, sql);
        query.step();
        std::int64_t value = -1;
        query.read(value);
        return value;
    };
    EXPECT_EQ(count("SELECT COUNT() FROM installed WHERE filetime IS NOT NULL"), 3);
    // A cancelled run never logs the summary line.
    for (const auto& line : controller.lines)
        EXPECT_EQ(line.find("files are changed or missing"), std::string::npos) << line;

    // The next verification starts with those files settled.
    EXPECT_EQ(engine.verify_installed(), 0);
    // hashed_files accumulates across runs: three more hashes for the unsettled files make six.
    EXPECT_EQ(engine.hashed_files, 6u);
    EXPECT_EQ(count("SELECT COUNT() FROM installed WHERE filetime IS NOT NULL"), 6);
}

} // namespace
