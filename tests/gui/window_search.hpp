#pragma once

// Finding and answering the windows a test has made another thread or
// process open, with polling and generous time limits: under Wine a window
// may take seconds to appear.

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

namespace gui_test {

std::wstring window_text(HWND window);
std::wstring class_name(HWND window);
// The texts of all child windows, in the order the system lists them.
std::vector<std::wstring> child_texts(HWND window);
bool has_child_text(HWND window, const std::wstring& text);

// A visible top-level dialog titled "KRT Updater" that belongs to the thread
// (when thread_id is not 0) or to the process (when process_id is not 0), and
// that has a child window whose text contains `inside` (when not empty).
struct DialogQuery {
    DWORD thread_id = 0;
    DWORD process_id = 0;
    std::wstring inside;
};
HWND find_dialog(const DialogQuery& query);
// Polls until the dialog exists; null when the time is up.
HWND wait_for_dialog(const DialogQuery& query, double seconds);

// Waits polling until the condition holds; false when the time is up.
bool wait_until(const std::function<bool()>& condition, double seconds);

// Waits on a thread of its own for a dialog of the calling thread, which is
// about to open one and block in it, and lets `answer` inspect and close it.
// When no dialog appears in time, every dialog of that thread is cancelled
// so that the test fails instead of hanging.
class DialogAnswerer {
public:
    explicit DialogAnswerer(std::function<void(HWND)> answer, std::wstring inside = {});
    ~DialogAnswerer();
    DialogAnswerer(const DialogAnswerer&) = delete;
    DialogAnswerer& operator=(const DialogAnswerer&) = delete;

    // Joins the helper; true when it found and answered a dialog.
    bool finish();

private:
    std::atomic<bool> found_{false};
    std::thread helper_;
};

// Posts a key press (down and up) to a window.
void post_key(HWND window, WPARAM key);

} // namespace gui_test
