#pragma once

// A product, its repository served by krt_server on loopback, and an
// installation directory that the built updater works on, as a user would
// run it: its own working directory, temporary directory and answers on
// standard input.

#include "engine/sqlite.hpp"
#include "support/child_process.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace krt_test {

struct InstalledRow {
    std::string hash;
    std::int64_t size = 0;
    bool has_time = false;
    std::string module;
};

class FlowTest : public ::testing::Test {
protected:
    void SetUp() override;

    // The product's source tree: <source>/<module>/<part>/<name>.
    void put(const std::string& module, const std::string& part, const std::string& name,
             const std::string& content);
    void remove(const std::string& module, const std::string& part, const std::string& name);
    // Publishes the source as a version of the release branch.
    struct PublishExtras {
        std::string updater;
        std::string updater_version;
        // 0 sends every file through the per-file download.
        std::optional<std::int64_t> bulk_max_file_size;
    };
    // Answers the id of the version's file database.
    std::string publish(const std::string& version, const std::string& timestamp,
                        const PublishExtras& extras = {});

    // An installation that asks the local server for its catalogue.
    void configure_installation(const std::string& extra_json = {});

    // Runs the updater in the installation directory; answers the exit code.
    int run(const std::vector<std::string>& arguments, const std::string& answers = {},
            const std::string& program = KRT_UPDATER_EXE);
    // The same, started and left running.
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments,
                                        const std::string& program = KRT_UPDATER_EXE);
    // What the last run wrote to standard error.
    std::string errors() const;

    std::filesystem::path in_install(const std::string& name) const { return install / name; }
    std::string installed_text(const std::string& name) const;
    bool exists(const std::string& name) const;
    std::map<std::string, InstalledRow> installed_rows() const;
    std::string config_text() const;
    std::string install_log() const;
    // Lines of the server's request log that contain the text.
    int requests(const std::string& text) const;

    TempDir root;
    std::filesystem::path source = root.path() / "source";
    std::filesystem::path repo = root.path() / "repo";
    std::filesystem::path install = root.path() / "install";
    std::filesystem::path tmp = root.path() / "tmp";
    std::unique_ptr<ServerProcess> server;
    int runs = 0;
};

} // namespace krt_test
