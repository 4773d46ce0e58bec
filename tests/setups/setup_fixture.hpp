#pragma once

// An engine over a scratch installation with its install database open, and
// helpers that place stand-ins for the runtime installers and read back what
// the runner did.

#include "planning/plan_fixture.hpp"

#include <optional>

namespace krt_test {

inline const std::string vcredist_x64 = "distr/vcredist_x64.exe";
inline const std::string vcredist_x86 = "distr/vcredist_x86.exe";
inline const std::string dxsetup = "distr/DirectX/DXSETUP.exe";

class SetupTest : public PlanTest {
protected:
    SetupTest() {
        engine.open_database();
        controller.debug_enabled = true;
    }

    // A "#!" script that appends its name and arguments to runs.txt and exits
    // with the code; the tag only makes different content.
    std::string installer_script(const std::string& name, int exit_code,
                                 const std::string& tag = "") const {
        return "#!/bin/sh\n# " + tag + "\necho \"" + name + " $*\" >> '" + at("runs.txt").string() +
               "'\nexit " + std::to_string(exit_code) + "\n";
    }

    void make_executable(const std::string& name) {
        std::filesystem::permissions(
            at(name), std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec,
            std::filesystem::perm_options::add);
    }

    // Writes the installer and records it in installed with its true hash.
    std::string place_installer(const std::string& name, int exit_code,
                                const std::string& tag = "") {
        const std::string content = installer_script(name, exit_code, tag);
        write(name, content);
        make_executable(name);
        record_installed(name, content);
        return sha256_of(content);
    }

    void record_installed(const std::string& name, const std::string& content) {
        qv::Statement insert(engine.db,
                             "INSERT OR REPLACE INTO installed(filename, filesize, filehash, "
                             "filetime, module) VALUES(?, ?, ?, NULL, 'core')");
        insert.bind(name);
        insert.bind(content.size());
        insert.bind(sha256_of(content));
        insert.step();
    }

    std::string installed_hash(const std::string& name) { return installed_rows().at(name).hash; }

    // The hash of the installer's last run; nullopt while it never ran.
    std::optional<std::string> recorded_hash(const std::string& name) {
        qv::Statement query(engine.db,
                            "SELECT filehash IS NULL, filehash FROM setup WHERE filename = ?");
        query.bind(name);
        if (!query.step())
            throw std::out_of_range("no setup row for " + name);
        std::int64_t is_null = 0;
        std::string hash;
        query.read(is_null);
        query.read(hash);
        return is_null ? std::nullopt : std::optional<std::string>(hash);
    }

    // The runs since the last call, one line each: name and arguments.
    std::vector<std::string> take_runs() {
        std::vector<std::string> runs;
        if (!std::filesystem::exists(at("runs.txt")))
            return runs;
        const std::string text = read_text_file(at("runs.txt"));
        std::filesystem::remove(at("runs.txt"));
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            runs.push_back(text.substr(start, end - start));
        return runs;
    }
};

} // namespace krt_test
