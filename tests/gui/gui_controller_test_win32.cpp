// Drives the real progress window and dialogs: the window thread, the cancel
// request, the bar and the texts, and the modal dialogs answered from a
// helper thread the way a user would.

#include "gui/window_search.hpp"
#include "platform/os_error.hpp"
#include "support/test_support.hpp"
#include "ui/gui_controller.hpp"
#include "ui/resources/resource_ids.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <commctrl.h>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>

using gui_test::DialogAnswerer;
using qv::Updater::GuiController;
using qv::Updater::UserCancelled;

namespace {

// A controller whose log goes to a scratch file, for the lines that the
// dialogs must leave.
struct LoggedController {
    krt_test::TempDir dir;
    GuiController controller;
    // Byte offset in the log up to which lines have already been returned.
    std::size_t read = 0;

    LoggedController() { controller.open_log_file(dir / "log.txt"); }

    // The log lines written since the last call. Reopening appends, so one
    // controller can serve a whole table of cases.
    std::string new_lines() {
        // The log is closed so that its contents are written before reading, then reopened for
        // appending. read is clamped to the text size so that substr cannot throw. For example, a
        // first call on 120 bytes returns all of them; a later call on 200 bytes returns the last
        // 80.
        controller.close_log_file();
        const std::string text = krt_test::read_text_file(dir.path() / "log.txt");
        controller.open_log_file(dir / "log.txt");
        const std::string lines = text.substr(std::min(read, text.size()));
        read = text.size();
        return lines;
    }
};

HWND control(GuiController& controller, int id) {
    // Looks up a control of the progress window by dialog id.
    return GetDlgItem(controller.window(), id);
}

HWND static_text(HWND dialog) {
    // Takes the first Static child, which holds the status or question text.
    return FindWindowExW(dialog, nullptr, L"Static", nullptr);
}

int bar_position(GuiController& controller) {
    return static_cast<int>(
        SendMessageW(control(controller, KRT_IDC_PROGRESS_BAR), PBM_GETPOS, 0, 0));
}

bool bar_is_marquee(GuiController& controller) {
    // The bar counts as marquee exactly when its style carries PBS_MARQUEE.
    return (GetWindowLongPtrW(control(controller, KRT_IDC_PROGRESS_BAR), GWL_STYLE) &
            PBS_MARQUEE) != 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST(GuiControllerWindow, ProgressWindowLivesOnItsOwnThreadUntilDestruction) {
    HWND window = nullptr;
    {
        GuiController controller;
        window = controller.window();
        ASSERT_TRUE(IsWindow(window));
        // "#32770" is the standard dialog window class.
        EXPECT_EQ(FindWindowW(L"#32770", L"KRT Updater"), window);
        EXPECT_TRUE(IsWindowVisible(window));
        // The window belongs to another thread than the caller, so it keeps responding while the
        // caller blocks.
        EXPECT_NE(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());
        EXPECT_EQ(gui_test::window_text(static_text(window)), L"Initializing...");
        EXPECT_EQ(gui_test::window_text(control(controller, IDCANCEL)), L"Cancel");
        HWND bar = control(controller, KRT_IDC_PROGRESS_BAR);
        EXPECT_EQ(gui_test::class_name(bar), L"msctls_progress32");
        EXPECT_NE(GetWindowLongPtrW(bar, GWL_EXSTYLE) & WS_EX_TRANSPARENT, 0);
        // No system menu, so no close box.
        EXPECT_EQ(GetWindowLongPtrW(window, GWL_STYLE) & WS_SYSMENU, 0);
    }
    // The window must be gone once the controller has been destroyed.
    EXPECT_FALSE(IsWindow(window));
}

TEST(GuiControllerCancel, CancelButtonRequestsCancelUntilTheNextStage) {
    GuiController controller;
    controller.start_stage("Downloading", true, 100, false);
    HWND cancel = control(controller, IDCANCEL);
    EXPECT_TRUE(IsWindowVisible(cancel));
    EXPECT_FALSE(controller.is_cancelled());
    EXPECT_NO_THROW(controller.sleep(0));

    // SendMessageW across threads returns only after the window thread has handled the click, so
    // the request is visible at once.
    SendMessageW(cancel, BM_CLICK, 0, 0);
    EXPECT_TRUE(controller.is_cancelled());
    EXPECT_THROW(controller.sleep(0), UserCancelled);
    // The request stays for the rest of the stage and wakes every wait at once.
    const auto start = std::chrono::steady_clock::now();
    // Both waits would take 30 seconds if the pending request did not cut them short. The
    // 10-second limit tells these cases apart.
    EXPECT_THROW(controller.sleep(30), UserCancelled);
    EXPECT_THROW(controller.wait_for_process(GetCurrentProcessId(), 30), UserCancelled);
    EXPECT_LT(seconds_since(start), 10.0);
    EXPECT_TRUE(controller.is_cancelled());

    // Starting a new stage clears the request. In this stage the cancel button is hidden.
    controller.start_stage("Verifying", false, 0, false);
    EXPECT_FALSE(controller.is_cancelled());
    EXPECT_FALSE(IsWindowVisible(cancel));
    EXPECT_NO_THROW(controller.sleep(0));
}

TEST(GuiControllerCancel, EscapeCancelsEvenWithoutTheButton) {
    GuiController controller;
    controller.start_stage("Installing", false, 10, false);
    // A posted key is handled asynchronously, so the request is polled for.
    gui_test::post_key(controller.window(), VK_ESCAPE);
    EXPECT_TRUE(gui_test::wait_until([&] { return controller.is_cancelled(); }, 30));
    EXPECT_TRUE(IsWindow(controller.window())) << "the window never closes in answer to the user";
}

TEST(GuiControllerCancel, ClickDuringSleepEndsItEarly) {
    GuiController controller;
    controller.start_stage("Waiting", true, 0, false);
    HWND cancel = control(controller, IDCANCEL);
    // Clicks from another thread 200 ms after the sleep has begun.
    std::thread user([cancel] {
        Sleep(200);
        SendMessageW(cancel, BM_CLICK, 0, 0);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(controller.sleep(60), UserCancelled);
    // The thread is joined after the exception has been caught, so it never outlives the button it
    // uses.
    user.join();
    EXPECT_LT(seconds_since(start), 30.0);
}

TEST(GuiControllerWait, SleepWithoutCancelWaitsItsTime) {
    GuiController controller;
    controller.start_stage("Waiting", true, 0, false);
    const auto start = std::chrono::steady_clock::now();
    controller.sleep(0.3f);
    // Requires 0.28 rather than 0.3 seconds, leaving room for timer granularity.
    EXPECT_GE(seconds_since(start), 0.28);
}

TEST(GuiControllerWait, ProcessWaitAnswers) {
    GuiController controller;
    controller.start_stage("Waiting", true, 0, false);
    // Ids are multiples of 4 and never this high.
    EXPECT_TRUE(controller.wait_for_process(0xFFFFFFF0u, 30));
    // This process cannot end while it waits for itself.
    EXPECT_FALSE(controller.wait_for_process(GetCurrentProcessId(), 0.2f));

    wchar_t own_path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, own_path, MAX_PATH);
    // Runs this test program itself with --gtest_list_tests, which exits soon, to get a real child
    // process that ends on its own.
    std::wstring command = L"\"" + std::wstring(own_path) + L"\" --gtest_list_tests";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(own_path, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &child));
    EXPECT_TRUE(controller.wait_for_process(child.dwProcessId, 120));
    // Once the wait reports true, the child's handle must already be signalled.
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 0), WAIT_OBJECT_0);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
}

