/*
 * Tests reading ZIP archives through UnzipFile, which holds one open archive, and UnzipReader,
 * which reads one member of it at a time. Archives are built by several makers, so stored and
 * deflated members both occur. The tests cover finding members regardless of ASCII case, missing
 * and over-long names, misuse of open, close and concurrent readers, archives that fail to open,
 * and damaged members whose read errors carry minizip's code and text.
 */
#include "metadata/unzip.hpp"

#include "platform/file_stream.hpp"
#include "support/test_support.hpp"
#include "version_db/zip_fixtures.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace {

using krt_test::Members;
using krt_test::TempDir;
using krt_test::ZipMaker;

std::string read_member(qv::UnzipFile& archive, const std::string& name) {
    // The reader holds the archive's only reader slot until this function returns.
    qv::UnzipReader reader(archive, name);
    // Reads the whole member, with a cap of 1 << 24 bytes, far above any member used here.
    return qv::read_all(reader, 1 << 24);
}

// More than one 64 KiB read, and compressible, so that deflate is used.
std::string long_text() {
    std::string text;
    // Numbered lines up to at least 200000 bytes: longer than three 64 KiB reads and repetitive
    // enough to compress.
    for (int i = 0; text.size() < 200000; ++i)
        text += "line " + std::to_string(i) + " of the member\n";
    return text;
}

// Three members cover a small one, a long one and an empty one, each read back for equality.
const Members sample_members = {
    {"metadata.json", "{\"version\": \"1.0\"}"},
    {"modules/base/common.json", long_text()},
    {"modules/base/lang_en.json", ""},
};

class UnzipMakers : public testing::TestWithParam<ZipMaker> {};

TEST_P(UnzipMakers, ReadsEveryMemberOfARealArchive) {
    TempDir dir;
    krt_test::make_zip(GetParam(), dir.path() / "db.zip", sample_members);

    qv::UnzipFile archive(dir / "db.zip");
    EXPECT_TRUE(archive.is_open());
    EXPECT_EQ(archive.path(), dir / "db.zip");
    for (const auto& [name, content] : sample_members)
        EXPECT_EQ(read_member(archive, name), content) << name;
}

// Each maker writes the same members, so the test shows the reader does not depend on how the
// archive was written.
INSTANTIATE_TEST_SUITE_P(Makers, UnzipMakers,
                         testing::Values(ZipMaker::zip_tool, ZipMaker::python_deflated, ZipMaker::python_stored));

TEST(UnzipReader, FindsMembersWithoutRegardToAsciiCase) {
    TempDir dir;
    krt_test::make_zip(ZipMaker::python_deflated, dir.path() / "db.zip",
                       {{"modules/Base/Common.json", "base"}, {"\xc3\x84.json", "umlaut"}});
    qv::UnzipFile archive(dir / "db.zip");

    EXPECT_EQ(read_member(archive, "modules/base/common.json"), "base");
    EXPECT_EQ(read_member(archive, "MODULES/BASE/COMMON.JSON"), "base");
    // Only ASCII letters are folded: lower-case a-umlaut is another name.
    EXPECT_EQ(read_member(archive, "\xc3\x84.json"), "umlaut");
    // The lookup fails on the lower-case form of a non-ASCII name while it succeeds on any ASCII
    // case form.
    EXPECT_THROW(read_member(archive, "\xc3\xa4.json"), qv::FileOpenError);
}

TEST(UnzipReader, MissingMemberIsFileNotFound) {
    TempDir dir;
    krt_test::make_zip(ZipMaker::python_deflated, dir.path() / "db.zip", sample_members);
    qv::UnzipFile archive(dir / "db.zip");

    // A name of 256 bytes or more is never found either.
    for (const std::string& name : {std::string("modules/base/arch_x86_64.json"), std::string(300, 'a')}) {
        try {
            qv::UnzipReader reader(archive, name);
            ADD_FAILURE() << "no error for " << name;
        } catch (const qv::FileOpenError& error) {
            // A missing member reports code -1, cast to the unsigned code field, and the text
            // "File not found" after the name.
            EXPECT_EQ(error.code(), static_cast<std::uint32_t>(-1));
            EXPECT_EQ(std::string(error.what()), name + ": (-1) File not found");
        }
    }
    // A failed lookup leaves the archive free for the next reader.
    EXPECT_EQ(read_member(archive, "metadata.json"), "{\"version\": \"1.0\"}");
}

