#include "ui/gui_controller.hpp"
#include "ui/gui_controller_dialogs.hpp"
#include "ui/resources/resource_ids.h"

#include <cctype>
#include <commctrl.h>
#include <shellapi.h>

namespace qv::Updater {

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    }
    return true;
}

} // namespace

bool is_web_url(std::string_view url) {
    return starts_with_ignoring_case(url, "http://") || starts_with_ignoring_case(url, "https://");
}

namespace gui {

namespace {

bool is_answer(WPARAM command) {
    const WORD id = LOWORD(command);
    return id == IDOK || id == IDCANCEL;
}

// The progress window keeps cancel_event as its user data, so that the
// window thread never has to reach into the controller.
void request_cancel(HWND window) {
    if (HANDLE event = reinterpret_cast<HANDLE>(GetWindowLongPtrW(window, GWLP_USERDATA)))
        SetEvent(event);
}

// Cancel, Esc and Enter all ask to cancel; the window itself never closes.
INT_PTR CALLBACK progress_procedure(HWND window, UINT message, WPARAM wparam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        return TRUE;
    case WM_COMMAND:
        if (!is_answer(wparam))
            return FALSE;
        request_cancel(window);
        return TRUE;
    default:
        return FALSE;
    }
}

// The link's markup; a quotation mark would end the href attribute early.
std::wstring link_markup(const std::wstring& url) {
    std::wstring href;
    for (const wchar_t c : url) {
        if (c == L'"')
            href += L"%22";
        else
            href += c;
    }
    return L"<a href=\"" + href + L"\">View Changelog</a>";
}

void init_update_dialog(HWND dialog, const UpdateDialogTexts& texts) {
    SetWindowTextW(dialog, caption);
    SetWindowTextW(static_text_of(dialog), texts.question.c_str());
    SetDlgItemTextW(dialog, IDOK, L"Update Now!");
    SetDlgItemTextW(dialog, IDCANCEL, L"Later...");
    HWND link = GetDlgItem(dialog, KRT_IDC_CHANGELOG_LINK);
    if (!texts.changelog_url.empty()) {
        SetWindowTextW(link, link_markup(texts.changelog_url).c_str());
        return;
    }
    // EnableWindow sets WS_DISABLED and also tells the control to redraw.
    EnableWindow(link, FALSE);
    SetWindowTextW(link, L"Changelog is not available");
}

// Opens the URL that was checked when the dialog began, never the text the
// link control hands back, so nothing but HTTP and HTTPS reaches the shell.
void open_changelog(HWND dialog) {
    const auto* texts =
        reinterpret_cast<const UpdateDialogTexts*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (texts && !texts->changelog_url.empty())
        ShellExecuteW(nullptr, L"open", texts->changelog_url.c_str(), nullptr, nullptr, SW_SHOW);
}

bool is_link_activation(LPARAM lparam) {
    const auto* header = reinterpret_cast<const NMHDR*>(lparam);
    return header->idFrom == KRT_IDC_CHANGELOG_LINK &&
           (header->code == NM_CLICK || header->code == NM_RETURN);
}

INT_PTR CALLBACK update_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_INITDIALOG:
        SetWindowLongPtrW(dialog, DWLP_USER, lparam);
        init_update_dialog(dialog, *reinterpret_cast<const UpdateDialogTexts*>(lparam));
        return TRUE;
    case WM_NOTIFY:
        if (!is_link_activation(lparam))
            return FALSE;
        open_changelog(dialog);
        return TRUE;
    case WM_COMMAND:
        if (!is_answer(wparam))
            return FALSE;
        EndDialog(dialog, LOWORD(wparam));
        return TRUE;
    default:
        return FALSE;
    }
}

// A multi-line edit control breaks lines only at "\r\n".
std::wstring with_crlf(const std::wstring& text) {
    std::wstring result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r'))
            result += L'\r';
        result += text[i];
    }
    return result;
}

void init_self_update_dialog(HWND dialog, const SelfUpdateDialogTexts& texts) {
    SetWindowTextW(dialog, caption);
    SetWindowTextW(static_text_of(dialog), texts.welcome.c_str());
    SetDlgItemTextW(dialog, IDOK, L"Proceed");
    SetDlgItemTextW(dialog, KRT_IDC_CHANGELOG_TEXT, with_crlf(texts.changelog).c_str());
}

INT_PTR CALLBACK self_update_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_INITDIALOG:
        init_self_update_dialog(dialog, *reinterpret_cast<const SelfUpdateDialogTexts*>(lparam));
        return TRUE;
    case WM_COMMAND:
        if (!is_answer(wparam))
            return FALSE;
        EndDialog(dialog, LOWORD(wparam));
        return TRUE;
    default:
        return FALSE;
    }
}

INT_PTR run_modal(int resource, DLGPROC procedure, const void* texts) {
    return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(resource), nullptr,
                           procedure, reinterpret_cast<LPARAM>(texts));
}

} // namespace

HWND create_progress_window() {
    return CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(KRT_IDD_PROGRESS),
                              nullptr, progress_procedure, 0);
}

void run_progress_loop(HWND window) {
    MSG message;
    for (;;) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0 || got == -1)
            return;
        if (IsWindow(window) && IsDialogMessageW(window, &message))
            continue;
        // Nothing else on this thread needs dispatching; a stray answer
        // command still counts as a cancel request.
        TranslateMessage(&message);
        if (message.message == WM_COMMAND && is_answer(message.wParam))
            request_cancel(window);
    }
}

HWND static_text_of(HWND dialog) {
    return FindWindowExW(dialog, nullptr, L"Static", nullptr);
}

INT_PTR run_update_dialog(const UpdateDialogTexts& texts) {
    return run_modal(KRT_IDD_UPDATE, update_procedure, &texts);
}

INT_PTR run_self_update_dialog(const SelfUpdateDialogTexts& texts) {
    return run_modal(KRT_IDD_SELF_UPDATE, self_update_procedure, &texts);
}

} // namespace gui

} // namespace qv::Updater
