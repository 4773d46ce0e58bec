/*
 * Linux versions of the system queries. A file's version comes from scanning its bytes for an
 * embedded version block. The executable path and the command line come from /proc/self, and the
 * kernel version and machine from uname. The locale comes from the environment, and times come
 * from clock_gettime.
 */
#include "platform/system.hpp"

#include "platform/file_system_posix.hpp"
#include "platform/process.hpp"
#include "platform/version_block.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace qv {

namespace {

using posix::UniqueFd;

// Reads up to size bytes; fewer only at the end of the file. -1 on failure.
ssize_t read_some(int fd, unsigned char* data, std::size_t size) {
    ssize_t n;
    do {
        // Retries reads that a signal interrupted, so callers see only data, 0 at the end, or a
        // real error.
        n = ::read(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Streams the file in chunks. A block is examined only once all of it is in
// the buffer; the last size - 1 bytes are kept for the next round, so that a
// block split across two chunks is found there.
PackedVersion find_version_block(int fd) {
    constexpr std::size_t chunk = 64 * 1024;
    const version_block::Magic magic = version_block::magic();
    std::vector<unsigned char> buffer;
    for (;;) {
        const std::size_t kept = buffer.size();
        buffer.resize(kept + chunk);
        const ssize_t n = read_some(fd, buffer.data() + kept, chunk);
        // End of file and a read error both answer 0 when no block has been found.
        if (n <= 0)
            return 0;
        buffer.resize(kept + static_cast<std::size_t>(n));
        // There are too few bytes for a whole block yet, so it reads more and keeps all of them.
        if (buffer.size() < version_block::size)
            continue;
        // Blocks may start at the first `complete` positions.
        const std::size_t complete = buffer.size() - version_block::size + 1;
        // The search range ends magic.size() - 1 bytes past the last allowed start, so a match
        // that starts there still lies inside it.
        const auto limit = buffer.begin() + static_cast<std::ptrdiff_t>(complete + magic.size() - 1);
        // A match that version_block::read rejects is skipped, and the search resumes one byte
        // later.
        for (auto at = buffer.begin();; ++at) {
            at = std::search(at, limit, magic.begin(), magic.end());
            if (at == limit)
                break;
            PackedVersion version = 0;
            if (version_block::read(&*at, version))
                return version;
        }
        // Dropping the first complete bytes leaves version_block::size - 1 bytes, too few to hold
        // a block that was already examined.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(complete));
    }
}

struct KernelRelease {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
};

// The leading numbers of a release such as "6.1.0-18-amd64".
KernelRelease kernel_release(const char* release) {
    unsigned numbers[3] = {0, 0, 0};
    const char* at = release;
    // A non-digit ends the scan and the remaining numbers stay 0, so "6.1" gives 6.1.0 and "abc"
    // gives 0.0.0.
    for (unsigned& number : numbers) {
        if (*at < '0' || *at > '9')
            break;
        while (*at >= '0' && *at <= '9') {
            number = number * 10 + static_cast<unsigned>(*at - '0');
            ++at;
        }
        if (*at != '.')
            break;
        ++at;
    }
    return {numbers[0], numbers[1], numbers[2]};
}

struct utsname system_name() {
    struct utsname name = {};
    ::uname(&name);
    return name;
}

std::uint64_t clock_nanoseconds(clockid_t clock) {
    struct timespec now = {};
    ::clock_gettime(clock, &now);
    // Whole seconds are scaled to nanoseconds and the nanosecond part is added.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// Answers empty when the file cannot be opened; a read error ends the content at what was read so
// far.
std::string read_whole_file(const char* path) {
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    std::string content;
    if (!fd.valid())
        return content;
    unsigned char chunk[4096];
    ssize_t n;
    while ((n = read_some(fd.get(), chunk, sizeof chunk)) > 0)
        content.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
    return content;
}

bool is_locale_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

} // namespace

PackedVersion file_version(const NativeString& path) {
    if (path.empty())
        return 0;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return 0;
    return find_version_block(fd.get());
}

NativeString module_file_name() {
    // readlink adds no terminator and silently truncates, so a result that fills the buffer may be
    // cut. The buffer doubles (256, 512, ...) until a shorter length comes back.
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return {};
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

const char* arch_name() { return "x86_64"; }

// Shaped like the Windows number: the third group is always 0 and the
// fourth carries the kernel's patch level in place of the build.
PackedVersion os_version_number() {
    // Example: release "5.15.90-generic" gives 5.15.0.90. Each number is masked to 16 bits.
    const KernelRelease release = kernel_release(system_name().release);
    return (static_cast<PackedVersion>(release.major & 0xffff) << 48) |
           (static_cast<PackedVersion>(release.minor & 0xffff) << 32) |
           static_cast<PackedVersion>(release.patch & 0xffff);
}

std::string os_description() {
    const struct utsname name = system_name();
    const KernelRelease release = kernel_release(name.release);
    // Example: "Linux 6.1.0; x86_64; en-US".
    return "Linux " + std::to_string(release.major) + "." + std::to_string(release.minor) + "." +
           std::to_string(release.patch) + "; " + name.machine + "; " + locale_name();
}

// "en_US.UTF-8" becomes "en-US". The name ends up in an HTTP header, so
// anything that is not a plain locale name answers "?".
std::string locale_name() {
    const char* value = nullptr;
    // The first variable that is set and non-empty wins. When all are unset or empty, value holds
    // the last one's result, which the check below turns into "?".
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        value = std::getenv(variable);
        if (value != nullptr && *value != '\0')
            break;
    }
    if (value == nullptr || *value == '\0')
        return "?";
    // This cuts off the codeset and modifier: "de_DE@euro" becomes "de_DE" here and "de-DE" after
    // the replace.
    std::string name(value, std::strcspn(value, ".@"));
    if (name.empty() || name == "C" || name == "POSIX")
        return "?";
    std::replace(name.begin(), name.end(), '_', '-');
    if (!std::all_of(name.begin(), name.end(), is_locale_name_char))
        return "?";
    return name;
}

std::uint64_t system_time_filetime() {
    constexpr std::uint64_t unix_epoch_as_filetime = 116444736000000000u;
    // Nanoseconds become 100 ns units, then are shifted by the Unix epoch's position on the
    // FILETIME scale.
    return clock_nanoseconds(CLOCK_REALTIME) / 100 + unix_epoch_as_filetime;
}

std::uint64_t performance_counter() { return clock_nanoseconds(CLOCK_MONOTONIC); }

double elapsed_seconds() {
    // The start is taken at the first call, which therefore answers about 0.
    static const std::uint64_t start = performance_counter();
    return static_cast<double>(performance_counter() - start) * 1e-9;
}

std::string command_line_text() { return join_arguments(command_line_arguments(), 0); }

std::vector<NativeString> command_line_arguments() {
    // The file holds each argument followed by a NUL. A last argument without one runs to the end,
    // and two NULs in a row give an empty argument. Empty content gives no arguments.
    const std::string content = read_whole_file("/proc/self/cmdline");
    std::vector<NativeString> arguments;
    std::size_t begin = 0;
    while (begin < content.size()) {
        std::size_t end = content.find('\0', begin);
        if (end == std::string::npos)
            end = content.size();
        arguments.emplace_back(content, begin, end - begin);
        begin = end + 1;
    }
    return arguments;
}

} // namespace qv
