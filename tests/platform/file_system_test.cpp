/*
 * Exercises the qv file-system wrappers inside a fresh temporary directory per test: moves,
 * replaces, copies, hard links, deletes, directory creation and removal, and path queries. The
 * FileSystem fixture owns a TempDir and gives each test helpers to name, write and read files
 * inside it. The Moves suite runs each of its tests twice, once through MoveBatch and once through
 * move_file, so both must fail and succeed in the same way. Failures are caught with
 * expect_os_error and checked by their numeric code and by the start of their message, "Can't
 * <verb> <paths>: (<code>) ". Only that start is compared because the system text after it varies.
 */
#include "platform/file_system.hpp"
#include "platform/os_error.hpp"
#include "support/expect_os_error.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using krt_test::read_text_file;
using krt_test::TempDir;
using krt_test::write_text_file;
using qv::NativeString;

using krt_test::expect_os_error;

// Messages are std::string in UTF-8, so a native path must be converted before it can be spliced
// into the expected text.
std::string utf8(const NativeString& path) { return qv::to_utf8(path); }

// Compares the first prefix.size() characters of text. A text shorter than the prefix is compared
// whole, so it never matches. Only the fixed start of a message is checked this way, never the
// system text that follows.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Each test object gets its own TempDir. Every name the helpers take is relative to it.
class FileSystem : public ::testing::Test {
protected:
    TempDir dir;
    // at gives the native path that the code under test takes. write and read pass through
    // dir.path() because they use the test-support file helpers.
    NativeString at(const std::string& name) const { return dir / name; }
    void write(const std::string& name, const std::string& content) const {
        write_text_file(dir.path() / name, content);
    }
    std::string read(const std::string& name) const { return read_text_file(dir.path() / name); }
};

// A batch moves exactly as move_file does; only the syncing of the
// directories waits for the batch to end.
class Moves : public FileSystem, public ::testing::WithParamInterface<bool> {
protected:
    // Used only when the parameter is true. RenameButNeverOverwrite still calls batch.sync() in
    // the single mode, where the batch holds no moves.
    qv::MoveBatch batch;
    void move(const NativeString& source, const NativeString& target) {
        // The parameter selects the path: true moves through the batch, false calls move_file
        // directly.
        if (GetParam())
            batch.move(source, target);
        else
            qv::move_file(source, target);
    }
};

TEST_P(Moves, RenameButNeverOverwrite) {
    write("a", "source");
    write("b", "target");
    // Moving onto an existing file must fail with already_exists, shown as 183 in the message.
    // Both files must keep their content.
    const auto error = expect_os_error([&] { move(at("a"), at("b")); });
    EXPECT_EQ(error.code(), qv::win_error::already_exists);
    EXPECT_TRUE(starts_with(error.what(), "Can't move " + utf8(at("a")) + " to " + utf8(at("b")) + ": (183) "))
        << error.what();
    EXPECT_EQ(read("a"), "source");
    EXPECT_EQ(read("b"), "target");

    // The second half chains two moves, the second into a subdirectory. sync runs before the
    // checks so the batched mode is judged after its directory syncing.
    qv::create_directories(at("sub"));
    move(at("a"), at("c"));
    move(at("c"), at("sub/d"));
    batch.sync();
    EXPECT_FALSE(qv::path_exists(at("a")));
    EXPECT_FALSE(qv::path_exists(at("c")));
    EXPECT_EQ(read("sub/d"), "source");
}

TEST_P(Moves, ReportMissingSourceAndMissingTargetDirectory) {
    write("a", "x");
    // A missing source gives 2, while a target whose parent directories are missing gives 3. The
    // source must survive the failed move.
    EXPECT_EQ(expect_os_error([&] { move(at("missing"), at("b")); }).code(), 2u);
    EXPECT_EQ(expect_os_error([&] { move(at("a"), at("no/such/dir/b")); }).code(), 3u);
    EXPECT_EQ(read("a"), "x");
}

// Instantiates every Moves test for false and true. The lambda turns the bool into the name suffix
// "single" or "batched".
INSTANTIATE_TEST_SUITE_P(FileSystem, Moves, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "batched" : "single";
                         });

// move_file carries a whole tree, subdirectories included. Moving onto an existing directory is
// refused with 183, just as for a file.
TEST_F(FileSystem, MoveTakesWholeDirectories) {
    qv::create_directories(at("d/sub"));
    write("d/sub/f", "deep");
    qv::move_file(at("d"), at("e"));
    EXPECT_EQ(read("e/sub/f"), "deep");
    qv::create_directories(at("d"));
    EXPECT_EQ(expect_os_error([&] { qv::move_file(at("e"), at("d")); }).code(), 183u);
}