TEST(GuiControllerBar, StagesChooseTheBarModeAndProgressMovesIt) {
    GuiController controller;
    controller.start_stage("Counting", false, 0, false);
    EXPECT_TRUE(bar_is_marquee(controller));

    controller.start_stage("Copying", true, 1, false);
    EXPECT_FALSE(bar_is_marquee(controller));
    HWND bar = control(controller, KRT_IDC_PROGRESS_BAR);
    // The range is 0 to 1000. PBM_GETRANGE returns the low limit when its flag is TRUE and the
    // high limit otherwise.
    EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, FALSE, 0), 1000);
    EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, TRUE, 0), 0);
    EXPECT_EQ(bar_position(controller), 0);

    const struct {
        double fraction;
        int position;
    } cases[] = {{0.5, 500}, {0.0005, 0}, {0.9999, 999}, {1.2, 1000}};
    for (const auto& c : cases) {
        controller.update_progress(c.fraction, "");
        EXPECT_EQ(bar_position(controller), c.position) << c.fraction;
    }
    EXPECT_EQ(gui_test::window_text(static_text(controller.window())), L"Copying")
        << "an empty text leaves the status alone";

    controller.add_progress(0);
    EXPECT_EQ(bar_position(controller), 1000) << "add_progress(0) changes nothing";

    controller.show_progress(false);
    EXPECT_FALSE(IsWindowVisible(bar));
    controller.show_progress(true);
    EXPECT_TRUE(IsWindowVisible(bar));
}

