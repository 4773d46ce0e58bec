#pragma once

// Starting programs and building command lines.

#include "platform/path.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

using ArgumentList = std::vector<NativeString>;

// The exit code of an apply process that needs an OS restart. POSIX keeps only
// 8 bits of an exit status, so there it is 10001 mod 256.
#ifdef _WIN32
constexpr int restart_exit_code = 10001;
#else
constexpr int restart_exit_code = 10001 % 256;
#endif

// Quotes an argument so that the system's own argument splitting gives back
// exactly the original text (blanks, tabs, quotation marks and backslashes
// before them included). POSIX never needs quoting; the function still gives
// the Windows form, which is what the command-line log shows.
NativeString quote_argument(const NativeString& argument);
// The quoted arguments from first onwards, separated by single blanks.
NativeString join_arguments(const ArgumentList& arguments, std::size_t first);
// The inverse: splits a command line by the same rules (blanks and tabs
// separate arguments outside quotation marks).
ArgumentList split_command_line(const NativeString& line);
NativeString to_backslashes(const NativeString& path);

// Exit status as the system reports it (on POSIX 0..255, -1 when the child
// was ended by a signal); 0 at once when not waiting. Throws OSError
// "Can't run " + program.
int run_process(const ArgumentList& arguments, bool wait);
// Runs the program with elevated rights and waits for its exit code. Throws
// OSError "RunAs: " + program. POSIX has no elevation prompt: the program runs
// as a child with the same rights.
int run_elevated(const ArgumentList& arguments);

// Compares an exit code with one named by a runtime setup parameter; POSIX
// sees only the low 8 bits of the code the installer meant.
bool exit_code_matches(int exit_code, long long expected);

// Asks the system to restart; returns once the request was accepted.
void restart_computer(const std::string& message);

#ifndef _WIN32
namespace posix {
// The restart through a given systemctl program, so that it can be tried
// without restarting anything. Throws OSError "Can't restart the computer".
void restart_computer_using(const NativeString& systemctl, const std::string& message);
} // namespace posix
#endif

} // namespace qv
