/*
 * Converts between the native path form and UTF-8, and splits and joins path strings. On Windows,
 * UTF-16 units are paired into code points and written out as UTF-8, and UTF-8 is decoded one
 * sequence at a time and split back into surrogate pairs. On POSIX both directions only validate
 * the text with the same decoder. Every conversion throws std::range_error through bad_conversion
 * at the first malformed sequence. The path helpers accept both slash and backslash as separators,
 * but join_path inserts the platform's own separator.
 */
#include "platform/path.hpp"

#include <cstdint>
#include <stdexcept>

namespace qv {

namespace {

[[noreturn]] void bad_conversion() { throw std::range_error("bad conversion"); }

// Decodes one UTF-8 sequence starting at text[pos] and advances pos past it.
// Answers false for overlong forms, surrogates, values above U+10FFFF, stray
// continuation bytes and sequences cut short by the end of the text.
bool decode_utf8(std::string_view text, std::size_t& pos, char32_t& out) {
    // The caller guarantees pos < text.size(). Bytes below 0x80 stand for themselves.
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        out = lead;
        ++pos;
        return true;
    }
    std::size_t length;
    char32_t value;
    char32_t minimum;
    // The lead byte gives the sequence length and its payload bits. For example, C3 A9 has length
    // 2 and starting value 0x03, and the loop below makes (0x03 << 6) | 0x29 = 0xE9.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        // A continuation byte (10xxxxxx), or any byte from F8 to FF, cannot start a sequence.
        return false;
    }
    // This is checked before any continuation byte is read, so the loop never indexes past the
    // end.
    if (text.size() - pos < length)
        return false;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80)
            return false;
        value = (value << 6) | (next & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return false;
    out = value;
    pos += length;
    return true;
}

// The last separator that stands before the last character, or npos.
template <typename Char>
std::size_t parent_end(std::basic_string_view<Char> path) {
    // A one-character path has no separator before its last character, so "/" has no parent.
    if (path.size() < 2)
        return std::basic_string_view<Char>::npos;
    // The scan starts at size - 2 and skips the last character. For "a/b/" the trailing '/' at
    // index 3 is passed over and index 1 is returned, giving "a/".
    for (std::size_t i = path.size() - 1; i-- > 0;) {
        if (is_separator(static_cast<NativeChar>(path[i])))
            return i;
    }
    return std::basic_string_view<Char>::npos;
}

#ifdef _WIN32
// The value must be at most 0x10FFFF. The branch is chosen by how many bits the value needs.
void append_utf8(std::string& out, char32_t value) {
    if (value < 0x80) {
        out += static_cast<char>(value);
    } else if (value < 0x800) {
        out += static_cast<char>(0xC0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        out += static_cast<char>(0xE0 | (value >> 12));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (value >> 18));
        out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
}
#endif

} // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    char32_t value;
    while (pos < text.size()) {
        if (!decode_utf8(text, pos, value))
            return false;
    }
    return true;
}

#ifdef _WIN32

std::string to_utf8(const NativeString& path) {
    std::string out;
    // UTF-8 takes at least one byte per UTF-16 unit, so this reserve is only a lower bound.
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        char32_t value = static_cast<char16_t>(path[i]);
        if (value >= 0xD800 && value <= 0xDBFF) {
            if (i + 1 == path.size())
                bad_conversion();
            const char32_t low = static_cast<char16_t>(path[i + 1]);
            if (low < 0xDC00 || low > 0xDFFF)
                bad_conversion();
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The low unit
            // is consumed here.
            value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (value >= 0xDC00 && value <= 0xDFFF) {
            // This is a low surrogate with no high surrogate before it.
            bad_conversion();
        }
        append_utf8(out, value);
    }
    return out;
}

NativeString from_utf8(std::string_view text) {
    NativeString out;
    // No code point takes more UTF-16 units than UTF-8 bytes, so this reserve is never outgrown.
    out.reserve(text.size());
    std::size_t pos = 0;
    char32_t value;
    while (pos < text.size()) {
        if (!decode_utf8(text, pos, value))
            bad_conversion();
        if (value >= 0x10000) {
            // This reverses the pairing: 0x1F600 becomes 0xF600, which splits into D83D and DE00.
            value -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (value >> 10));
            out += static_cast<wchar_t>(0xDC00 + (value & 0x3FF));
        } else {
            out += static_cast<wchar_t>(value);
        }
    }
    return out;
}

NativeString parent_path(const NativeString& path) {
    const auto end = parent_end(std::wstring_view(path));
    return end == std::wstring_view::npos ? NativeString() : path.substr(0, end + 1);
}

NativeString join_path(const NativeString& base, std::string_view relative_utf8) {
    return join_path(base, from_utf8(relative_utf8));
}

#else

// Native paths are UTF-8 already; the conversions only check them, so that a
// malformed name fails here as it would on the way to UTF-16.
std::string to_utf8(const NativeString& path) {
    if (!is_valid_utf8(path))
        bad_conversion();
    return path;
}

NativeString from_utf8(std::string_view text) {
    if (!is_valid_utf8(text))
        bad_conversion();
    return NativeString(text);
}

#endif

std::string parent_path(std::string_view path) {
    const auto end = parent_end(path);
    return end == std::string_view::npos ? std::string() : std::string(path.substr(0, end + 1));
}

NativeString file_name(const NativeString& path) {
    // A trailing separator gives an empty name: "a/b/" yields "".
    for (std::size_t i = path.size(); i-- > 0;) {
        if (is_separator(path[i]))
            return path.substr(i + 1);
    }
    return path;
}

NativeString join_path(const NativeString& base, const NativeString& relative) {
    // For example, "dir" and "x" give "dir\x" on Windows. "dir/" with "x", or "dir" with "/x", are
    // concatenated as they stand.
    const bool needs_separator = !base.empty() && !is_separator(base.back()) &&
                                 !(!relative.empty() && relative.front() == '/');
    NativeString out = base;
    if (needs_separator)
        out += native_separator;
    out += relative;
    return out;
}

} // namespace qv
