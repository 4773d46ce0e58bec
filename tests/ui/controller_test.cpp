/*
 * Checks the base Controller's behaviour through TestController: the line format of each log level
 * and the cut at 1023 bytes, how a log file is started or continued, the byte-rate average and its
 * units, the progress fraction, the retry loop around OSError, and the `random` sequence. Most
 * tests clear `lines` first because the constructor has already logged the banner.
 */
#include "platform/os_error.hpp"
#include "support/test_controller.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>

using krt_test::TestController;
using krt_test::TempDir;

TEST(ControllerLog, LineFormatsPerLevel) {
    TestController controller;
    controller.debug_enabled = true;
    controller.lines.clear();
    controller.log_info("x");
    controller.log_status("x");
    controller.log_error("x %d", 5);
    controller.log_debug("d");
    controller.log_plain("x");
    // A line that already ends in "\n" gets no "\r\n" added, as the expected list shows.
    controller.log_plain("already ended\n");
    const std::vector<std::string> expected{"INFO : x\r\n", "STATUS: x\r\n", "ERROR: x 5\r\n",
                                            "DEBUG: d\r\n", "x\r\n", "already ended\n"};
    EXPECT_EQ(controller.lines, expected);
}

TEST(ControllerLog, DebugLinesOnlyWhileEnabled) {
    TestController controller;
    controller.lines.clear();
    // `debug_enabled` is left at its default here, and the debug line is dropped before it reaches
    // `lines`.
    controller.log_debug("hidden %s", "text");
    EXPECT_TRUE(controller.lines.empty());
}

TEST(ControllerLog, LongMessagesAreCutAt1023Bytes) {
    TestController controller;
    controller.lines.clear();
    // 5000 bytes go in; the line keeps 1023 of them and then gets its "\r\n".
    controller.log_plain("%s", std::string(5000, 'a').c_str());
    ASSERT_EQ(controller.lines.size(), 1u);
    EXPECT_EQ(controller.lines[0], std::string(1023, 'a') + "\r\n");
}

TEST(ControllerLog, NewFileGetsHeaderThenPendingLines) {
    TempDir dir;
    const auto path = dir / "log.txt";
    {
        TestController controller;
        controller.log_info("before");
        // "before" was logged with no file open; it must still appear in the file, after the
        // header and banner, showing that earlier lines are held and written when the file opens.
        controller.open_log_file(path);
        controller.log_info("after");
    }
    const std::string text = krt_test::read_text_file(dir.path() / "log.txt");
    const std::string header = "--- Log file: " + qv::to_utf8(path) + "\r\n";
    ASSERT_EQ(text.rfind(header, 0), 0u) << text;
    const auto banner = text.find("=== Log opened UTC ");
    const auto before = text.find("INFO : before\r\n");
    const auto after = text.find("INFO : after\r\n");
    EXPECT_EQ(banner, header.size());
    EXPECT_LT(banner, before);
    EXPECT_LT(before, after);
    // The trailer comes from the destructor closing the file, which is why the file is read after
    // the inner scope ends.
    EXPECT_TRUE(text.ends_with("INFO : after\r\n=== Log closed.\r\n\r\n")) << text;
}

TEST(ControllerLog, ExistingFileIsContinuedWithoutHeader) {
    TempDir dir;
    krt_test::write_text_file(dir.path() / "log.txt", "old run\r\n");
    {
        TestController controller;
        controller.open_log_file(dir / "log.txt");
    }
    const std::string text = krt_test::read_text_file(dir.path() / "log.txt");
    // The old content is kept and the new banner follows it directly, with no header line.
    EXPECT_EQ(text.rfind("old run\r\n=== Log opened UTC ", 0), 0u) << text;
    EXPECT_EQ(text.find("--- Log file"), std::string::npos);
}

TEST(ControllerLog, BannerHasTheTimestampShape) {
    TestController controller;
    ASSERT_FALSE(controller.lines.empty());
    const std::string& banner = controller.lines.front();
    int year, month, day, hour, minute, second;
    ASSERT_EQ(std::sscanf(banner.c_str(), "=== Log opened UTC %4d-%2d-%2d %2d:%2d:%2d", &year, &month,
                          &day, &hour, &minute, &second),
              6);
    // Only the shape of the timestamp is checked, with a lower bound on the year, since the actual
    // clock is not controlled.
    EXPECT_GE(year, 2024);
    EXPECT_TRUE(banner.ends_with("\r\n"));
}

TEST(ControllerProgress, RateFollowsTheDecayingAverage) {
    TestController controller;
    controller.start_stage("Downloading", true, 40000000, true);
    // `rate_time()` is the time base of the stage, so this is 1,000,000 bytes arriving 2 seconds
    // after the stage began.
    controller.update_rate(1000000, controller.rate_time() + 2.0);
    // 1e6/2 * (1 - exp(-0.4)) = 164839.99...
    const std::string text = controller.rate_text();
    // KB and MBytes here count 1000 and 1,000,000 bytes: 164839.99 shows as 164.8 KB/s and
    // 40,000,000 as 40.0. The amount done stays 0.0 because `update_rate` alone adds no progress.
    EXPECT_EQ(text, "\n0.0 / 40.0 MBytes  @  164.8 KB/s");
}

