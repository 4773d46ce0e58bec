/*
 * Tests qv::file_version, which searches a file for a version block and returns its packed
 * version, or 0 when none is found or the file can't be read. block_bytes builds a valid block
 * from version_block::make and the block magic. broken_block flips one bit in the check field, so
 * the search must skip that block. The cases cover blocks after data, the first of two blocks,
 * magic cut short, and block starts slid byte by byte around offset 65536. The built updater must
 * carry the project version.
 */
#include "platform/system.hpp"
#include "platform/version_block.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace block = qv::version_block;

std::string block_bytes(qv::PackedVersion version) {
    const block::Bytes bytes = block::make(block::magic(), version);
    return std::string(bytes.begin(), bytes.end());
}

// Text that is not a block: a version block whose check is broken.
std::string broken_block(qv::PackedVersion version) {
    std::string bytes = block_bytes(version);
    // Flips bit 0x10 in the fourth byte of the check field, leaving the magic intact, so only the
    // check can reject the block.
    bytes[block::check_offset + 3] ^= 0x10;
    return bytes;
}

struct FileCase {
    const char* name;
    std::string content;
    qv::PackedVersion version;
};

TEST(FileVersion, FindsTheFirstValidBlock) {
    const qv::PackedVersion v1 = qv::parse_version("2.4.1.7");
    const qv::PackedVersion v2 = qv::parse_version("65535.0.258.1");
    // Only the leading magic_size bytes: the start of a block with no body after it.
    const std::string magic_only = block_bytes(v1).substr(0, block::magic_size);
    // Large files put blocks at and across the boundaries of the reading
    // chunks, wherever those are.
    const std::string filler(200000, 'x');
    // Expected version 0 marks content without any valid block. "magic then another block"
    // requires the search to resume right after a false magic match, so the following real block
    // is not skipped.
    const FileCase cases[] = {
        {"no block", "just some text\n", 0},
        {"empty", "", 0},
        {"only a block", block_bytes(v1), v1},
        {"block after data", "abc" + block_bytes(v2) + "def", v2},
        {"first of two", block_bytes(v2) + "--" + block_bytes(v1), v2},
        {"broken check skipped", broken_block(v2) + block_bytes(v1), v1},
        {"only a broken block", broken_block(v1), 0},
        {"magic cut short at the end", "abc" + magic_only + "12345", 0},
        {"magic then another block", magic_only + block_bytes(v1), v1},
        {"block after a large prefix", filler + block_bytes(v1), v1},
        {"block at the very end of a large file", filler.substr(0, 65536 - 7) + block_bytes(v2), v2},
    };
    const krt_test::TempDir dir;
    for (const FileCase& c : cases) {
        krt_test::write_text_file(dir.path() / "file", c.content);
        EXPECT_EQ(qv::file_version(dir / "file"), c.version) << c.name;
    }
    // Slides the block's start byte by byte from block::size before 65536 up to 65537, so every
    // split of the block across that offset is tried; the "tail" keeps the block off the end of
    // the file.
    for (std::size_t offset = 65536 - block::size; offset <= 65536 + 1; ++offset) {
        krt_test::write_text_file(dir.path() / "file", std::string(offset, 'y') + block_bytes(v1) + "tail");
        EXPECT_EQ(qv::file_version(dir / "file"), v1) << "block at offset " << offset;
    }
}

TEST(FileVersion, AnswersZeroForWhatCannotBeRead) {
    const krt_test::TempDir dir;
    // An empty path, a missing file and a directory each give 0 instead of throwing.
    EXPECT_EQ(qv::file_version(""), 0u);
    EXPECT_EQ(qv::file_version(dir / "missing"), 0u);
    EXPECT_EQ(qv::file_version(dir.native()), 0u);
}

// The updater carries the project version; the test program carries no block
// at all, which shows that the searching code holds no copy of the magic.
TEST(FileVersion, OfTheBuiltExecutables) {
    // Packs the four configured groups as 16-bit fields, highest first, the same layout
    // parse_version produces.
    const qv::PackedVersion project = (std::uint64_t{KRT_VERSION_MAJOR + 0} << 48) |
                                      (std::uint64_t{KRT_VERSION_MINOR + 0} << 32) |
                                      (std::uint64_t{KRT_VERSION_PATCH + 0} << 16) |
                                      std::uint64_t{KRT_VERSION_TWEAK + 0};
    EXPECT_NE(project, 0u);
    EXPECT_EQ(qv::file_version(KRT_UPDATER_EXE), project);
    // own_file_version reads the running test program, which must give 0.
    EXPECT_EQ(qv::own_file_version(), 0u);
}

} // namespace
