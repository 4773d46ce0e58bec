/*
 * Drives the krt_publish command line as a user would and checks what it prints and returns. run
 * turns UTF-8 argument strings into native strings and hands them to run_tool with two string
 * streams, so each test can compare the exit code and both streams' text. Help exits with 0, usage
 * errors exit with 2, and a refused publish exits with 1. The manifest tests call
 * parse_publish_options directly to see how a JSON manifest and command-line options combine, then
 * publish from a manifest inside a PublishFixture folder.
 */
#include "publish/publish_fixture.hpp"

#include "tools/krt_publish/command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qv::Publish::UsageError;

// The result of one run: the exit code and everything written to the output and error streams.
struct Outcome {
    int code;
    std::string out;
    std::string err;
};

Outcome run(const std::vector<std::string>& arguments) {
    std::vector<qv::NativeString> native;
    for (const std::string& argument : arguments)
        native.push_back(qv::from_utf8(argument));
    std::ostringstream out, err;
    // Passing the streams in lets the test read back all the tool printed.
    const int code = qv::Publish::run_tool(native, out, err);
    return {code, out.str(), err.str()};
}

TEST(PublishCommandLine, HelpAndUsageErrors) {
    const Outcome help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("publish"), std::string::npos);
    // The bare "help" command and the "--help" option must give identical text.
    EXPECT_EQ(run({"help"}).out, help.out);

    const Outcome publish_help = run({"help", "publish"});
    EXPECT_EQ(publish_help.code, 0);
    // Each option the publish command accepts must be named in its help text; the option is
    // streamed into the failure so a missing one is reported by name.
    for (const char* option : {"--source", "--repo", "--branch", "--version", "--timestamp", "--launch", "--modules",
                               "--exclusive", "--download-url", "--changelog-url", "--bulk-max-file-size",
                               "--bulk-max-request-files", "--bulk-max-request-bytes", "--updater",
                               "--updater-version", "--manifest"})
        EXPECT_NE(publish_help.out.find(option), std::string::npos) << option;
    EXPECT_EQ(run({"publish", "--help"}).out, publish_help.out);

    // Each case pairs arguments with a part of the expected error. The empty-argument case expects
    // "", which find matches at position 0, so for it only the exit code 2 is checked.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, ""},
        {{"unpublish"}, "Unknown command \"unpublish\""},
        {{"help", "unpublish"}, "Unknown command \"unpublish\""},
        {{"publish", "--colour", "red"}, "Unknown option --colour"},
        {{"publish", "stray"}, "Unexpected argument \"stray\""},
        {{"publish", "--version"}, "--version needs a value"},
        {{"publish", "--bulk-max-file-size", "12k"}, "--bulk-max-file-size needs a non-negative whole number"},
        {{"publish", "--bulk-max-request-files", "-1"}, "needs a non-negative whole number"},
        {{"publish", "--source", "s"}, "Missing --repo, --branch, --version, --timestamp, --launch"},
    };
    for (const auto& [arguments, message] : cases) {
        const Outcome outcome = run(arguments);
        // Every case here is a usage error, so all of them must exit with 2 rather than the 1 of a
        // refused publish.
        EXPECT_EQ(outcome.code, 2) << outcome.err;
        EXPECT_NE(outcome.err.find(message), std::string::npos) << outcome.err;
    }
}

class PublishManifest : public krt_test::PublishFixture {};

TEST_F(PublishManifest, CommandLineReplacesTheManifestsValues) {
    fs::create_directories(dir.path() / "conf");
    krt_test::write_text_file(dir.path() / "conf" / "manifest.json", R"({
        "source": "../source", "repo": "/elsewhere", "branch": "release", "version": "1.0",
        "timestamp": "2024", "launch": "bin/game.exe", "modules": ["base", "hd"],
        "exclusive": [["base", "hd"], "x"], "download_url": ["https://a/", "https://b/"],
        "changelog_url": "https://log", "bulk_max_file_size": 5, "updater": "up.exe", "updater_version": "1.2.3.4"})");
    const std::string manifest = (dir.path() / "conf" / "manifest.json").string();

    // The repository is given in the "--repo=value" form and the other options as separate words,
    // so both forms are exercised in one call.
    const qv::Publish::PublishOptions options = qv::Publish::parse_publish_options(
        {"--repo=" + repo().string(), "--manifest", manifest, "--download-url", "https://c/", "--version", "2.0"});
    // Paths of the manifest are relative to its folder.
    EXPECT_EQ(fs::path(options.source), dir.path() / "conf" / ".." / "source");
    // A relative updater path in the manifest resolves against the manifest's folder, "conf", not
    // the current folder.
    EXPECT_EQ(fs::path(options.updater), dir.path() / "conf" / "up.exe");
    EXPECT_EQ(fs::path(options.repo), repo());
    // The command line's 2.0 wins over the manifest's 1.0.
    EXPECT_EQ(options.version, "2.0");
    EXPECT_EQ(options.timestamp, "2024");
    EXPECT_EQ(options.modules, (std::vector<std::string>{"base", "hd"}));
    // A lone string in "exclusive", here "x", becomes a group of one.
    EXPECT_EQ(options.exclusive_modules, (std::vector<std::vector<std::string>>{{"base", "hd"}, {"x"}}));
    // A list on the command line replaces the manifest's whole list.
    EXPECT_EQ(options.download_urls, std::vector<std::string>{"https://c/"});
    EXPECT_EQ(options.changelog_url, "https://log");
    EXPECT_EQ(options.bulk.max_file_size, 5);
    // Set neither in the manifest nor on the command line, max_request_files stays unset.
    EXPECT_FALSE(options.bulk.max_request_files);
    EXPECT_EQ(options.updater_version, "1.2.3.4");

    // An unknown key, a non-string version, a non-string module, a top-level array and truncated
    // JSON must each be rejected as a usage error.
    for (const std::string& bad : {std::string(R"({"colour": "red"})"), std::string(R"({"version": 1.5})"),
                                   std::string(R"({"modules": [1]})"), std::string("[]"), std::string("{")}) {
        krt_test::write_text_file(dir.path() / "conf" / "manifest.json", bad);
        EXPECT_THROW(qv::Publish::parse_publish_options({"--manifest", manifest}), UsageError) << bad;
    }
}

TEST_F(PublishManifest, PublishesAndReports) {
    put("base/common/bin/game.exe", "game");
    put("hd/common/hd.bin", "hd");
    krt_test::write_text_file(dir.path() / "manifest.json",
                              R"({"source": "source", "repo": "repo", "branch": "release", "version": "1.0",
                                  "timestamp": "2024", "launch": "bin/game.exe",
                                  "download_url": "https://cdn/objects/"})");
    // The manifest names no modules, and "--modules hd" limits the publish to hd, so only hd's
    // single file is counted.
    const Outcome outcome = run({"publish", "--manifest", (dir.path() / "manifest.json").string(), "--modules", "hd"});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("Published version 1.0 (2024) on branch release"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("modules:       hd\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("files:         1\n"), std::string::npos) << outcome.out;

    // Publishing the same version and branch again is refused; the message carries the tool's name
    // and "error:" and the exit code is 1.
    const Outcome again = run({"publish", "--manifest", (dir.path() / "manifest.json").string()});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.err, "krt_publish: error: Version 1.0 is already published on branch release\n");
}

} // namespace
