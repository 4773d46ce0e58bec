/*
 * Turns the raw argument vector into a CommandLine: arguments[0] is the program path, option words
 * are matched exactly, value options take the following argument, and the first remaining word
 * becomes the command while later ones collect in args. parse_process_id and is_plain_file_name
 * are the checks that the parser and its callers apply to values that come from outside.
 */
#include "app/command_line.hpp"

#include "ui/controller.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace qv::Updater {

bool parse_process_id(const std::string& text, std::int32_t& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno only on overflow, so it is cleared first; a stale ERANGE would otherwise
    // reject a good number.
    errno = 0;
    const long long parsed = std::strtoll(begin, &end, 10);
    // Nothing readable, overflow of long long, or a value outside int32 fails and leaves value
    // untouched: "3000000000" fails, "  -7x" gives -7.
    if (end == begin || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX)
        return false;
    value = static_cast<std::int32_t>(parsed);
    return true;
}

bool is_plain_file_name(const NativeString& name) {
    if (name.empty() || name == QV_T(".") || name == QV_T(".."))
        return false;
    for (const NativeChar c : name) {
        // A drive-relative name such as "C:x" leaves the directory on Windows.
        if (is_separator(c) || c == ':')
            return false;
    }
    return true;
}

namespace {

enum class Option { none, basedir, writedir, run, lockname, apply, waitpid };

Option option_of(const std::string& argument) {
    if (argument == "-b" || argument == "--basedir")
        return Option::basedir;
    if (argument == "-w" || argument == "--writedir")
        return Option::writedir;
    if (argument == "--run")
        return Option::run;
    if (argument == "--lockname")
        return Option::lockname;
    if (argument == "--apply")
        return Option::apply;
    if (argument == "--waitpid")
        return Option::waitpid;
    return Option::none;
}

bool takes_value(Option option) {
    return option == Option::basedir || option == Option::writedir || option == Option::lockname ||
           option == Option::waitpid;
}

} // namespace

CommandLine parse_command_line(const std::vector<NativeString>& arguments, Controller& controller) {
    CommandLine line;
    if (!arguments.empty())
        line.program_path = arguments[0];

    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const NativeString& argument = arguments[i];
        Option option = option_of(to_utf8(argument));
        // A value option that stands last is no option: it ends as a positional.
        if (takes_value(option) && i + 1 == arguments.size())
            option = Option::none;

        switch (option) {
        case Option::basedir:
            line.basedir_option = arguments[++i];
            break;
        case Option::writedir:
            line.writedir_option = arguments[++i];
            break;
        case Option::lockname:
            line.lockname = arguments[++i];
            break;
        case Option::waitpid: {
            const std::string value = to_utf8(arguments[++i]);
            if (!parse_process_id(value, line.waitpid))
                controller.log_error("Invalid waitpid: %s", value.c_str());
            break;
        }
        case Option::run:
            line.run_after = true;
            break;
        case Option::apply:
            line.apply_mode = true;
            break;
        case Option::none:
            // Only the first positional is converted to UTF-8 as the command; later ones stay
            // native strings.
            if (line.command.empty())
                line.command = to_utf8(argument);
            else
                line.args.push_back(argument);
            break;
        }
    }

    if (line.command.empty()) {
        line.command = "update";
        line.run_after = true;
        line.implicit_command = true;
    }
    return line;
}

} // namespace qv::Updater
