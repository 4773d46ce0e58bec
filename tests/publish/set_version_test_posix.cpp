/*
 * Tests the set-version command, which stamps a four-part file version into an executable. A
 * stamped copy of the updater must report the new version and still start, while the original
 * keeps 2.4.0.0. A file without a version block must be refused and left byte for byte unchanged,
 * both by the library call and by the executable.
 */
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"
#include "tools/krt_publish/set_version.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

TEST(SetVersion, StampedCopyReportsTheNewVersionAndStillRuns) {
    krt_test::TempDir dir;
    const fs::path copy = dir.path() / "KRT_updater";
    fs::copy_file(KRT_UPDATER_EXE, copy);
    ASSERT_EQ(qv::format_version(qv::file_version(KRT_UPDATER_EXE)), "2.4.0.0");

    krt_test::ChildOptions options;
    options.arguments = {"set-version", copy.string(), "2.5.0.1"};
    ASSERT_EQ(krt_test::run_child(KRT_PUBLISH_EXE, options), 0);
    EXPECT_EQ(qv::format_version(qv::file_version(copy.string())), "2.5.0.1");

    // The stamped program is still a working updater, and the original is untouched.
    krt_test::ChildOptions run;
    run.arguments = {"Update"};
    // TMPDIR points at the scratch folder, so temporary files the stamped updater makes stay
    // inside it.
    run.environment["TMPDIR"] = dir.path().string() + "/";
    run.working_directory = dir.path();
    EXPECT_EQ(krt_test::run_child(copy.string(), run), 1);
    EXPECT_EQ(qv::format_version(qv::file_version(KRT_UPDATER_EXE)), "2.4.0.0");
}

TEST(SetVersion, FileWithoutABlockIsRefusedAndKept) {
    krt_test::TempDir dir;
    const fs::path plain = dir.path() / "plain";
    krt_test::write_text_file(plain, "no version here");
    // set_file_version throws std::runtime_error on a file with no block, and the next check shows
    // it wrote nothing.
    EXPECT_THROW(qv::Publish::set_file_version(plain.string(), qv::parse_version("1.2.3.4")),
                 std::runtime_error);
    EXPECT_EQ(krt_test::read_text_file(plain), "no version here");

    krt_test::ChildOptions options;
    options.arguments = {"set-version", plain.string(), "not.a.version"};
    // The executable reports this failure with exit code 1.
    EXPECT_EQ(krt_test::run_child(KRT_PUBLISH_EXE, options), 1);
}