TEST(GuiControllerBar, StatusTextChangesAtMostOncePerSecond) {
    GuiController controller;
    const auto shown = [&] { return gui_test::window_text(static_text(controller.window())); };
    const auto start = std::chrono::steady_clock::now();
    // The stage text is given as UTF-8 and must appear converted to wide text.
    controller.start_stage("Stage \xc3\xa4", true, 10, false);
    EXPECT_EQ(shown(), L"Stage \u00e4") << "the first text of a stage is shown at once";
    controller.update_progress(0.1, "second");
    controller.update_progress(0.2, "third\nline two");
    // The check only runs while less than 0.9 s has passed, so a slow machine does not fail it.
    if (seconds_since(start) < 0.9) {
        EXPECT_EQ(shown(), L"Stage \u00e4");
    }
    // The limit is a matter of time, not of order: wait until it has passed.
    while (seconds_since(start) < 1.2)
        Sleep(50);
    controller.update_progress(0.3, "fourth\nline two");
    // Once a second has passed, the latest text is shown as is, newline included.
    EXPECT_EQ(shown(), L"fourth\nline two");
    EXPECT_EQ(bar_position(controller), 300);
}

TEST(GuiControllerWindow, ShowWindowHidesAndShows) {
    GuiController controller;
    controller.show_window(false);
    EXPECT_FALSE(IsWindowVisible(controller.window()));
    controller.show_window(true);
    EXPECT_TRUE(IsWindowVisible(controller.window()));
}

namespace {

// What the update dialog showed, read by the helper before it answers.
struct UpdateDialogSeen {
    std::wstring caption, question, ok, cancel, link_text, link_url;
    bool link_enabled = false;
    // Starts as true, so a helper that never ran leaves a value the checks reject.
    bool progress_visible = true;
};

UpdateDialogSeen look_at_update_dialog(HWND dialog, HWND progress) {
    UpdateDialogSeen seen;
    seen.caption = gui_test::window_text(dialog);
    seen.question = gui_test::window_text(static_text(dialog));
    seen.ok = gui_test::window_text(GetDlgItem(dialog, IDOK));
    seen.cancel = gui_test::window_text(GetDlgItem(dialog, IDCANCEL));
    HWND link = GetDlgItem(dialog, KRT_IDC_CHANGELOG_LINK);
    seen.link_text = gui_test::window_text(link);
    seen.link_enabled = IsWindowEnabled(link);
    LITEM item{};
    item.mask = LIF_ITEMINDEX | LIF_URL;
    item.iLink = 0;
    // LM_GETITEM fails when the text holds no link markup, and link_url then stays empty.
    if (SendMessageW(link, LM_GETITEM, 0, reinterpret_cast<LPARAM>(&item)))
        seen.link_url = item.szUrl;
    seen.progress_visible = IsWindowVisible(progress);
    return seen;
}

} // namespace

