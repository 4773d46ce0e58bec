/*
 * The Windows side of the same child-process helper, built on CreateProcessW. The constructor
 * builds a UTF-16 command line and an environment block from the options. It opens inheritable
 * handles to the error file and to NUL for standard output, and gives the read end of a pipe as
 * standard input. It then starts the child in its own process group, writes the input, and closes
 * the write end when feeder leaves scope. wait is wait_for without a limit, and both store the
 * exit code in status_ once. The destructor terminates a child not yet waited for and closes the
 * process handle.
 */
#include "support/child_process.hpp"
#include "support/test_support.hpp"

#include "platform/process.hpp"
#include "platform/unique_handle_win32.hpp"

#include <chrono>
#include <csignal>
#include <cwctype>
#include <stdexcept>
#include <thread>

namespace krt_test {

namespace {

using qv::NativeString;
using qv::win32::UniqueHandle;

// Reads GetLastError from the call that just failed, so it must run before any other API call can
// overwrite that code.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + " failed: " + std::to_string(::GetLastError()));
}

// Compares ordinally and without case, so Path and PATH are treated as one variable name, as
// Windows does.
bool same_name(const NativeString& a, const NativeString& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The parent's environment with the options' variables added or replaced,
// as the double-NUL-terminated block CreateProcessW takes.
std::wstring environment_block(const std::map<std::string, std::string>& added) {
    std::vector<std::pair<NativeString, NativeString>> variables;
    if (wchar_t* strings = ::GetEnvironmentStringsW()) {
        // The block is a run of NUL-terminated strings that ends with an empty one; at steps past
        // each string and its NUL.
        for (const wchar_t* at = strings; *at; at += wcslen(at) + 1) {
            const NativeString entry(at);
            // Entries such as "=C:=C:\dir" start with their separator.
            const std::size_t equals = entry.find(L'=', 1);
            // Searching from index 1 splits "=C:=C:\dir" into the name "=C:" and the value
            // "C:\dir"; an entry with no further '=' is dropped.
            if (equals != NativeString::npos)
                variables.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
        }
        ::FreeEnvironmentStringsW(strings);
    }
    for (const auto& [name, value] : added) {
        const NativeString wide_name = qv::from_utf8(name);
        // Every case-insensitive match is removed before the append, so adding Path over an
        // inherited PATH leaves a single entry, placed last.
        std::erase_if(variables, [&](const auto& variable) { return same_name(variable.first, wide_name); });
        variables.emplace_back(wide_name, qv::from_utf8(value));
    }
    std::wstring block;
    for (const auto& [name, value] : variables)
        block += name + L"=" + value + L'\0';
    // This extra NUL, after the last entry's own NUL, ends the block.
    block += L'\0';
    return block;
}

// The handle is inheritable so that CreateProcessW, called with inheritance on, passes it to the
// child; the share modes let the test read the file while the child writes it.
UniqueHandle inheritable_file(const std::filesystem::path& path, DWORD access, DWORD creation) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    UniqueHandle file(::CreateFileW(path.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, creation, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        fail("opening " + path.string());
    return file;
}

void feed(HANDLE pipe, const std::string& input) {
    DWORD written = 0;
    if (!input.empty() && !::WriteFile(pipe, input.data(), static_cast<DWORD>(input.size()), &written, nullptr))
        fail("feeding standard input");
}

} // namespace

ChildProcess::ChildProcess(const std::string& program, const ChildOptions& options) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Large enough for any test's input: the child need not read it first.
    if (!::CreatePipe(&read_end, &write_end, &inherit, 1 << 16))
        fail("CreatePipe");
    // Both pipe ends are owned from here, so an exception below still closes them.
    const UniqueHandle input(read_end);
    // The write end is made non-inheritable before the child starts; otherwise the child would
    // hold a copy of it and never see end of input.
    UniqueHandle feeder(write_end);
    ::SetHandleInformation(feeder.get(), HANDLE_FLAG_INHERIT, 0);

    // FILE_APPEND_DATA with OPEN_ALWAYS creates the file or appends to it, keeping earlier
    // content.
    const UniqueHandle error = options.standard_error_file.empty()
                                   ? inheritable_file("NUL", GENERIC_WRITE, OPEN_EXISTING)
                                   : inheritable_file(options.standard_error_file, FILE_APPEND_DATA, OPEN_ALWAYS);
    const UniqueHandle output = inheritable_file("NUL", GENERIC_WRITE, OPEN_EXISTING);

    // The program path goes first in the argument list, as the child's own first argument.
    qv::ArgumentList arguments{qv::from_utf8(program)};
    for (const auto& argument : options.arguments)
        arguments.push_back(qv::from_utf8(argument));
    // Kept as a mutable string because CreateProcessW may write into the command line buffer it is
    // given.
    NativeString command_line = qv::join_arguments(arguments, 0);
    // The block is wide, so CreateProcessW gets CREATE_UNICODE_ENVIRONMENT below.
    std::wstring environment = environment_block(options.environment);
    const std::wstring directory = options.working_directory.wstring();

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // STARTF_USESTDHANDLES makes the child use the three handles below instead of the parent's.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = output.get();
    startup.hStdError = error.get();
    PROCESS_INFORMATION created{};
    // A process group of its own, so that Ctrl+Break can be sent to it alone.
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, environment.data(),
                          directory.empty() ? nullptr : directory.c_str(), &startup, &created))
        fail("starting " + program);
    // The thread handle is not needed, so the temporary closes it at once; the process handle
    // stays in process_ for waiting and ending.
    UniqueHandle(created.hThread).reset();
    process_ = created.hProcess;
    pid_ = static_cast<int>(created.dwProcessId);
    // The input is written only once the child exists, into a pipe whose buffer was sized at 1 <<
    // 16 bytes; feeder closes at the end of the constructor, giving the child end of input.
    feed(feeder.get(), options.standard_input);
}

