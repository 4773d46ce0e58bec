/*
 * Translates between errno values and the Windows codes the rest of the program tests, and gives a
 * code's text by mapping it back to errno and asking strerror_r. The mapping loses detail both
 * ways: EPERM becomes access denied (5), which maps back to EACCES, so the text shown is that of
 * EACCES.
 */
#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace qv {

namespace {

// strerror_r comes in two flavours; both overloads take what the C library has.
[[maybe_unused]] const char* strerror_result(int result, const char* buffer) {
    // The XSI form returns 0 when it filled the buffer; any other result gives no text, and the
    // caller falls back to "? Error".
    return result == 0 ? buffer : nullptr;
}
// The GNU form returns the text itself, which may point somewhere other than the buffer.
[[maybe_unused]] const char* strerror_result(const char* result, const char*) { return result; }

} // namespace

std::uint32_t error_code_from_errno(int err) {
    switch (err) {
    case 0:
        return win_error::success;
    case ENOENT:
        return win_error::file_not_found;
    case ENOTDIR:
        return win_error::path_not_found;
    case EACCES:
    case EPERM:
    case EISDIR: // Windows answers "access denied" for a directory opened as a file
        return win_error::access_denied;
    case EBADF:
        return win_error::invalid_handle;
    case ENOMEM:
        return win_error::not_enough_memory;
    case EXDEV:
        return win_error::not_same_device;
    case ETXTBSY:
    case EBUSY:
        return win_error::sharing_violation;
    case ENOSPC:
    case EDQUOT:
        return win_error::handle_disk_full;
    case EINVAL:
        return win_error::invalid_parameter;
    case ENOTEMPTY:
        return win_error::dir_not_empty;
    case EEXIST:
        return win_error::already_exists;
    case ENAMETOOLONG:
        return win_error::filename_exced_range;
    default:
        // Unlisted errno values keep their number under errno_flag, so errno_from_error_code
        // recovers them exactly.
        return win_error::errno_flag | static_cast<std::uint32_t>(err);
    }
}

int errno_from_error_code(std::uint32_t code) {
    // Checked before the switch: a flagged code is an errno value, never one of the Windows cases
    // below.
    if (code & win_error::errno_flag)
        return static_cast<int>(code & ~win_error::errno_flag);
    switch (code) {
    case win_error::success:
        return 0;
    case win_error::file_not_found:
    case win_error::path_not_found: // mostly a missing parent directory
        return ENOENT;
    case win_error::access_denied:
        return EACCES;
    case win_error::invalid_handle:
        return EBADF;
    case win_error::not_enough_memory:
        return ENOMEM;
    case win_error::not_same_device:
        return EXDEV;
    case win_error::sharing_violation:
        return ETXTBSY;
    case win_error::lock_violation:
        return EAGAIN;
    case win_error::handle_disk_full:
    case win_error::disk_full:
        return ENOSPC;
    case win_error::file_exists:
    case win_error::already_exists:
        return EEXIST;
    case win_error::invalid_parameter:
    case win_error::invalid_name:
        return EINVAL;
    case win_error::buffer_overflow:
    case win_error::filename_exced_range:
        return ENAMETOOLONG;
    case win_error::dir_not_empty:
        return ENOTEMPTY;
    case win_error::directory:
        return ENOTDIR;
    default:
        return -1;
    }
}

std::string system_error_text(std::uint32_t code) {
    const int err = errno_from_error_code(code);
    // A Windows code the switch does not know gets the fixed text without consulting the C
    // library.
    if (err < 0)
        return "? Error";
    char buffer[256] = "? Error";
    const char* text = strerror_result(strerror_r(err, buffer, sizeof buffer), buffer);
    return text ? std::string(text) : std::string("? Error");
}

// Reads errno as it stands, so it must be called straight after the failing call, before anything
// else can change errno.
std::uint32_t last_error_code() { return error_code_from_errno(errno); }

} // namespace qv
