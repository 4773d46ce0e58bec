/*
 * Checks how qv::FileWriter and qv::FileReader treat file permissions, errors and concurrent use
 * on POSIX systems. Under the none flag, the writer must give execute bits to content whose head
 * looks like a program, whether it arrives in one call or byte by byte. It must leave appended
 * content without execute bits, and a script it writes must then run. Writing to a device with no
 * space must raise FileWriteError carrying the code and the system's text. A reader must refuse a
 * file that a writer in another live process still holds, and read it normally once that process
 * has exited.
 */
#include "platform/file_stream.hpp"

#include "stream_test_tools.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Returns the permission bits of a file and throws when stat fails, so a missing file fails the
// test loudly instead of reading as mode 0.
mode_t file_mode(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        throw std::runtime_error("cannot stat " + path.string());
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits
    // of st_mode.
    return info.st_mode & 07777;
}

TEST(FileWriterPosix, ProgramsGetExecuteBits) {
    struct Case {
        std::string content;
        bool program;
    };
    // Program heads are a seven-byte ELF start, a shebang line and a bare "#!". Shortened heads, a
    // leading space, plain text and empty content must get no execute bits.
    const Case cases[] = {
        {std::string("\x7f" "ELF\x02\x01\x01", 7), true},
        {"#!/bin/sh\n", true},
        {"#!", true},
        {"\x7f" "EL", false},
        {"#", false},
        {" #!/bin/sh\n", false},
        {"plain text", false},
        {"", false},
    };
    krt_test::TempDir dir;
    int index = 0;
    for (const auto& c : cases) {
        // Whole, and one byte per call so that the head spans calls.
        for (const bool bytewise : {false, true}) {
            // The counter advances once per inner pass, so case k writes files named 2k (whole)
            // and 2k+1 (bytewise).
            const std::string name = std::to_string(index++);
            qv::FileWriter writer(dir / name, qv::FileWriter::none);
            if (bytewise) {
                for (const char byte : c.content)
                    writer.write(&byte, 1);
            } else {
                writer.write(c.content.data(), c.content.size());
            }
            // Close comes before the stat so that the check sees the file as the writer leaves it.
            writer.close();
            const mode_t mode = file_mode(dir.path() / name);
            const mode_t readable = mode & 0444;
            // Execute bits must mirror read bits: shifting the 0444 read mask right by two gives
            // the 0111 execute mask. For example, mode 0640 has readable 0440, and a program is
            // then expected to have 0110, while anything else must have no execute bit.
            EXPECT_EQ(mode & 0111, c.program ? readable >> 2 : 0) << "case " << name;
            // The file must be readable by someone in every case, so an all-zero mode cannot pass
            // the first check by accident.
            EXPECT_NE(readable, 0u);
        }
    }
}

TEST(FileWriterPosix, AppendedContentIsNotJudged) {
    krt_test::TempDir dir;
    // The append flag is set, so the shebang written here must not earn an execute bit.
    qv::FileWriter writer(dir / "log", qv::FileWriter::append);
    writer.write("#!/bin/sh\n", 10);
    writer.close();
    EXPECT_EQ(file_mode(dir.path() / "log") & 0111, 0u);
}

TEST(FileWriterPosix, WrittenScriptRuns) {
    krt_test::TempDir dir;
    const std::string script = "#!/bin/sh\necho ran \"$1\"\n";
    qv::FileWriter writer(dir / "run.sh", qv::FileWriter::none);
    writer.write(script.data(), script.size());
    writer.close();
    // The script is run directly from its path with one argument, which works only if an execute
    // bit was set; the quoting keeps any spaces in the temporary path intact.
    EXPECT_EQ(krt_test::run_command(krt_test::shell_quote((dir.path() / "run.sh").string()) + " now"), "ran now\n");
}

TEST(FileWriterPosix, FullDiskIsCode39) {
    // Every write to /dev/full fails for lack of space, so the first write must throw.
    qv::FileWriter writer(QV_T("/dev/full"), qv::FileWriter::append);
    const std::string data(1000, 'x');
    try {
        writer.write(data.data(), data.size());
        FAIL() << "no error";
    } catch (const qv::FileWriteError& error) {
        EXPECT_EQ(error.code(), 39u);
        // The message is the path, then the code in parentheses, then the system's text for that
        // code.
        EXPECT_EQ(std::string(error.what()), "/dev/full: (39) " + qv::system_error_text(39));
    }
    // Closed, so that the destructor does not try to delete the device.
    writer.close();
}

TEST(FileReaderPosix, FileWrittenByAnotherProcessIsInUse) {
    krt_test::TempDir dir;
    const auto path = dir / "download";
    int ready[2], done[2];
    // Two pipes order the processes: the child writes to ready once its writer holds data, then
    // blocks on done until the parent has tried to open the file.
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Holds a writer until the parent has looked, then leaves without
        // running destructors; the lock goes with the process.
        try {
            qv::FileWriter writer(path, qv::FileWriter::none);
            writer.write("partial", 7);
            char byte = 'r';
            // Because of the short-circuit, the child waits on done only if its signal went out;
            // any failure ends it with status 1.
            const bool ok = ::write(ready[1], &byte, 1) == 1 && ::read(done[0], &byte, 1) == 1;
            ::_exit(ok ? 0 : 1);
        } catch (...) {
            ::_exit(1);
        }
    }
    ::close(ready[1]);
    ::close(done[0]);
    char byte = 0;
    // Blocks until the child has written its data and still holds the writer open.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    try {
        qv::FileReader reader(path);
        ADD_FAILURE() << "opened a file another process is writing";
    } catch (const qv::FileOpenError& error) {
        // The test expects code 32 for a file held by a writer in another process.
        EXPECT_EQ(error.code(), 32u);
    }
    // Releases the child, which exits with status 0 only if both of its pipe steps succeeded.
    EXPECT_EQ(::write(done[1], &byte, 1), 1);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ::close(done[1]);
    // The process is gone and the file is free again.
    EXPECT_EQ(qv::read_file(path, 100), "partial");
}

} // namespace
