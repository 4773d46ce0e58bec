#include "platform/process.hpp"

#include <algorithm>

namespace qv {

namespace {

// The characters that end an unquoted argument or that need quoting to
// survive: blank, tab, newline, vertical tab and the quotation mark.
bool needs_quoting(const NativeString& argument) {
    return argument.empty() ||
           argument.find_first_of(QV_T(" \t\n\v\"")) != NativeString::npos;
}

bool is_blank(NativeChar c) { return c == ' ' || c == '\t'; }

} // namespace

// The C runtime's rules, so that the child's argv is exactly the list: inside
// quotation marks backslashes are literal except before a quotation mark,
// where 2n of them stand for n backslashes and 2n+1 for n and the mark.
NativeString quote_argument(const NativeString& argument) {
    if (!needs_quoting(argument))
        return argument;
    NativeString quoted(1, '"');
    std::size_t backslashes = 0;
    for (const NativeChar c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            quoted.append(2 * backslashes + 1, '\\');
        else
            quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    // The closing mark follows, so trailing backslashes are doubled as well.
    quoted.append(2 * backslashes, '\\');
    quoted += '"';
    return quoted;
}

NativeString join_arguments(const ArgumentList& arguments, std::size_t first) {
    NativeString line;
    for (std::size_t i = first; i < arguments.size(); ++i) {
        if (i > first)
            line += ' ';
        line += quote_argument(arguments[i]);
    }
    return line;
}

ArgumentList split_command_line(const NativeString& line) {
    ArgumentList arguments;
    std::size_t i = 0;
    const std::size_t size = line.size();
    for (;;) {
        while (i < size && is_blank(line[i]))
            ++i;
        if (i == size)
            return arguments;
        NativeString argument;
        bool in_quotes = false;
        while (i < size && (in_quotes || !is_blank(line[i]))) {
            const NativeChar c = line[i];
            if (c == '\\') {
                std::size_t backslashes = 0;
                while (i < size && line[i] == '\\') {
                    ++backslashes;
                    ++i;
                }
                if (i < size && line[i] == '"') {
                    argument.append(backslashes / 2, '\\');
                    if (backslashes % 2 == 1) {
                        argument += '"';
                        ++i;
                    }
                } else {
                    argument.append(backslashes, '\\');
                }
            } else if (c == '"') {
                ++i;
                // Inside quotation marks a doubled mark is a literal one.
                if (in_quotes && i < size && line[i] == '"') {
                    argument += '"';
                    ++i;
                } else {
                    in_quotes = !in_quotes;
                }
            } else {
                argument += c;
                ++i;
            }
        }
        arguments.push_back(std::move(argument));
    }
}

NativeString to_backslashes(const NativeString& path) {
    NativeString result = path;
    std::replace(result.begin(), result.end(), NativeChar('/'), NativeChar('\\'));
    return result;
}

bool exit_code_matches(int exit_code, long long expected) {
#ifdef _WIN32
    return static_cast<unsigned long long>(static_cast<unsigned int>(exit_code)) ==
               static_cast<unsigned long long>(expected) ||
           exit_code == expected;
#else
    // The system keeps only the low 8 bits of the code the program meant, and
    // -1 (ended by a signal) must not match 255.
    if (exit_code < 0 || exit_code > 255)
        return exit_code == expected;
    return static_cast<unsigned long long>(exit_code) ==
           (static_cast<unsigned long long>(expected) & 0xffu);
#endif
}

} // namespace qv