TEST(GuiControllerUpdateDialog, EscapeAnswersNoAndOnlyWebLinksAreOffered) {
    const struct {
        const char* url;
        bool offered;
    } cases[] = {
        {"", false},
        {"C:\\Games\\KRT\\changelog.txt", false},
        {"file:///C:/Windows/System32/calc.exe", false},
        {"javascript:alert(1)", false},
        {"http:/missing.slash", false},
        {"https://example.com/changes?v=2.5", true},
        {"HTTP://EXAMPLE.COM/CHANGES", true},
    };
    LoggedController logged;
    GuiController& controller = logged.controller;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        UpdateDialogSeen seen;
        // The answerer handles the dialog from a helper thread while ask_update blocks the test
        // thread.
        DialogAnswerer answerer([&](HWND dialog) {
            seen = look_at_update_dialog(dialog, controller.window());
            gui_test::post_key(dialog, VK_ESCAPE);
        });
        // The three values are the current version, the offered version and the changelog URL.
        EXPECT_FALSE(controller.ask_update({"2.4.0.0", "2.5.0.0", c.url}));
        ASSERT_TRUE(answerer.finish());

        EXPECT_EQ(seen.caption, L"KRT Updater");
        EXPECT_EQ(seen.question,
                  L"Do you want to update to 2.5.0.0 ?\n\nCurrently installed version is 2.4.0.0");
        EXPECT_EQ(seen.ok, L"Update Now!");
        EXPECT_EQ(seen.cancel, L"Later...");
        // The progress window is hidden while the question is open and visible again after it.
        EXPECT_FALSE(seen.progress_visible);
        EXPECT_TRUE(IsWindowVisible(controller.window()));
        // Widens the URL character by character, which fits the ASCII cases of the table.
        const std::wstring url(c.url, c.url + std::strlen(c.url));
        if (c.offered) {
            EXPECT_TRUE(seen.link_enabled);
            EXPECT_EQ(seen.link_text, L"<a href=\"" + url + L"\">View Changelog</a>");
            EXPECT_EQ(seen.link_url, url);
        } else {
            EXPECT_FALSE(seen.link_enabled);
            EXPECT_EQ(seen.link_text, L"Changelog is not available");
            EXPECT_EQ(seen.link_url, L"");
        }
        const std::string log = logged.new_lines();
        // Every case logs its question and the NO answer as consecutive CRLF-ended lines.
        EXPECT_NE(log.find(std::string("STATUS: Asking to update to 2.5.0.0. Changelog: ") + c.url +
                           "\r\nSTATUS: Got NO\r\n"),
                  std::string::npos)
            << log;
    }
}

TEST(GuiControllerUpdateDialog, EnterAnswersYes) {
    LoggedController logged;
    // Enter picks the default button, "Update Now!", so the answer is YES.
    DialogAnswerer answerer([](HWND dialog) { gui_test::post_key(dialog, VK_RETURN); });
    EXPECT_TRUE(logged.controller.ask_update({"1.0", "2.0", "https://example.com/"}));
    ASSERT_TRUE(answerer.finish());
    EXPECT_NE(logged.new_lines().find("STATUS: Got YES\r\n"), std::string::npos);
}