// replace_file(source, target) leaves the source's content at the target path and removes the
// source.
TEST_F(FileSystem, ReplaceOverwritesTheTarget) {
    write("new", "fresh");
    write("old", "stale");
    qv::replace_file(at("new"), at("old"));
    EXPECT_EQ(read("old"), "fresh");
    EXPECT_FALSE(qv::path_exists(at("new")));

    // The second replace has no source left, so it fails with 2. The message names the target
    // before the source, the opposite order to move and copy, and the target keeps its content.
    const auto error = expect_os_error([&] { qv::replace_file(at("new"), at("old")); });
    EXPECT_EQ(error.code(), qv::win_error::file_not_found);
    EXPECT_TRUE(starts_with(error.what(), "Can't replace " + utf8(at("old")) + " with " + utf8(at("new")) + ": (2) "))
        << error.what();
    EXPECT_EQ(read("old"), "fresh");
}

TEST_F(FileSystem, CopyOverwritesAndKeepsTheLastWriteTime) {
    // The source is 716813 bytes. Byte i is i*7 + i/251 truncated to char: for i = 300 that is
    // 2100 + 1 = 2101, stored as 2101 mod 256 = 53.
    std::string big(700 * 1024 + 13, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 251);
    write("src", big);
    // The old target is over 1 MiB, larger than the source. The comparison therefore only passes
    // if the copy leaves none of the old tail behind.
    write("dst", "a longer old content that must go away entirely, not just partly" + std::string(1 << 20, 'x'));
    qv::copy_file(at("src"), at("dst"));
    EXPECT_EQ(read("dst"), big);

    // get_size_and_time returns true for an existing path and fills both outputs. The copy must
    // carry over the source's last-write time, not just its bytes.
    std::uint64_t source_size = 0, source_time = 0, target_size = 0, target_time = 0;
    ASSERT_TRUE(qv::get_size_and_time(at("src"), &source_size, &source_time));
    ASSERT_TRUE(qv::get_size_and_time(at("dst"), &target_size, &target_time));
    EXPECT_EQ(target_size, big.size());
    EXPECT_EQ(source_size, big.size());
    EXPECT_EQ(target_time, source_time);

    // The copy is independent of its source.
    write("src", "changed");
    EXPECT_EQ(read("dst"), big);
}

TEST_F(FileSystem, CopyFailuresNameBothPaths) {
    // A missing source gives code 2, and the message names both paths. No empty target may be left
    // behind.
    const auto missing = expect_os_error([&] { qv::copy_file(at("nope"), at("dst")); });
    EXPECT_EQ(missing.code(), 2u);
    EXPECT_TRUE(starts_with(missing.what(), "Can't copy " + utf8(at("nope")) + " to " + utf8(at("dst")) + ": (2) "))
        << missing.what();
    EXPECT_FALSE(qv::path_exists(at("dst")));

    write("src", "x");
    // A target in a directory that does not exist gives 3.
    EXPECT_EQ(expect_os_error([&] { qv::copy_file(at("src"), at("no/dir/dst")); }).code(), 3u);
}

// Only the content is checked, so a link and a copy both pass. An existing target is replaced, and
// a failure is reported as "Can't copy" with the source first.
TEST_F(FileSystem, HardlinkOrCopyGivesTheSameContentAndReplacesAnExistingTarget) {
    write("src", "shared");
    qv::hardlink_or_copy(at("src"), at("link"));
    EXPECT_EQ(read("link"), "shared");

    write("other", "old");
    qv::hardlink_or_copy(at("src"), at("other"));
    EXPECT_EQ(read("other"), "shared");

    const auto error = expect_os_error([&] { qv::hardlink_or_copy(at("nope"), at("x")); });
    EXPECT_TRUE(starts_with(error.what(), "Can't copy " + utf8(at("nope")) + " to ")) << error.what();
}

// Deleting an already absent file counts as success. A missing parent directory, however, is
// path_not_found (3) with a "Can't delete" message.
TEST_F(FileSystem, DeleteAcceptsAMissingFileButNotAMissingDirectory) {
    write("f", "x");
    qv::delete_file(at("f"));
    EXPECT_FALSE(qv::path_exists(at("f")));
    EXPECT_NO_THROW(qv::delete_file(at("f")));

    const auto error = expect_os_error([&] { qv::delete_file(at("missing_dir/f")); });
    EXPECT_EQ(error.code(), qv::win_error::path_not_found);
    EXPECT_TRUE(starts_with(error.what(), "Can't delete " + utf8(at("missing_dir/f")) + ": (3) ")) << error.what();
}

