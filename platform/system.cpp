/*
 * Converts between dotted version text and the packed 64-bit form, and reads the running program's
 * own file version.
 */
#include "platform/system.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace qv {

// Up to four groups; a group outside 0..65535 ends the number there and
// counts, like everything after it, as 0.
PackedVersion parse_version(const std::string& text) {
    const auto invalid = [&text] {
        return std::invalid_argument(text + " is not a valid version number");
    };
    PackedVersion result = 0;
    int shift = 48;
    const char* position = text.c_str();
    const char* const end = position + text.size();
    // Example: "1.2.3" packs to 0x0001000200030000. After a fourth group shift drops below 0, so
    // any further groups are ignored.
    for (;;) {
        char* after = nullptr;
        const long group = std::strtol(position, &after, 10);
        // Text with no digits where a group should be, such as "" or "1.", throws.
        if (after == position)
            throw invalid();
        if (group < 0 || group > 65535)
            return result;
        result |= static_cast<PackedVersion>(group) << shift;
        if (after == end)
            return result;
        if (*after != '.')
            throw invalid();
        position = after + 1;
        shift -= 16;
        if (shift < 0)
            return result;
    }
}

std::string format_version(PackedVersion version) {
    // Four groups of at most five digits plus three dots need 24 bytes with the terminator, so the
    // output is never cut.
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(version >> 48),
                  static_cast<unsigned>((version >> 32) & 0xffff),
                  static_cast<unsigned>((version >> 16) & 0xffff),
                  static_cast<unsigned>(version & 0xffff));
    return text;
}

PackedVersion own_file_version() { return file_version(module_file_name()); }

} // namespace qv