TEST(UnzipFile, MisuseIsALogicError) {
    TempDir dir;
    krt_test::make_zip(ZipMaker::python_deflated, dir.path() / "db.zip", sample_members);
    const auto expect_logic_error = [](auto action, const std::string& text) {
        try {
            action();
            ADD_FAILURE() << "no error, expected " << text;
        } catch (const std::logic_error& error) {
            EXPECT_EQ(std::string(error.what()), text);
        }
    };

    qv::UnzipFile archive;
    EXPECT_FALSE(archive.is_open());
    // A default-built archive is not open, and building a reader on it throws before touching any
    // file.
    expect_logic_error([&] { qv::UnzipReader reader(archive, "metadata.json"); },
                       "UnzipFile should be opened prior to using UnzipReader");

    archive.open(dir / "db.zip");
    expect_logic_error([&] { archive.open(dir / "db.zip"); }, "UnzipFile is already openeded");
    {
        qv::UnzipReader first(archive, "metadata.json");
        // While `first` lives, a second reader on the same archive is refused.
        expect_logic_error([&] { qv::UnzipReader second(archive, "modules/base/common.json"); },
                           "only one UnzipReader can use UnzipFile at a time");
    }
    // Once `first` has gone out of scope the slot is free again, and the long member reads in
    // full.
    EXPECT_EQ(read_member(archive, "modules/base/common.json"), long_text());

    archive.close();
    EXPECT_FALSE(archive.is_open());
    EXPECT_TRUE(archive.path().empty());
    // A second close on a closed archive does not throw.
    archive.close();
    expect_logic_error([&] { qv::UnzipReader reader(archive, "metadata.json"); },
                       "UnzipFile should be opened prior to using UnzipReader");
    archive.open(dir / "db.zip");
    EXPECT_EQ(read_member(archive, "metadata.json"), "{\"version\": \"1.0\"}");
}

TEST(UnzipFile, ArchiveThatCannotBeOpened) {
    TempDir dir;
    try {
        qv::UnzipFile archive(dir / "missing.zip");
        ADD_FAILURE() << "opened a missing archive";
    } catch (const qv::FileOpenError& error) {
        // Opening a missing file reports the file-not-found code, which shows as "(2)" in the
        // message next to the file name.
        EXPECT_EQ(error.code(), qv::win_error::file_not_found);
        EXPECT_NE(std::string(error.what()).find("missing.zip: (2) "), std::string::npos) << error.what();
    }

    krt_test::write_text_file(dir.path() / "text.zip", "this is no zip archive, only some text\n");
    qv::UnzipFile archive;
    // A file that exists but is not an archive also fails to open, and the object is left closed
    // with an empty path.
    EXPECT_THROW(archive.open(dir / "text.zip"), qv::FileOpenError);
    EXPECT_FALSE(archive.is_open());
    EXPECT_TRUE(archive.path().empty());
}

// Replaces the byte at offset in the archive.
void patch_byte(const std::filesystem::path& path, std::size_t offset, char value) {
    // Reads, changes and writes back the whole file, which is fine for the small archives used
    // here.
    std::string bytes = krt_test::read_text_file(path);
    bytes.at(offset) = value;
    krt_test::write_text_file(path, bytes);
}

struct ReadFailure {
    std::uint32_t code;
    std::string message;
};

// Reads the member to its end and answers the error that ended the reading.
std::optional<ReadFailure> read_error(const qv::NativeString& path, const std::string& name) {
    qv::UnzipFile archive(path);
    qv::UnzipReader reader(archive, name);
    try {
        qv::read_all(reader, 1 << 24);
    } catch (const qv::FileReadError& error) {
        return ReadFailure{error.code(), error.what()};
    }
    // No value means the member was read to its end without a read error.
    return std::nullopt;
}

TEST(UnzipReader, DamagedMembersFailWithMinizipsCodeAndText) {
    TempDir dir;
    const std::string content = long_text();

    // A changed byte of stored data shows as a checksum mismatch at the end.
    krt_test::make_zip(ZipMaker::python_stored, dir.path() / "stored.zip", {{"list.json", content}});
    const std::string stored = krt_test::read_text_file(dir.path() / "stored.zip");
    // Byte 1000 of the stored data is changed; stored data is not checked while read, so the
    // mismatch only shows when the whole member has been checked against its CRC.
    patch_byte(dir.path() / "stored.zip", krt_test::member_data_offset(stored, "list.json") + 1000, '#');
    const auto crc = read_error(dir / "stored.zip", "list.json");
    ASSERT_TRUE(crc);
    EXPECT_EQ(crc->code, static_cast<std::uint32_t>(-105));
    EXPECT_EQ(crc->message, "list.json: (-105) CRC error");

    // A deflate block of the reserved type is a zlib data error, a code that
    // minizip passes through and that has no text of its own.
    krt_test::make_zip(ZipMaker::python_deflated, dir.path() / "deflated.zip", {{"list.json", content}});
    const std::string deflated = krt_test::read_text_file(dir.path() / "deflated.zip");
    // The first data byte of the deflated member is overwritten, breaking the first block header.
    patch_byte(dir.path() / "deflated.zip", krt_test::member_data_offset(deflated, "list.json"), '\x07');
    const auto data = read_error(dir / "deflated.zip", "list.json");
    ASSERT_TRUE(data);
    EXPECT_EQ(data->code, static_cast<std::uint32_t>(-3));
    // With no minizip text for -3, the message falls back to "unzip error".
    EXPECT_EQ(data->message, "list.json: (-3) unzip error");
}

TEST(UnzipResultText, MinizipCodes) {
    // Codes with no text of their own, such as -1 and -101, give "unzip error".
    const std::pair<int, const char*> cases[] = {
        {0, "OK"},           {-100, "End of list file"}, {-102, "Invalid parameter"}, {-103, "Bad ZIP file"},
        {-104, "Internal error"}, {-105, "CRC error"},   {-1, "unzip error"},         {-101, "unzip error"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_STREQ(qv::unzip_result_text(code), text) << code;
}

} // namespace
