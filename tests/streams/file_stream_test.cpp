/*
 * Tests FileWriter and FileReader in several cases. A writer destroyed without close removes its
 * file, even an existing file opened for append, while close keeps it. bytes_written starts at the
 * old size in append mode and at 0 otherwise, since a plain open empties the file. Large writes
 * and chunked reads keep content whole. Failed opens raise FileOpenError, which FileReadError
 * handlers also catch. Readers may share a file with each other but never with a writer, and
 * refused opens leave the file untouched. Error messages read "path: (code) text", with the code
 * printed signed.
 */
#include "platform/file_stream.hpp"

#include "stream_test_tools.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

// Reads the whole file, with a limit of 1 << 30 bytes.
std::string read_all_of(const qv::NativeString& path) {
    qv::FileReader reader(path);
    return qv::read_all(reader, 1 << 30);
}

TEST(FileWriter, DestroyedWithoutCloseLeavesNoFile) {
    krt_test::TempDir dir;
    krt_test::write_text_file(dir.path() / "old", std::string(100, 'o'));
    // One case with a new file opened plainly, one with the existing 100-byte file opened for
    // append.
    for (const auto& [name, flags] : {std::pair{"new", int{qv::FileWriter::none}},
                                      std::pair{"old", int{qv::FileWriter::append}}}) {
        {
            qv::FileWriter writer(dir / name, flags);
            writer.write("half", 4);
            ASSERT_TRUE(fs::exists(dir.path() / name));
        }
        // Destruction without close removes the file, including the one that existed before.
        EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
    }
}

TEST(FileWriter, CloseKeepsTheFileOnce) {
    krt_test::TempDir dir;
    const auto path = dir / "kept";
    {
        qv::FileWriter writer(path, qv::FileWriter::none);
        writer.write("content", 7);
        EXPECT_EQ(writer.bytes_written(), 7u);
        EXPECT_TRUE(writer.close());
        // A second close returns false, and a write after close is ignored: the count stays 7 and
        // the file keeps "content".
        EXPECT_FALSE(writer.close());
        writer.write("more", 4);
        EXPECT_EQ(writer.bytes_written(), 7u);
    }
    EXPECT_EQ(krt_test::read_text_file(dir.path() / "kept"), "content");
}

TEST(FileWriter, AppendCountsTheExistingSize) {
    krt_test::TempDir dir;
    const std::string old(100, 'o');
    krt_test::write_text_file(dir.path() / "appended", old);
    krt_test::write_text_file(dir.path() / "replaced", old);
    {
        qv::FileWriter writer(dir / "appended", qv::FileWriter::append);
        // Append starts counting at the existing 100 bytes, so writing 3 more gives 103.
        EXPECT_EQ(writer.bytes_written(), 100u);
        writer.write("new", 3);
        EXPECT_EQ(writer.bytes_written(), 103u);
        writer.close();
    }
    {
        qv::FileWriter writer(dir / "replaced", qv::FileWriter::none);
        EXPECT_EQ(writer.bytes_written(), 0u);
        // A plain open empties the existing file at once, before any write.
        EXPECT_EQ(fs::file_size(dir.path() / "replaced"), 0u);
        writer.write("new", 3);
        writer.close();
    }
    {
        // Append creates a missing file.
        qv::FileWriter writer(dir / "created", qv::FileWriter::append);
        EXPECT_EQ(writer.bytes_written(), 0u);
        writer.write("new", 3);
        writer.close();
    }
    EXPECT_EQ(krt_test::read_text_file(dir.path() / "appended"), old + "new");
    EXPECT_EQ(krt_test::read_text_file(dir.path() / "replaced"), "new");
    EXPECT_EQ(krt_test::read_text_file(dir.path() / "created"), "new");
}

TEST(FileWriter, LargeWritesArriveWhole) {
    krt_test::TempDir dir;
    const std::string content = krt_test::random_bytes(3 * 1024 * 1024 + 5);
    qv::FileWriter writer(dir / "large", qv::FileWriter::none);
    // One write call of a little over 3 MiB must arrive complete.
    writer.write(content.data(), content.size());
    EXPECT_EQ(writer.bytes_written(), content.size());
    writer.close();
    EXPECT_EQ(read_all_of(dir / "large"), content);
}

TEST(FileReader, ReadsUntilTheEnd) {
    krt_test::TempDir dir;
    const std::string content = krt_test::random_bytes(10000);
    krt_test::write_text_file(dir.path() / "file", content);
    qv::FileReader reader(dir / "file");
    std::string buffer(4096, '\0');
    std::string seen;
    // read returns the bytes it got and 0 at the end, which ends the loop; reads after the end
    // keep returning 0.
    while (const auto got = reader.read(buffer.data(), buffer.size()))
        seen.append(buffer.data(), got);
    EXPECT_EQ(seen, content);
    EXPECT_EQ(reader.read(buffer.data(), buffer.size()), 0u);
}