// A directory is refused with access_denied, which is_retryable counts as retryable, and the
// directory stays.
TEST_F(FileSystem, DeleteRefusesADirectory) {
    qv::create_directories(at("d"));
    const auto error = expect_os_error([&] { qv::delete_file(at("d")); });
    EXPECT_EQ(error.code(), qv::win_error::access_denied);
    EXPECT_TRUE(error.is_retryable());
    EXPECT_TRUE(qv::is_directory(at("d")));
}

TEST_F(FileSystem, CreateDirectoriesMakesEveryLevelAndAcceptsExistingOnes) {
    // A trailing separator is accepted. Creating levels that already exist, including the
    // temporary directory itself, is no error. A new branch can grow under an existing level.
    qv::create_directories(at("a/b/c/"));
    EXPECT_TRUE(qv::is_directory(at("a/b/c")));
    EXPECT_NO_THROW(qv::create_directories(at("a/b/c")));
    EXPECT_NO_THROW(qv::create_directories(at("a/b/c/")));
    EXPECT_NO_THROW(qv::create_directories(dir.native()));
    qv::create_directories(at("a/x"));
    EXPECT_TRUE(qv::is_directory(at("a/x")));
}

// The OSError handler comes before the runtime_error one, so only a plain runtime_error reaches
// the message check. The file must remain a regular file.
TEST_F(FileSystem, CreateDirectoriesBelowAFileFails) {
    write("f", "x");
    try {
        qv::create_directories(at("f/sub/deeper"));
        FAIL() << "created a directory below a file";
    } catch (const qv::OSError&) {
        FAIL() << "must be a plain runtime error";
    } catch (const std::runtime_error& error) {
        EXPECT_TRUE(starts_with(error.what(), "Can't create directory " + utf8(at("f/sub/deeper")) + ": ("))
            << error.what();
    }
    EXPECT_TRUE(qv::is_regular_file(at("f")));
}

// A non-empty directory is refused with 145 as a plain runtime_error, and its file stays. Once
// emptied, the directory is removed. Removing it again throws.
TEST_F(FileSystem, RemoveDirectoryOnlyWhenEmpty) {
    qv::create_directories(at("d"));
    write("d/f", "x");
    try {
        qv::remove_directory(at("d"));
        FAIL() << "removed a directory that holds a file";
    } catch (const qv::OSError&) {
        FAIL() << "must be a plain runtime error";
    } catch (const std::runtime_error& error) {
        EXPECT_TRUE(starts_with(error.what(), "Can't remove directory " + utf8(at("d")) + ": (145) ")) << error.what();
    }
    EXPECT_EQ(read("d/f"), "x");

    qv::delete_file(at("d/f"));
    qv::remove_directory(at("d"));
    EXPECT_FALSE(qv::path_exists(at("d")));
    EXPECT_THROW(qv::remove_directory(at("d")), std::runtime_error);
}

// One trailing separator changes no answer. Missing paths, paths below a file and the empty path
// are nonexistent for every query.
TEST_F(FileSystem, QueriesIgnoreOneTrailingSeparator) {
    write("file", "12345");
    qv::create_directories(at("dir"));
    const NativeString sep(1, qv::native_separator);
    const struct {
        NativeString path;
        bool exists, directory, regular;
    } cases[] = {
        {at("file"), true, false, true},        {at("file") + sep, true, false, true},
        {at("dir"), true, true, false},         {at("dir") + sep, true, true, false},
        {at("missing"), false, false, false},   {at("missing") + sep, false, false, false},
        {at("file/inside"), false, false, false}, {NativeString(), false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::path_exists(c.path), c.exists) << utf8(c.path);
        EXPECT_EQ(qv::is_directory(c.path), c.directory) << utf8(c.path);
        EXPECT_EQ(qv::is_regular_file(c.path), c.regular) << utf8(c.path);
        // size starts at 99, so the check of 5 for regular files proves the value was written.
        // nullptr outputs are accepted, as the last check shows with both.
        std::uint64_t size = 99;
        EXPECT_EQ(qv::get_size_and_time(c.path, &size, nullptr), c.exists) << utf8(c.path);
        if (c.regular) {
            EXPECT_EQ(size, 5u);
        }
    }
    EXPECT_TRUE(qv::get_size_and_time(at("file"), nullptr, nullptr));
}

// temp_directory must end with a separator, so names can be appended to it directly. Both
// directories must exist.
TEST(Directories, TempDirectoryEndsWithASeparatorAndCurrentDirectoryExists) {
    const NativeString temp = qv::temp_directory();
    ASSERT_FALSE(temp.empty());
    EXPECT_TRUE(qv::is_separator(temp.back()));
    EXPECT_TRUE(qv::is_directory(temp));
    const NativeString current = qv::current_directory();
    ASSERT_FALSE(current.empty());
    EXPECT_TRUE(qv::is_directory(current));
}

} // namespace
