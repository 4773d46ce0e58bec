#pragma once

// The command-line grammar every role of the updater shares.

#include "platform/path.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qv::Updater {

class Controller;

struct CommandLine {
    NativeString program_path;
    std::string command;
    std::vector<NativeString> args;
    NativeString basedir_option;
    NativeString writedir_option;
    bool run_after = false;
    bool apply_mode = false;
    bool implicit_command = false;
    NativeString lockname;
    std::int32_t waitpid = 0;
};

// Options may stand anywhere; an option that takes a value consumes the next
// argument whatever it looks like, unless it stands last. Without a command
// the command is "update", run after and implicit. An unreadable "--waitpid"
// value is logged and ignored.
CommandLine parse_command_line(const std::vector<NativeString>& arguments, Controller& controller);

// Reads a "--waitpid" value like a signed 32-bit decimal number: leading
// white space, a sign and digits; anything after the digits is ignored.
bool parse_process_id(const std::string& text, std::int32_t& value);

// Names that the command line hands over to be joined to a directory (the
// lock name, an object name) must stay inside it: a plain file name.
bool is_plain_file_name(const NativeString& name);

} // namespace qv::Updater
