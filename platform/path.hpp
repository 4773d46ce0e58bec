#pragma once

// Path strings and the UTF-8 conversions every other layer builds on.
//
// Paths are kept in the platform's native form: UTF-16 on Windows, where the
// wide file functions take them unchanged, and UTF-8 on POSIX. Everything that
// is logged, shown, stored in SQL or in JSON is UTF-8.

#include <string>
#include <string_view>

namespace qv {

#ifdef _WIN32
using NativeChar = wchar_t;
#define QV_T(text) L##text
#else
using NativeChar = char;
#define QV_T(text) text
#endif
using NativeString = std::basic_string<NativeChar>;

// Both throw std::range_error "bad conversion" on a malformed sequence.
std::string to_utf8(const NativeString& path);
NativeString from_utf8(std::string_view text);

// Checks that text is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

// The part up to and including the last separator that stands before the last
// character: the parent of "a/b/" is "a/". Empty when there is none.
std::string parent_path(std::string_view path);
#ifdef _WIN32
NativeString parent_path(const NativeString& path);
#endif

// The part after the last separator; the whole path when it holds none.
NativeString file_name(const NativeString& path);

// base, the platform separator unless base is empty or already ends in one or
// relative begins with "/", then relative.
NativeString join_path(const NativeString& base, const NativeString& relative);
#ifdef _WIN32
// The relative part is a UTF-8 name as the file lists and the database hold it.
NativeString join_path(const NativeString& base, std::string_view relative_utf8);
#endif

constexpr NativeChar native_separator =
#ifdef _WIN32
    L'\\';
#else
    '/';
#endif

inline bool is_separator(NativeChar c) { return c == '/' || c == '\\'; }

} // namespace qv
