/*
 * Drives the desktop progress window from the command thread, while a dedicated thread creates
 * that window and runs its message loop; message boxes and the two dialogs run on the command
 * thread. The constructor blocks until the window thread sets ready_event_ or ends, and only then
 * reads window_. The destructor posts WM_QUIT, joins the thread and closes the log. The
 * manual-reset cancel_event_ is set through the window's buttons, read by is_cancelled, sleep and
 * wait_for_process, and cleared by start_stage.
 */
#include "platform/os_error.hpp"
#include "platform/path.hpp"
#include "platform/system.hpp"
#include "ui/gui_controller.hpp"
#include "ui/gui_controller_dialogs.hpp"
#include "ui/resources/resource_ids.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <commctrl.h>

namespace qv::Updater {

namespace {

constexpr UINT box_flags = MB_TASKMODAL | MB_SETFOREGROUND | MB_TOPMOST;

OwnedHandle create_event(bool manual_reset) {
    HANDLE event = CreateEventW(nullptr, manual_reset, FALSE, nullptr);
    if (!event)
        throw OSError("Create event", GetLastError());
    return OwnedHandle(event);
}

// Milliseconds for the wait functions; negative times do not wait.
DWORD to_milliseconds(float milliseconds) {
    // Zero and negative times give 0, so the wait functions check once and return.
    return milliseconds <= 0 ? 0 : static_cast<DWORD>(std::min(milliseconds, 4294967295.0f));
}

} // namespace

// The cancel event is manual-reset so that, once set, every later wait sees it; ready_event_ is
// auto-reset.
GuiController::GuiController()
    : cancel_event_(create_event(true)), ready_event_(create_event(false)) {
    write_log_banner();
    // The link class serves the update dialog.
    const INITCOMMONCONTROLSEX classes{sizeof(INITCOMMONCONTROLSEX),
                                       ICC_PROGRESS_CLASS | ICC_LINK_CLASS};
    InitCommonControlsEx(&classes);
    window_thread_ = JoiningThread([this] { run_window_thread(); });
    // Waiting on the thread too means a window thread that died early cannot
    // leave the process waiting for ever.
    const HANDLE ready[] = {ready_event_.get(), window_thread_.native_handle()};
    WaitForMultipleObjects(2, ready, FALSE, INFINITE);
    // A null window_ means the window thread failed, and window_error_ then holds its GetLastError
    // code.
    if (!window_)
        throw OSError("Create progress window", window_error_);
}

GuiController::~GuiController() {
    // WM_QUIT makes GetMessageW return 0 and ends run_progress_loop, so the window thread destroys
    // its window and ends before the join returns.
    PostMessageW(window_, WM_QUIT, 0, 0);
    try {
        window_thread_.join();
    } catch (const ThreadWaitError& error) {
        log_error("%s", error.what());
    }
    close_log_file();
}

void GuiController::run_window_thread() {
    HWND window = gui::create_progress_window();
    if (!window) {
        window_error_ = GetLastError();
        SetEvent(ready_event_.get());
        return;
    }
    // The cancel event is attached before the window is shown, so no click finds the user data
    // empty.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cancel_event_.get()));
    SetWindowTextW(window, gui::caption);
    ShowWindow(window, SW_SHOW);
    // window_ is set before ready_event_ is signalled, which the constructor relies on when it
    // reads window_ after its wait.
    window_ = window;
    SetEvent(ready_event_.get());
    gui::run_progress_loop(window);
    // Only the thread that created a window may destroy it.
    DestroyWindow(window);
}

bool GuiController::is_cancelled() {
    return WaitForSingleObject(cancel_event_.get(), 0) == WAIT_OBJECT_0;
}

void GuiController::sleep(float seconds) {
    // The time is rounded up so short sleeps still wait: 0.0015 seconds becomes 2 ms. Once the
    // cancel event is set, every sleep throws until start_stage clears it.
    const DWORD milliseconds = to_milliseconds(std::ceil(seconds * 1000.0f));
    if (WaitForSingleObject(cancel_event_.get(), milliseconds) == WAIT_OBJECT_0)
        throw UserCancelled();
}

void GuiController::start_stage(const std::string& text, bool cancellable, std::uint64_t total,
                                bool show_rate) {
    Controller::start_stage(text, cancellable, total, show_rate);
    // The reset comes after the base part, so a cancel from the previous stage does not carry
    // over.
    ResetEvent(cancel_event_.get());
    // A total of zero switches the bar to marquee.
    set_bar_mode(total != 0);
    // Clearing the throttle lets the new stage's text show at once.
    last_text_time_ = -1;
    update_progress(0, text);
    ShowWindow(GetDlgItem(window_, IDCANCEL), cancellable ? SW_SHOWNORMAL : SW_HIDE);
}

void GuiController::set_bar_mode(bool determinate) {
    HWND bar = GetDlgItem(window_, KRT_IDC_PROGRESS_BAR);
    const LONG_PTR style = GetWindowLongPtrW(bar, GWL_STYLE);
    if (determinate) {
        // Stops the animation timer, which the style alone would leave running.
        SendMessageW(bar, PBM_SETMARQUEE, FALSE, 0);
        SetWindowLongPtrW(bar, GWL_STYLE, style & ~LONG_PTR{PBS_MARQUEE});
        // Positions run from 0 to KRT_PROGRESS_RANGE, the same scale update_progress multiplies
        // by.
        SendMessageW(bar, PBM_SETRANGE, 0, MAKELPARAM(0, KRT_PROGRESS_RANGE));
    } else {
        SetWindowLongPtrW(bar, GWL_STYLE, style | PBS_MARQUEE);
        SendMessageW(bar, PBM_SETMARQUEE, TRUE, 0);
    }
}

void GuiController::show_progress(bool visible) {
    ShowWindow(GetDlgItem(window_, KRT_IDC_PROGRESS_BAR), visible ? SW_SHOW : SW_HIDE);
}

void GuiController::show_window(bool visible) {
    ShowWindow(window_, visible ? SW_SHOW : SW_HIDE);
}

void GuiController::run_with_retry(const std::function<void()>& action) {
    run_with_retry_using_ask(action);
}

void GuiController::show_message_box(const std::string& text, unsigned int icon) {
    // The text is converted before the window is hidden, so a failed conversion leaves the window
    // visible.
    const NativeString wide = from_utf8(text);
    show_window(false);
    MessageBoxW(nullptr, wide.c_str(), gui::caption, MB_OK | icon | box_flags);
    show_window(true);
}

void GuiController::show_message(const std::string& text) {
    log_status("%s", text.c_str());
    show_message_box(text, MB_ICONINFORMATION);
}

void GuiController::show_error(const std::string& text) {
    log_error("%s", text.c_str());
    show_message_box(text, MB_ICONERROR);
}

bool GuiController::ask_retry(const std::string& text) {
    const int answer = MessageBoxW(nullptr, from_utf8(text).c_str(), gui::caption,
                                   MB_RETRYCANCEL | MB_ICONERROR | box_flags);
    // Any answer but Retry, including a box that failed to show, counts as cancel.
    const bool retry = answer == IDRETRY;
    log_status("Got %s when asked to retry: %s", retry ? "RETRY" : "CANCEL", text.c_str());
    return retry;
}

bool GuiController::ask_update(const UpdateOffer& offer) {
    log_status("Asking to update to %s. Changelog: %s", offer.new_version.c_str(),
               offer.changelog_url.c_str());
    gui::UpdateDialogTexts texts;
    texts.question = from_utf8("Do you want to update to " + offer.new_version +
                               " ?\n\nCurrently installed version is " + offer.installed_version);
    if (is_web_url(offer.changelog_url))
        texts.changelog_url = from_utf8(offer.changelog_url);
    show_window(false);
    const INT_PTR result = gui::run_update_dialog(texts);
    show_window(true);
    // A dialog that could not be shown (-1) does not count as a refusal.
    const bool yes = result != IDCANCEL;
    log_status("Got %s", yes ? "YES" : "NO");
    return yes;
}

void GuiController::show_self_update_result(const std::string& version,
                                            const std::string& changelog) {
    log_status("Successfully updated to %s", version.c_str());
    const gui::SelfUpdateDialogTexts texts{from_utf8("Welcome to KRT Updater " + version),
                                           from_utf8(changelog)};
    show_window(false);
    gui::run_self_update_dialog(texts);
    show_window(true);
}

bool GuiController::ask_yes_no(const std::string& question) {
    log_status("Asking Yes/No: %s", question.c_str());
    const int answer = MessageBoxW(nullptr, from_utf8(question).c_str(), gui::caption,
                                   MB_YESNO | MB_ICONERROR | box_flags);
    const bool yes = answer == IDYES;
    log_status("Got %s when asked: %s", yes ? "YES" : "NO", question.c_str());
    return yes;
}

bool GuiController::wait_for_process(std::uint32_t process_id, float seconds) {
    const OwnedHandle process(OpenProcess(SYNCHRONIZE, FALSE, process_id));
    if (!process.get())
        return true; // gone already, or never there
    // The process comes first, so it wins when both are signalled.
    const HANDLE handles[] = {process.get(), cancel_event_.get()};
    // Seconds are not rounded up here, so 0.0005 seconds truncates to 0 ms and a single check.
    // WAIT_FAILED or any other result throws OSError.
    switch (WaitForMultipleObjects(2, handles, FALSE, to_milliseconds(seconds * 1000.0f))) {
    case WAIT_OBJECT_0:
        return true;
    case WAIT_OBJECT_0 + 1:
        throw UserCancelled();
    case WAIT_TIMEOUT:
        return false;
    default:
        throw OSError("Wait for process", GetLastError());
    }
}

void GuiController::update_progress(double fraction, const std::string& text) {
    // Clamped only to keep the conversion defined; the bar shows anything
    // above its range as full.
    const double position =
        std::clamp(fraction * KRT_PROGRESS_RANGE, double{INT_MIN}, double{INT_MAX});
    SendMessageW(GetDlgItem(window_, KRT_IDC_PROGRESS_BAR), PBM_SETPOS,
                 static_cast<WPARAM>(static_cast<int>(position)), 0);
    if (text.empty())
        return;
    const double now = elapsed_seconds();
    // Text is written on the stage's first call, or when more than one second has passed since the
    // last write. After a write at 10.0 s, a call at 10.8 s is skipped and one at 11.2 s is shown.
    // The bar position above moves on every call.
    if (last_text_time_ >= 0 && now - last_text_time_ <= 1.0)
        return;
    SetWindowTextW(gui::static_text_of(window_), from_utf8(text).c_str());
    last_text_time_ = now;
}

void GuiController::debug_output(const std::string& line) {
    // Lines reach here already ending in a newline, as write_log_line ensures.
    OutputDebugStringA(line.c_str());
}

} // namespace qv::Updater
