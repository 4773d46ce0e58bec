/*
 * Win32 helpers that let GUI tests find and answer dialog boxes opened by another thread or
 * process. The text readers feed `matches`, which filters by owning thread or process before it
 * checks visibility, class, title and child texts. `find_dialog` runs that test over the top-level
 * windows, and `wait_for_dialog` polls it through `wait_until`. `DialogAnswerer` runs that wait on
 * a helper thread against the constructing thread's id and, when no dialog appears, posts cancel
 * commands so the blocked thread can return. `found_` is the only state the two threads share, and
 * it is read only after `finish` joins.
 */
#include "gui/window_search.hpp"

#include <chrono>

namespace gui_test {

std::wstring window_text(HWND window) {
    // The zeroed buffer makes the result empty when the call fails; titles longer than 4095
    // characters come back cut.
    wchar_t buffer[4096] = {};
    GetWindowTextW(window, buffer, static_cast<int>(std::size(buffer)));
    return buffer;
}

std::wstring class_name(HWND window) {
    wchar_t buffer[256] = {};
    GetClassNameW(window, buffer, static_cast<int>(std::size(buffer)));
    return buffer;
}

std::vector<std::wstring> child_texts(HWND window) {
    std::vector<std::wstring> texts;
    // EnumChildWindows also visits grandchildren, so text inside nested controls counts for
    // `has_child_text` as well.
    EnumChildWindows(
        window,
        [](HWND child, LPARAM state) -> BOOL {
            reinterpret_cast<std::vector<std::wstring>*>(state)->push_back(window_text(child));
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&texts));
    return texts;
}

bool has_child_text(HWND window, const std::wstring& text) {
    for (const auto& child : child_texts(window)) {
        if (child.find(text) != std::wstring::npos)
            return true;
    }
    return false;
}

namespace {

struct Search {
    const DialogQuery* query;
    HWND found = nullptr;
};

bool matches(HWND window, const DialogQuery& query) {
    DWORD process = 0;
    // The thread and process ids are compared before anything else, so windows of other owners are
    // rejected without fetching their text.
    const DWORD thread = GetWindowThreadProcessId(window, &process);
    if ((query.thread_id && thread != query.thread_id) ||
        (query.process_id && process != query.process_id))
        return false;
    return IsWindowVisible(window) && class_name(window) == L"#32770" &&
           window_text(window) == L"KRT Updater" &&
           (query.inside.empty() || has_child_text(window, query.inside));
}

} // namespace

HWND find_dialog(const DialogQuery& query) {
    Search search{&query};
    EnumWindows(
        [](HWND window, LPARAM state) -> BOOL {
            auto* search = reinterpret_cast<Search*>(state);
            if (!matches(window, *search->query))
                return TRUE;
            search->found = window;
            // Returning FALSE stops the enumeration, so the first match in the system's listing
            // order wins.
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

bool wait_until(const std::function<bool()>& condition, double seconds) {
    // The condition is tested once before the deadline is checked, so a time of 0 still gives it
    // one try.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        // With 20 ms between polls, a 60-second wait makes at most about 3000 calls to the
        // condition.
        Sleep(20);
    }
}

HWND wait_for_dialog(const DialogQuery& query, double seconds) {
    HWND found = nullptr;
    wait_until([&] { return (found = find_dialog(query)) != nullptr; }, seconds);
    return found;
}

namespace {

void cancel_dialogs_of(DWORD thread_id) {
    EnumThreadWindows(
        thread_id,
        [](HWND window, LPARAM) -> BOOL {
            if (class_name(window) == L"#32770")
                PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
            return TRUE;
        },
        0);
}

} // namespace

DialogAnswerer::DialogAnswerer(std::function<void(HWND)> answer, std::wstring inside) {
    // Read here, before the helper starts, because inside the helper GetCurrentThreadId would give
    // the helper's own id.
    const DWORD owner = GetCurrentThreadId();
    helper_ = std::thread([this, owner, answer = std::move(answer), inside = std::move(inside)] {
        DialogQuery query;
        query.thread_id = owner;
        query.inside = inside;
        if (HWND dialog = wait_for_dialog(query, 60)) {
            found_ = true;
            answer(dialog);
        } else {
            // Posting IDCANCEL to each dialog of the owner ends its modal loop, so the owner
            // returns instead of blocking forever.
            cancel_dialogs_of(owner);
        }
    });
}

DialogAnswerer::~DialogAnswerer() {
    // Joining here means destruction can take the helper's full 60-second wait when `finish` was
    // not called.
    if (helper_.joinable())
        helper_.join();
}

bool DialogAnswerer::finish() {
    if (helper_.joinable())
        helper_.join();
    return found_;
}

void post_key(HWND window, WPARAM key) {
    PostMessageW(window, WM_KEYDOWN, key, 1);
    // The key-up lParam sets bits 30 and 31, the previous-state and transition flags that WM_KEYUP
    // carries, with a repeat count of 1.
    PostMessageW(window, WM_KEYUP, key, 1 | (3u << 30));
}

} // namespace gui_test