TEST(FileStreams, OpenFailures) {
    krt_test::TempDir dir;
    fs::create_directory(dir.path() / "folder");
    const auto missing_dir = dir / "no/such/file";
    // Readers and writers alike raise FileOpenError, which handlers for
    // FileReadError catch too.
    EXPECT_THROW(qv::FileReader{dir / "missing"}, qv::FileReadError);
    // The missing parent folder makes the writer fail too, and FileOpenError is caught as
    // FileReadError.
    EXPECT_THROW((qv::FileWriter{missing_dir, qv::FileWriter::none}), qv::FileReadError);
    try {
        qv::FileReader reader(dir / "missing");
        FAIL();
    } catch (const qv::FileOpenError& error) {
        EXPECT_EQ(error.code(), 2u);
    }
    try {
        qv::FileWriter writer(missing_dir, qv::FileWriter::none);
        FAIL();
    } catch (const qv::FileOpenError& error) {
        // A missing parent folder may be reported with either code 2 or code 3, and is not
        // retryable.
        EXPECT_TRUE(error.code() == 2u || error.code() == 3u) << error.code();
        EXPECT_FALSE(error.is_retryable());
    }
    // A directory is not a file, for reading or for writing.
    for (const bool write : {false, true}) {
        try {
            if (write)
                qv::FileWriter writer(dir / "folder", qv::FileWriter::none);
            else
                qv::FileReader reader(dir / "folder");
            ADD_FAILURE() << "opened a directory, write " << write;
        } catch (const qv::FileOpenError& error) {
            // Opening a directory fails with code 5 both for reading and for writing.
            EXPECT_EQ(error.code(), 5u) << "write " << write;
        }
    }
    // The failed writer must not have removed or replaced the directory.
    EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
}

TEST(FileStreams, ShareModes) {
    krt_test::TempDir dir;
    const auto path = dir / "shared";
    krt_test::write_text_file(dir.path() / "shared", "held content");
    {
        // Two readers coexist.
        qv::FileReader first(path);
        qv::FileReader second(path);
        char byte;
        EXPECT_EQ(second.read(&byte, 1), 1u);
        // A reader shares reading only: no writer, appending or not.
        for (const int flags : {int{qv::FileWriter::none}, int{qv::FileWriter::append}}) {
            try {
                qv::FileWriter writer(path, flags);
                ADD_FAILURE() << "writer opened a file being read, flags " << flags;
            } catch (const qv::FileOpenError& error) {
                // A writer refused because of a reader gets code 32, which is_retryable reports as
                // retryable.
                EXPECT_EQ(error.code(), 32u);
                EXPECT_TRUE(error.is_retryable());
            }
        }
    }
    {
        qv::FileWriter writer(path, qv::FileWriter::append);
        try {
            qv::FileReader reader(path);
            ADD_FAILURE() << "reader opened a file being written";
        } catch (const qv::FileOpenError& error) {
            EXPECT_EQ(error.code(), 32u);
            // The message is the UTF-8 path, the code in parentheses and the system's text for
            // that code.
            EXPECT_EQ(std::string(error.what()), qv::to_utf8(path) + ": (32) " + qv::system_error_text(32));
        }
        try {
            qv::FileWriter second(path, qv::FileWriter::none);
            ADD_FAILURE() << "second writer opened a file being written";
        } catch (const qv::FileOpenError& error) {
            EXPECT_EQ(error.code(), 32u);
        }
        writer.close();
    }
    // The refused writers neither emptied nor deleted the file, and once
    // everyone is gone it opens again.
    EXPECT_EQ(read_all_of(path), "held content");
    // Once all readers and writers are closed, a plain writer opens and empties the file.
    qv::FileWriter writer(path, qv::FileWriter::none);
    writer.close();
    EXPECT_EQ(read_all_of(path), "");
}

TEST(FileError, MessageForm) {
    const qv::NativeString path = QV_T("dir/file.txt");
    const qv::FileWriteError full(path, 39);
    EXPECT_EQ(std::string(full.what()), "dir/file.txt: (39) " + qv::system_error_text(39));
    EXPECT_EQ(full.code(), 39u);
    // The code is printed signed.
    const qv::FileError odd(path, 0xFFFFFFFFu);
    // The code is kept unsigned, but 0xFFFFFFFF is printed as -1 in the message.
    EXPECT_EQ(std::string(odd.what()), "dir/file.txt: (-1) " + qv::system_error_text(0xFFFFFFFFu));
    EXPECT_EQ(odd.code(), 0xFFFFFFFFu);
    // FileWriteError is an OSError, and code 39 is not retryable.
    const qv::OSError& as_os_error = full;
    EXPECT_FALSE(as_os_error.is_retryable());
}

} // namespace
