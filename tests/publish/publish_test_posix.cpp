/*
 * Tests the publish tool on POSIX in three ways. First, source trees holding a name or a file kind
 * the updater cannot install must publish nothing. Second, the published repository must read back
 * correctly with Python's gzip, hashlib and zipfile. Third, the command-line executable must give
 * the right exit codes and error text. Each test builds a source tree with the fixture's put
 * helper, then either calls qv::Publish::publish or runs KRT_PUBLISH_EXE as a child process. It
 * then inspects what catalogue() and object_files() find in the repository.
 */
#include "publish/publish_fixture.hpp"

#include "support/child_process.hpp"
#include "tools/krt_publish/publish.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using qv::Publish::PublishError;

// An empty subclass gives these POSIX-only tests their own suite name while keeping the fixture's
// helpers and scratch folders.
class PublishPosix : public krt_test::PublishFixture {};

// Names that a POSIX file system allows but the updater refuses, and files
// that are no plain files: nothing is published for any of them.
TEST_F(PublishPosix, RefusesNamesAndFilesTheUpdaterCouldNotInstall) {
    // what labels the trace, prepare creates the offending entry inside the deep folder, and
    // message_part is a substring the PublishError text must contain.
    struct Case {
        const char* what;
        void (*prepare)(const fs::path& part);
        const char* message_part;
    };
    const Case cases[] = {
        {"backslash", [](const fs::path& part) { krt_test::write_text_file(part / "a\\b.txt", "x"); },
         "the updater refuses the name \"deep/a\\b.txt\""},
        {"colon", [](const fs::path& part) { krt_test::write_text_file(part / "c:x", "x"); },
         "the updater refuses the name \"deep/c:x\""},
        {"not UTF-8", [](const fs::path& part) { krt_test::write_text_file(part / "bad\xff.txt", "x"); },
         "not valid UTF-8"},
        {"symbolic link to a file", [](const fs::path& part) { fs::create_symlink("/etc/hostname", part / "link"); },
         "is not a regular file"},
        {"symbolic link to a folder", [](const fs::path& part) { fs::create_directory_symlink("/etc", part / "etc"); },
         "is not a regular file"},
        {"named pipe", [](const fs::path& part) { ASSERT_EQ(mkfifo((part / "pipe").c_str(), 0644), 0); },
         "is not a regular file"},
    };
    // Both roots are emptied each round, so entries from an earlier case cannot cause or hide the
    // refusal of this one.
    for (const Case& refusal : cases) {
        SCOPED_TRACE(refusal.what);
        fs::remove_all(source());
        fs::remove_all(repo());
        // A plain file sits beside the bad entry, so an error can only come from that entry.
        put("base/common/bin/game.exe", "game");
        fs::create_directories(source() / "base" / "common" / "deep");
        // prepare for the named pipe uses ASSERT_EQ inside a lambda; a failing assertion returns
        // only from the lambda, and the loop goes on to publish.
        refusal.prepare(source() / "base" / "common" / "deep");
        try {
            // publish must throw PublishError; reaching the next line fails the case, and any
            // other exception type escapes the test uncaught.
            qv::Publish::publish(options("1.0", "2024"));
            ADD_FAILURE() << "published";
        } catch (const PublishError& error) {
            EXPECT_NE(std::string(error.what()).find(refusal.message_part), std::string::npos) << error.what();
        }
        // After a refusal neither a catalogue nor any object file may exist, so nothing is left
        // half published.
        EXPECT_FALSE(fs::exists(catalogue()));
        EXPECT_TRUE(object_files().empty());
    }
}

// Python's gzip, hashlib and zipfile agree with what the updater's own
// readers make of the repository.
TEST_F(PublishPosix, IndependentToolsReadTheRepository) {
    // 30000 lines of text make a large, compressible body, and the second file starts with the
    // gzip magic bytes followed by random bytes.
    const std::string text = krt_test::text_lines(30000, "independent");
    put("base/common/data/text.txt", text);
    put("base/common/data/looks_gzipped.bin", "\x1f\x8b" + krt_test::random_bytes(100, 9));
    const auto result = qv::Publish::publish(options("1.0", "2024"));

    // argv[1] is the database object and the rest are object files. Each object is decompressed
    // only when its first two bytes are the gzip magic, and its content must hash by SHA-256 to
    // its file name. The database must be a valid zip whose first entry is metadata.json and which
    // holds modules/base/common.json.
    const std::string script = R"(import gzip, hashlib, sys, zipfile, io, os
for path in sys.argv[2:]:
    body = open(path, 'rb').read()
    content = gzip.decompress(body) if body[:2] == b'\x1f\x8b' else body
    assert hashlib.sha256(content).hexdigest() == os.path.basename(path), path
db = sys.argv[1]
body = open(db, 'rb').read()
content = gzip.decompress(body) if body[:2] == b'\x1f\x8b' else body
with zipfile.ZipFile(io.BytesIO(content)) as z:
    assert z.testzip() is None
    names = z.namelist()
    assert names[0] == 'metadata.json' and 'modules/base/common.json' in names, names
)";
    krt_test::write_text_file(dir.path() / "check.py", script);
    // /usr/bin/python3 is used when present; otherwise the shell looks python3 up on PATH.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // Single quotes keep the shell from splitting paths; the database object goes first, as the
    // script expects.
    std::string command = python + " " + (dir.path() / "check.py").string() + " '" +
                          object_file(result.database_id).string() + "'";
    for (const auto& [name, path] : object_files())
        command += " '" + path.string() + "'";
    // std::system gives 0 only when the script exited 0, that is, when every assert held.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

TEST_F(PublishPosix, ExecutableReportsSuccessAndFailure) {
    put("base/common/bin/game.exe", "game");
    const fs::path errors = dir.path() / "stderr.txt";
    krt_test::ChildOptions child;
    // Running in the scratch folder makes the relative "source" and "repo" arguments resolve
    // there, and stderr is captured to a file for the message checks.
    child.working_directory = dir.path();
    child.standard_error_file = errors;

    child.arguments = {"--help"};
    EXPECT_EQ(krt_test::run_child(KRT_PUBLISH_EXE, child), 0);
    child.arguments = {};
    // No arguments is a usage error with exit code 2, distinct from the --help exit of 0.
    EXPECT_EQ(krt_test::run_child(KRT_PUBLISH_EXE, child), 2);
    child.arguments = {"publish", "--source", "source"};
    EXPECT_EQ(krt_test::run_child(KRT_PUBLISH_EXE, child), 2);
    // The executable names every missing option in one message rather than stopping at the first.
    EXPECT_NE(krt_test::read_text_file(errors).find("Missing --repo, --branch, --version, --timestamp, --launch"),
              std::string::npos);

    // Relative paths are taken from the working directory.
    child.arguments = {"publish", "--source", "source", "--repo", "repo", "--branch", "release", "--version", "1.0",
                       "--timestamp=2024", "--launch", "bin/game.exe", "--download-url", "https://cdn/objects/"};
    EXPECT_EQ(krt_test::run_child(KRT_PUBLISH_EXE, child), 0);
    EXPECT_TRUE(fs::exists(catalogue()));

    // The same version again is refused.
    fs::remove(errors);
    // Publishing an existing version is a runtime failure with exit code 1, not a usage error with
    // code 2.
    EXPECT_EQ(krt_test::run_child(KRT_PUBLISH_EXE, child), 1);
    // The error file was removed before this run, so it holds exactly this one line: the program
    // name, "error:" and the PublishError text.
    EXPECT_EQ(krt_test::read_text_file(errors),
              "krt_publish: error: Version 1.0 is already published on branch release\n");
}

} // namespace