TEST(ControllerProgress, RateUnitSwitchesAtHalfAMegabyte) {
    TestController controller;
    controller.start_stage("s", true, 1, true);
    // A first block after a long wait makes the average nearly the instant rate.
    controller.update_rate(499999ull * 200, controller.rate_time() + 200.0);
    EXPECT_TRUE(controller.rate_text().ends_with("@  500.0 KB/s")) << controller.rate_text();
    // A new stage restarts the average, so the second block is measured alone: exactly 500000 B/s
    // is the first rate shown in MB/s.
    controller.start_stage("s", true, 1, true);
    controller.update_rate(500000ull * 200, controller.rate_time() + 200.0);
    EXPECT_TRUE(controller.rate_text().ends_with("@  0.5 MB/s")) << controller.rate_text();
}

TEST(ControllerProgress, FractionAndTexts) {
    TestController controller;
    controller.start_stage("Stage", false, 0, false);
    controller.add_progress(3);
    EXPECT_DOUBLE_EQ(controller.last_fraction, 3.0); // total 0 counts as 1
    controller.last_fraction = -1;
    controller.add_progress(0);
    EXPECT_DOUBLE_EQ(controller.last_fraction, -1); // nothing shown

    // A stage with the rate shown puts the stage text, a newline and the rate line into the
    // progress text; 250 bytes still show as 0.0 MBytes.
    controller.start_stage("Download", true, 1000, true);
    controller.last_text.clear();
    controller.add_progress(250);
    EXPECT_DOUBLE_EQ(controller.last_fraction, 0.25);
    EXPECT_EQ(controller.last_text.rfind("Download\n0.0 / 0.0 MBytes  @  ", 0), 0u);
    // Starting the stage logs its text as a status line.
    EXPECT_TRUE(controller.logged("STATUS: Download\r\n"));
}

TEST(ControllerRetry, RetriesSharingViolationsWhileTheUserSaysRetry) {
    TestController controller;
    // Two scripted retries let the third call succeed; the OSError code 32 is one the loop asks
    // about.
    controller.answers = {true, true};
    int calls = 0;
    controller.run_with_retry([&] {
        if (++calls < 3)
            throw qv::OSError("Can't delete x", 32);
    });
    EXPECT_EQ(calls, 3);
    // The question text is the OSError message followed by its code in parentheses.
    EXPECT_TRUE(controller.logged("STATUS: Got RETRY when asked to retry: Can't delete x: (32)"));
}

TEST(ControllerRetry, CancelAndOtherCodesAreLoggedAndRethrown) {
    struct Case {
        std::uint32_t code;
        std::deque<bool> answers;
        int expected_calls;
    };
    // Code 5 with a cancel, code 2 even with a retry scripted, and code 32 retried once then
    // cancelled: each ends by rethrowing the same OSError after the number of calls given.
    for (const Case& c : {Case{5, {false}, 1}, Case{2, {true}, 1}, Case{32, {true, false}, 2}}) {
        TestController controller;
        controller.answers = c.answers;
        int calls = 0;
        try {
            controller.run_with_retry([&] {
                ++calls;
                throw qv::OSError("Can't move", c.code);
            });
            ADD_FAILURE() << "no exception for code " << c.code;
        } catch (const qv::OSError& error) {
            EXPECT_EQ(error.code(), c.code);
        }
        EXPECT_EQ(calls, c.expected_calls);
        // Whether or not the user was asked, the failure is logged as an error line before the
        // rethrow.
        EXPECT_TRUE(controller.logged("ERROR: Can't move: (" + std::to_string(c.code) + ")"));
    }
}

TEST(ControllerRetry, OtherExceptionsPassUntouched) {
    TestController controller;
    controller.answers = {true};
    controller.lines.clear();
    EXPECT_THROW(controller.run_with_retry([] { throw std::runtime_error("plain"); }),
                 std::runtime_error);
    EXPECT_THROW(controller.run_with_retry([] { throw qv::Updater::UserCancelled(); }),
                 qv::Updater::UserCancelled);
    EXPECT_TRUE(controller.lines.empty());
    // Neither exception reached `ask_retry`, so the one scripted answer is still unused.
    EXPECT_EQ(controller.answers.size(), 1u);
}

TEST(ControllerRandom, MinimalStandardSequenceNeverZero) {
    TestController first;
    for (int i = 0; i < 1000; ++i) {
        const auto value = first.random();
        ASSERT_NE(value, 0u);
        // Every value must lie strictly between 0 and 2147483647 over the first 1000 draws.
        ASSERT_LT(value, 2147483647u);
    }
}
