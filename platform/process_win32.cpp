#include "platform/process.hpp"

#include "platform/os_error.hpp"
#include "platform/unique_handle_win32.hpp"

#include <shellapi.h>

#include <stdexcept>

namespace qv {

namespace {

using win32::UniqueHandle;

// Waits for the process without a time limit; -1 when its code cannot be read.
int wait_for_exit_code(HANDLE process) {
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code))
        return -1;
    return static_cast<int>(code);
}

void require_program(const ArgumentList& arguments) {
    if (arguments.empty())
        throw std::invalid_argument("No program to run");
}

// Holds the token of this process and releases it when it goes.
UniqueHandle open_own_token() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        throw OSError("OpenProcessToken failed", ::GetLastError());
    return UniqueHandle(token);
}

// Without the shutdown privilege enabled, the restart requests are refused.
void enable_shutdown_privilege() {
    const UniqueHandle token = open_own_token();
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!::LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &privileges.Privileges[0].Luid) ||
        !::AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr))
        throw OSError("AdjustTokenPrivileges failed", ::GetLastError());
}

using InitiateShutdownFunction = DWORD(WINAPI*)(LPWSTR, LPWSTR, DWORD, DWORD, DWORD);

// Vista and later; looked up so that older systems still start the program.
InitiateShutdownFunction find_initiate_shutdown() {
    const HMODULE advapi = ::GetModuleHandleA("Advapi32.dll");
    if (advapi == nullptr)
        return nullptr;
    const FARPROC address = ::GetProcAddress(advapi, "InitiateShutdownW");
    // The detour through a function type without parameters is the
    // sanctioned way to convert between unrelated function pointers.
    return reinterpret_cast<InitiateShutdownFunction>(reinterpret_cast<void (*)()>(address));
}

constexpr DWORD shutdown_reason = SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_APPLICATION |
                                  SHTDN_REASON_MINOR_INSTALLATION;

} // namespace

int run_process(const ArgumentList& arguments, bool wait) {
    require_program(arguments);
    // CreateProcessW may write into the command line, so it gets a copy.
    NativeString command_line = join_arguments(arguments, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                          CREATE_DEFAULT_ERROR_MODE | CREATE_NEW_CONSOLE, nullptr, nullptr, &startup,
                          &created))
        throw OSError("Can't run " + to_utf8(arguments[0]), ::GetLastError());
    const UniqueHandle process(created.hProcess);
    UniqueHandle(created.hThread).reset(); // only the process is waited for
    return wait ? wait_for_exit_code(process.get()) : 0;
}

int run_elevated(const ArgumentList& arguments) {
    require_program(arguments);
    const NativeString file = to_backslashes(arguments[0]);
    const NativeString parameters = join_arguments(arguments, 1);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    // Fails too when the user declines the elevation prompt.
    if (!::ShellExecuteExW(&info))
        throw OSError("RunAs: " + to_utf8(arguments[0]), ::GetLastError());
    const UniqueHandle process(info.hProcess);
    // The shell may hand the file to a running program and give no process.
    if (!process.valid())
        return -1;
    return wait_for_exit_code(process.get());
}

void restart_computer(const std::string& message) {
    enable_shutdown_privilege();
    NativeString text = from_utf8(message);
    if (const InitiateShutdownFunction initiate = find_initiate_shutdown()) {
        const DWORD result =
            initiate(nullptr, text.data(), 0, SHUTDOWN_RESTART | SHUTDOWN_RESTARTAPPS, shutdown_reason);
        if (result != ERROR_SUCCESS)
            throw OSError("InitiateShutdown failed", result);
        return;
    }
    if (!::ExitWindowsEx(EWX_REBOOT | EWX_RESTARTAPPS, shutdown_reason))
        throw OSError("ExitWindowsEx failed", ::GetLastError());
}

} // namespace qv
