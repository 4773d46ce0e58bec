#pragma once

// The windows behind GuiController: the progress window's procedure and
// message loop, and the two modal dialogs. Windows only.

#include <string>
#include <windows.h>

namespace qv::Updater::gui {

// The title of every window and message box.
inline constexpr const wchar_t* caption = L"KRT Updater";

// Creates the (hidden) progress window on the calling thread; null on failure.
HWND create_progress_window();
// Runs the calling thread's message loop for the progress window until
// WM_QUIT arrives.
void run_progress_loop(HWND window);

// Each dialog holds a single static text control, whatever its id.
HWND static_text_of(HWND dialog);

// Every text already converted, so that nothing can throw inside a dialog
// procedure, where an exception would have to cross the system's frames.
struct UpdateDialogTexts {
    std::wstring question;
    std::wstring changelog_url; // empty unless it is an HTTP or HTTPS URL
};

struct SelfUpdateDialogTexts {
    std::wstring welcome;
    std::wstring changelog;
};

// The id the dialog ended with, or -1 when it could not be shown.
INT_PTR run_update_dialog(const UpdateDialogTexts& texts);
INT_PTR run_self_update_dialog(const SelfUpdateDialogTexts& texts);

} // namespace qv::Updater::gui
