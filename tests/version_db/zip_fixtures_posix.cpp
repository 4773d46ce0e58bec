/*
 * Builds test zip archives by writing each member to a staging folder next to the archive, then
 * running either the zip command or a short Python zipfile script over those files through the
 * shell. It also finds where a member's data starts inside archive bytes by scanning local
 * headers. Every name and path goes through shell_quote before it reaches a command line, and
 * run_shell turns a non-zero exit status into an exception.
 */
#include "version_db/zip_fixtures.hpp"

#include "support/test_support.hpp"

#include <cstdlib>
#include <stdexcept>

namespace krt_test {

namespace fs = std::filesystem;

// Wraps the text in single quotes and replaces each embedded quote with a close quote, an escaped
// quote and a new open quote. So it's becomes 'it'\''s', which the shell reads as one word with no
// expansion.
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

void run_shell(const std::string& command) {
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

void make_zip(ZipMaker maker, const fs::path& archive, const Members& members) {
    // Members are staged at <archive>.members. Clearing that folder first keeps files from an
    // earlier call out of the new archive.
    const fs::path staging = archive.string() + ".members";
    fs::remove_all(staging);
    std::string names;
    for (const auto& [name, content] : members) {
        fs::create_directories((staging / name).parent_path());
        write_text_file(staging / name, content);
        names += " " + shell_quote(name);
    }
    // The old archive is removed because the zip command would otherwise add to an existing file
    // instead of replacing it.
    fs::remove(archive);
    if (maker == ZipMaker::zip_tool) {
        // The shell first changes into the staging folder, so zip records each member under its
        // relative name exactly as given.
        run_shell("cd " + shell_quote(staging.string()) + " && zip -q -X " + shell_quote(archive.string()) + names);
    } else {
        const char* method = maker == ZipMaker::python_stored ? "ZIP_STORED" : "ZIP_DEFLATED";
        const std::string script = "import sys, zipfile\n"
                                   "with zipfile.ZipFile(sys.argv[1], 'w', zipfile." +
                                   std::string(method) +
                                   ") as z:\n"
                                   "    for name in sys.argv[3:]:\n"
                                   "        z.write(sys.argv[2] + '/' + name, name)\n";
        // The system's own interpreter starts at once; a version manager's
        // shim in front of it takes a second per call.
        const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        // The script gets the archive as argv[1], the staging folder as argv[2] and the member
        // names after that, and stores each file under its bare name.
        run_shell(python + " -c " + shell_quote(script) + " " + shell_quote(archive.string()) + " " +
                  shell_quote(staging.string()) + names);
    }
    fs::remove_all(staging);
}

std::size_t member_data_offset(const std::string& bytes, const std::string& member) {
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    };
    // Visits each local header signature in turn. The zip format puts the name length at offset 26
    // and the extra length at 28 in a 30-byte fixed header. For example, a member a.txt with no
    // extra field whose header starts at 0 has its data at 35.
    for (std::size_t at = bytes.find("PK\x03\x04"); at != std::string::npos; at = bytes.find("PK\x03\x04", at + 4)) {
        const std::size_t name_length = u16(at + 26);
        const std::size_t extra_length = u16(at + 28);
        if (bytes.compare(at + 30, name_length, member) == 0)
            return at + 30 + name_length + extra_length;
    }
    throw std::runtime_error("no local header for " + member);
}

} // namespace krt_test