ChildProcess::~ChildProcess() {
    // The child ends with exit code 1; owned then closes the process handle whether or not the
    // child was reaped.
    if (!reaped_)
        ::TerminateProcess(process_, 1);
    const UniqueHandle owned(process_);
}

int ChildProcess::wait() {
    int status = 0;
    // -1 selects INFINITE in wait_for, so this returns only after the child has ended.
    wait_for(-1, status);
    return status;
}

bool ChildProcess::wait_for(double seconds, int& status) {
    if (!reaped_) {
        // Seconds become whole milliseconds, truncated: 0.0255 waits 25 ms. A negative value waits
        // without limit.
        const DWORD limit = seconds < 0 ? INFINITE : static_cast<DWORD>(seconds * 1000);
        // A timeout or a failed wait both answer false and leave reaped_ unset, so a later call
        // waits again.
        if (::WaitForSingleObject(process_, limit) != WAIT_OBJECT_0)
            return false;
        DWORD code = 0;
        ::GetExitCodeProcess(process_, &code);
        // An exit through TerminateProcess with -15 reads back as 0xFFFFFFF1 and casts to -15,
        // matching the negative signal number a POSIX wait reports.
        status_ = static_cast<int>(code);
        reaped_ = true;
    }
    status = status_;
    return true;
}

// SIGINT is Ctrl+Break to the child's process group (Ctrl+C cannot be sent
// to one); anything else ends the process with -number, as a POSIX wait
// reports a signal.
void ChildProcess::signal(int number) {
    // The child was created as a process group leader, so its pid names its group; if the event
    // cannot be sent, SIGINT falls through to TerminateProcess like any other number.
    if (number == SIGINT && ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_)))
        return;
    ::TerminateProcess(process_, static_cast<UINT>(-number));
}

int run_child(const std::string& program, const ChildOptions& options) {
    ChildProcess child(program, options);
    return child.wait();
}

// The same polling as on POSIX: every 20 ms, with a missing file counting as not yet written.
bool wait_for_text(const std::filesystem::path& file, const std::string& text, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        std::error_code missing;
        if (std::filesystem::exists(file, missing) && read_text_file(file).find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace krt_test