TEST(GuiControllerSelfUpdateDialog, ShowsVersionAndChangelog) {
    LoggedController logged;
    GuiController& controller = logged.controller;
    std::wstring caption, welcome, ok, changelog;
    bool progress_visible = true;
    DialogAnswerer answerer([&](HWND dialog) {
        caption = gui_test::window_text(dialog);
        welcome = gui_test::window_text(static_text(dialog));
        ok = gui_test::window_text(GetDlgItem(dialog, IDOK));
        changelog = gui_test::window_text(GetDlgItem(dialog, KRT_IDC_CHANGELOG_TEXT));
        progress_visible = IsWindowVisible(controller.window());
        PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    controller.show_self_update_result("2.5.0.0", "- faster downloads\n- fixed \xe2\x82\xac sign");
    ASSERT_TRUE(answerer.finish());
    EXPECT_EQ(caption, L"KRT Updater");
    EXPECT_EQ(welcome, L"Welcome to KRT Updater 2.5.0.0");
    EXPECT_EQ(ok, L"Proceed");
    // Newlines in the changelog are turned into CRLF for the text box, and the UTF-8 text appears
    // converted to wide text.
    EXPECT_EQ(changelog, L"- faster downloads\r\n- fixed \u20ac sign");
    EXPECT_FALSE(progress_visible);
    EXPECT_TRUE(IsWindowVisible(controller.window()));
    EXPECT_NE(logged.new_lines().find("STATUS: Successfully updated to 2.5.0.0\r\n"), std::string::npos);
}

TEST(GuiControllerMessageBoxes, AnswersVisibilityAndLogLines) {
    using Call = std::function<bool(GuiController&)>;
    const struct {
        const char* name;
        Call call;
        WPARAM answer;
        bool result;
        bool progress_visible;
        const char* log_line;
    } cases[] = {
        {"show_message",
         [](GuiController& c) {
             c.show_message("Text one");
             return true;
         },
         IDOK, true, false, "STATUS: Text one\r\n"},
        {"show_error",
         [](GuiController& c) {
             c.show_error("Text one");
             return true;
         },
         IDOK, true, false, "ERROR: Text one\r\n"},
        {"ask_retry retry", [](GuiController& c) { return c.ask_retry("Text one"); }, IDRETRY, true,
         true, "STATUS: Got RETRY when asked to retry: Text one\r\n"},
        {"ask_retry cancel", [](GuiController& c) { return c.ask_retry("Text one"); }, IDCANCEL,
         false, true, "STATUS: Got CANCEL when asked to retry: Text one\r\n"},
        {"ask_yes_no yes", [](GuiController& c) { return c.ask_yes_no("Text one"); }, IDYES, true,
         true, "STATUS: Asking Yes/No: Text one\r\nSTATUS: Got YES when asked: Text one\r\n"},
        {"ask_yes_no no", [](GuiController& c) { return c.ask_yes_no("Text one"); }, IDNO, false,
         true, "STATUS: Got NO when asked: Text one\r\n"},
    };
    LoggedController logged;
    GuiController& controller = logged.controller;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected value, so the check fails unless the helper
        // actually looked.
        bool progress_visible = !c.progress_visible;
        DialogAnswerer answerer(
            [&](HWND box) {
                progress_visible = IsWindowVisible(controller.window());
                PostMessageW(box, WM_COMMAND, c.answer, 0);
            },
            L"Text one");
        EXPECT_EQ(c.call(controller), c.result);
        ASSERT_TRUE(answerer.finish());
        EXPECT_EQ(progress_visible, c.progress_visible);
        EXPECT_TRUE(IsWindowVisible(controller.window()));
        const std::string log = logged.new_lines();
        EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    }
}

TEST(GuiControllerRetry, RetriesWhileTheUserSaysRetry) {
    LoggedController logged;
    int runs = 0;
    // The answerer clicks Retry on the box that names the failed operation.
    DialogAnswerer answerer([](HWND box) { PostMessageW(box, WM_COMMAND, IDRETRY, 0); },
                            L"Open the file");
    // The first run throws an OSError, the box appears, and the Retry answer makes the controller
    // run the callable a second time, which succeeds.
    logged.controller.run_with_retry([&] {
        if (++runs == 1)
            throw qv::OSError("Open the file", 32);
    });
    ASSERT_TRUE(answerer.finish());
    EXPECT_EQ(runs, 2);
}

TEST(WebUrl, OnlyHttpAndHttpsInAnyCase) {
    const struct {
        const char* url;
        bool web;
    } cases[] = {
        {"http://example.com", true},
        {"https://example.com/a b", true},
        {"HtTpS://x", true},
        {"", false},
        {"http:", false},
        {"https:/x", false},
        {"httpx://x", false},
        {"file:///c:/x", false},
        {"C:\\x.txt", false},
        {" http://x", false},
        {"ftp://x", false},
        {"mailto:a@b", false},
    };
    // Only http or https in any letter case, followed by "://", counts as a web address. A leading
    // space or a single slash is rejected, while a space later in the address is accepted.
    for (const auto& c : cases)
        EXPECT_EQ(qv::Updater::is_web_url(c.url), c.web) << c.url;
}

TEST(JoiningThread, RunsTheCallableAndWaitsForIt) {
    std::atomic<int> runs{0};
    {
        qv::Updater::JoiningThread thread([&] {
            Sleep(100);
            ++runs;
        });
        // Leaving the block must wait for the sleeping callable to finish.
        EXPECT_TRUE(thread.joinable());
    }
    EXPECT_EQ(runs.load(), 1) << "the destructor waits";

    qv::Updater::JoiningThread first([&] { ++runs; });
    qv::Updater::JoiningThread second(std::move(first));
    // Moving transfers the thread, so the source is no longer joinable.
    EXPECT_FALSE(first.joinable());
    EXPECT_TRUE(second.joinable());
    second.join();
    EXPECT_FALSE(second.joinable());
    EXPECT_EQ(runs.load(), 2);

    qv::Updater::JoiningThread throwing([] { throw std::runtime_error("dropped"); });
    // An exception thrown inside the callable does not reach the caller of join.
    EXPECT_NO_THROW(throwing.join());
}
