/*
 * Windows versions of the same system queries, through the Win32 API. They cover version
 * resources, the module path, GetVersionExA for the OS version, and locale info. They also cover
 * UTC system time, the performance counter and the process's command line.
 */
#include "platform/system.hpp"

#include "platform/process.hpp"
#include "platform/unique_handle_win32.hpp"

#include <shellapi.h>

#include <cstdio>
#include <memory>

namespace qv {

namespace {

OSVERSIONINFOA version_info() {
    OSVERSIONINFOA info{};
    // GetVersionExA needs the structure's size set before the call.
    info.dwOSVersionInfoSize = sizeof info;
    ::GetVersionExA(&info);
    return info;
}

// Frees what the system allocated with LocalAlloc.
struct LocalFreer {
    // Lets unique_ptr release the argument array that CommandLineToArgvW allocates.
    void operator()(void* memory) const { ::LocalFree(memory); }
};

// Joins two 32-bit halves, high first: combine(1, 2) is 0x100000002.
std::uint64_t combine(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

} // namespace

PackedVersion file_version(const NativeString& path) {
    if (path.empty())
        return 0;
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    // A size of 0 means there is no version resource or the call failed; both answer 0.
    if (size == 0)
        return 0;
    std::vector<unsigned char> data(size);
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, data.data()))
        return 0;
    void* value = nullptr;
    UINT length = 0;
    // The root block "\\" is the fixed file info; a missing or too short answer counts as no
    // version.
    if (!::VerQueryValueA(data.data(), "\\", &value, &length) || value == nullptr ||
        length < sizeof(VS_FIXEDFILEINFO))
        return 0;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    // dwFileVersionMS holds the first two groups and dwFileVersionLS the last two, which matches
    // PackedVersion's layout.
    return combine(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
}

// Starts with the classic 260 units and grows when the name was cut.
NativeString module_file_name() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return NativeString();
        // When the name is cut, the returned length equals the buffer size, so only a shorter
        // length proves it is whole.
        if (length < buffer.size())
            return NativeString(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

const char* arch_name() { return "x86_64"; }

// The third group stays 0: a requirement of 6.1 is met by 6.1 of any build.
PackedVersion os_version_number() {
    const OSVERSIONINFOA info = version_info();
    // Example: 6.1 build 7601 gives 6.1.0.7601. The build number is masked to 16 bits.
    return (static_cast<PackedVersion>(info.dwMajorVersion & 0xffff) << 48) |
           (static_cast<PackedVersion>(info.dwMinorVersion & 0xffff) << 32) |
           static_cast<PackedVersion>(info.dwBuildNumber & 0xffff);
}

std::string os_description() {
    const OSVERSIONINFOA info = version_info();
    char text[128];
    // Example: "Windows NT 6.1.7601; Win64; en-US".
    std::snprintf(text, sizeof text, "Windows NT %d.%d.%d; %s; %s", static_cast<int>(info.dwMajorVersion),
                  static_cast<int>(info.dwMinorVersion), static_cast<int>(info.dwBuildNumber), "Win64",
                  locale_name().c_str());
    return text;
}

// Older systems know no locale names ("en-US"), only abbreviations ("ENU").
std::string locale_name() {
    char name[100];
    for (const LCTYPE type : {LCTYPE{LOCALE_SNAME}, LCTYPE{LOCALE_SABBREVLANGNAME}}) {
        // GetLocaleInfoA answers 0 on failure, so the abbreviation is tried only when the name is
        // unavailable. If both fail, the answer is "?".
        if (::GetLocaleInfoA(LOCALE_USER_DEFAULT, type, name, sizeof name) > 0)
            return name;
    }
    return "?";
}

std::uint64_t system_time_filetime() {
    // GetSystemTime gives UTC, so the converted FILETIME is UTC too.
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    FILETIME time{};
    ::SystemTimeToFileTime(&now, &time);
    return combine(time.dwHighDateTime, time.dwLowDateTime);
}

std::uint64_t performance_counter() {
    LARGE_INTEGER counter{};
    ::QueryPerformanceCounter(&counter);
    return static_cast<std::uint64_t>(counter.QuadPart);
}

double elapsed_seconds() {
    struct Start {
        double seconds_per_tick;
        std::uint64_t counter;
    };
    // The frequency and the starting counter are taken together at the first call. Later calls
    // scale the tick difference, so the first call answers about 0.
    static const Start start = [] {
        LARGE_INTEGER frequency{};
        ::QueryPerformanceFrequency(&frequency);
        return Start{1.0 / static_cast<double>(frequency.QuadPart), performance_counter()};
    }();
    return static_cast<double>(performance_counter() - start.counter) * start.seconds_per_tick;
}

std::string command_line_text() { return to_utf8(::GetCommandLineW()); }

std::vector<NativeString> command_line_arguments() {
    int count = 0;
    // LocalFreer frees the array on every return; a null answer gives an empty argument list.
    const std::unique_ptr<LPWSTR, LocalFreer> list(::CommandLineToArgvW(::GetCommandLineW(), &count));
    std::vector<NativeString> arguments;
    if (!list)
        return arguments;
    for (int i = 0; i < count; ++i)
        arguments.emplace_back(list.get()[i]);
    return arguments;
}

} // namespace qv
