// The Win32 platform layer against the real system (Wine in CI): share
// modes, the lock file across processes, process start and exit codes,
// waits, version resources and the system description.
//
// The program is its own helper process: started with one of the helper
// commands below it does that one thing and exits, so every test that needs a
// second process runs a real one without a separate build target.

#include "platform/event.hpp"
#include "platform/file_stream.hpp"
#include "platform/file_system.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/expect_os_error.hpp"
#include "support/test_support.hpp"
#include "ui/console_platform.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

namespace {

using krt_test::TempDir;
using qv::NativeString;
using Clock = std::chrono::steady_clock;

// --- helper commands ---------------------------------------------------------

// "exit-code N [seconds]": sleeps, then exits with N.
int helper_exit_code(const std::vector<NativeString>& arguments) {
    // arguments[0] is the program and arguments[1] the helper command. An optional arguments[3] is
    // a delay in seconds, turned into milliseconds for Sleep, so "5" sleeps 5000 ms.
    if (arguments.size() > 3)
        ::Sleep(static_cast<DWORD>(std::stod(arguments[3]) * 1000));
    // stoi accepts a sign, so "-2" becomes exit status -2 for the run_process check.
    return std::stoi(arguments[2]);
}

// "hold-lock PATH READY": takes the lock, reports it by creating READY and
// keeps it until it is ended from outside (at most a minute).
int helper_hold_lock(const std::vector<NativeString>& arguments) {
    // Exit 3 means the lock was not taken. READY is written only after the lock is held, so the
    // parent can wait for that file before it tests the lock.
    if (!qv::create_lock_file(arguments[2], false))
        return 3;
    krt_test::write_text_file(arguments[3], "locked");
    ::Sleep(60000);
    // Reached only if nobody ends the process within the minute of sleep.
    return 0;
}

// "echo-arguments FILE ARG...": writes each argument as the system split
// the command line, one per line, in UTF-8.
int helper_echo_arguments(const std::vector<NativeString>& arguments) {
    // Binary mode keeps each line ending a bare '\n', so the parent's expected text matches byte
    // for byte.
    std::ofstream out(std::filesystem::path(arguments[2]), std::ios::binary);
    for (std::size_t i = 3; i < arguments.size(); ++i)
        out << qv::to_utf8(arguments[i]) << '\n';
    // The exit code reports whether the output reached the file: 0 when the flush succeeded, 1
    // otherwise.
    return out.flush() ? 0 : 1;
}

// "read-lines FILE": reads two answers from standard input the way the console
// controller does and writes them framed by brackets, "<none>" for none.
int helper_read_lines(const std::vector<NativeString>& arguments) {
    std::ofstream out(std::filesystem::path(arguments[2]), std::ios::binary);
    for (int i = 0; i < 2; ++i) {
        const auto line = qv::Updater::console::read_input_line();
        out << (line ? "[" + *line + "]" : std::string("<none>")) << '\n';
    }
    return out.flush() ? 0 : 1;
}

// None when the program is not started as a helper.
std::optional<int> run_helper() {
    // A helper needs at least three arguments, with the second starting "--helper-". substr(9)
    // drops that nine-character prefix, so "--helper-exit-code" selects "exit-code".
    const std::vector<NativeString> arguments = qv::command_line_arguments();
    if (arguments.size() < 3 || arguments[1].rfind(L"--helper-", 0) != 0)
        return std::nullopt;
    const NativeString command = arguments[1].substr(9);
    if (command == L"exit-code")
        return helper_exit_code(arguments);
    // hold-lock reads both arguments[2] and arguments[3], so it demands exactly four arguments.
    if (command == L"hold-lock" && arguments.size() == 4)
        return helper_hold_lock(arguments);
    if (command == L"echo-arguments")
        return helper_echo_arguments(arguments);
    if (command == L"read-lines")
        return helper_read_lines(arguments);
    // 125 marks a helper command that none of the branches knows.
    return 125;
}

// ChildProcess takes a UTF-8 program path, so the module file name is converted.
std::string self() { return qv::to_utf8(qv::module_file_name()); }

// Puts this program's own file name first. The resulting list starts the test binary again as a
// helper.
qv::ArgumentList helper(std::initializer_list<NativeString> arguments) {
    qv::ArgumentList list{qv::module_file_name()};
    list.insert(list.end(), arguments);
    return list;
}

// Elapsed wall time in seconds as a double, from the steady clock, so clock adjustments do not
// disturb the timing checks.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using krt_test::expect_os_error;

// --- share modes -------------------------------------------------------------

TEST(ShareModes, AFileBeingWrittenCanBeNeitherReadNorWrittenAgain) {
    // While a writer holds the file, a reader fails with FileOpenError code 32, which is
    // retryable. Its message starts with the path and "(32)". A second writer in append mode gets
    // 32 as well. Only after close does the content read back.
    TempDir dir;
    const NativeString path = dir / "busy";
    qv::FileWriter writer(path, qv::FileWriter::none);
    writer.write("abc", 3);
    try {
        qv::FileReader reader(path);
        FAIL() << "opened a file that is being written";
    } catch (const qv::FileOpenError& error) {
        EXPECT_EQ(error.code(), qv::win_error::sharing_violation);
        EXPECT_TRUE(error.is_retryable());
        EXPECT_EQ(std::string(error.what()).rfind(qv::to_utf8(path) + ": (32) ", 0), 0u) << error.what();
    }
    EXPECT_EQ(expect_os_error([&] { qv::FileWriter second(path, qv::FileWriter::append); }).code(), 32u);
    ASSERT_TRUE(writer.close());
    EXPECT_EQ(qv::read_file(path, 100), "abc");
}

TEST(ShareModes, ReadersShareAFileButKeepWritersOut) {
    TempDir dir;
    const NativeString path = dir / "shared";
    krt_test::write_text_file(dir.path() / "shared", "content");
    qv::FileReader first(path);
    qv::FileReader second(path);
    // Two readers share the file, yet a writer is refused with 32. Reading all 7 bytes afterwards
    // shows the refusal changed nothing.
    EXPECT_EQ(expect_os_error([&] { qv::FileWriter writer(path, qv::FileWriter::none); }).code(), 32u);
    // The refused writer must not have emptied or deleted the file.
    char buffer[16];
    EXPECT_EQ(second.read(buffer, sizeof buffer), 7u);
}

// When appending, bytes_written starts at the existing size of 10 and counts each write. Leaving
// the scope without close() removes the whole file, old content included.
TEST(ShareModes, AnUnclosedWriterDeletesItsFileEvenWhenAppending) {
    TempDir dir;
    krt_test::write_text_file(dir.path() / "log", "0123456789");
    {
        qv::FileWriter writer(dir / "log", qv::FileWriter::append);
        EXPECT_EQ(writer.bytes_written(), 10u);
        writer.write("x", 1);
        EXPECT_EQ(writer.bytes_written(), 11u);
    }
    EXPECT_FALSE(qv::path_exists(dir / "log"));
}

// --- file system ---------------------------------------------------------------

TEST(FileSystemWin32, DriveRootsKeepTheirSeparator) {
    // A drive root keeps its separator, either '\' or '/', and counts as a directory, not as a
    // regular file.
    EXPECT_TRUE(qv::is_directory(L"C:\\"));
    EXPECT_TRUE(qv::is_directory(L"C:/"));
    EXPECT_FALSE(qv::is_regular_file(L"C:\\"));
}

TEST(FileSystemWin32, CreateDirectoriesTakesRelativePathsAndRefusesAFile) {
    TempDir dir;
    // The current directory is changed only around the relative call and restored before the
    // check, so later tests see the original one.
    const NativeString saved = qv::current_directory();
    ASSERT_TRUE(::SetCurrentDirectoryW(dir.native().c_str()));
    qv::create_directories(L"rel/sub");
    ASSERT_TRUE(::SetCurrentDirectoryW(saved.c_str()));
    EXPECT_TRUE(qv::is_directory(dir / "rel/sub"));

    // The system answers "already exists" for a file too; that is no directory.
    krt_test::write_text_file(dir.path() / "file", "x");
    try {
        // An existing file in the place of the directory must still raise a "Can't create
        // directory" error.
        qv::create_directories(dir / "file");
        FAIL() << "a file passed for a directory";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("Can't create directory "), std::string::npos);
    }
}

// The lock is tested across processes. The child holds the lock. create_lock_file then answers
// false without throwing when its flag is false, and throws a retryable error when its flag is
// true. After SIGTERM the child ends with status -SIGTERM, the lock file is gone, and the lock can
// be taken again.
TEST(FileSystemWin32, LockFileIsRefusedToASecondProcessAndVanishesWithItsHolder) {
    TempDir dir;
    const NativeString lock = dir / "krt.lock";
    krt_test::ChildOptions options;
    options.arguments = {"--helper-hold-lock", qv::to_utf8(lock), qv::to_utf8(dir / "ready")};
    krt_test::ChildProcess holder(self(), options);
    // Waits up to 30 seconds for the child to report that it holds the lock. Testing before then
    // could race the child.
    ASSERT_TRUE(krt_test::wait_for_text(dir.path() / "ready", "locked", 30));
    EXPECT_TRUE(qv::path_exists(lock));
    EXPECT_FALSE(qv::create_lock_file(lock, false));
    const auto error = expect_os_error([&] { qv::create_lock_file(lock, true); });
    EXPECT_TRUE(error.is_retryable()) << error.what();
    EXPECT_EQ(std::string(error.what()).rfind("Can't create lock file " + qv::to_utf8(lock) + ": (", 0), 0u);

    // Ended from outside, without any chance to clean up.
    holder.signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(holder.wait_for(30, status));
    EXPECT_EQ(status, -SIGTERM);
    EXPECT_FALSE(qv::path_exists(lock));
    EXPECT_TRUE(qv::create_lock_file(lock, false));
}

// Different codes must give different system texts. A code the system does not know falls back to
// "? Error".
TEST(FileSystemWin32, ErrorTextsComeFromTheSystem) {
    EXPECT_NE(qv::system_error_text(qv::win_error::file_not_found), "? Error");
    EXPECT_NE(qv::system_error_text(qv::win_error::sharing_violation),
              qv::system_error_text(qv::win_error::file_not_found));
    // A code the system has no text for.
    EXPECT_EQ(qv::system_error_text(0x2000ABCD), "? Error");
}

// --- processes -------------------------------------------------------------------

TEST(Processes, RunProcessWaitsForTheExitCodeOrReturnsAtOnce) {
    // With wait set, run_process returns the child's exit code, even 3010 or -2. Without it, the
    // call returns 0 at once. The three-second bound proves it did not wait out the helper's
    // five-second sleep.
    EXPECT_EQ(qv::run_process(helper({L"--helper-exit-code", L"3010"}), true), 3010);
    EXPECT_EQ(qv::run_process(helper({L"--helper-exit-code", L"-2"}), true), -2);
    const auto start = Clock::now();
    EXPECT_EQ(qv::run_process(helper({L"--helper-exit-code", L"7", L"5"}), false), 0);
    EXPECT_LT(seconds_since(start), 3.0);
}

TEST(Processes, RunElevatedAnswersTheExitCode) {
    // run_elevated also waits and passes the child's exit code through.
    EXPECT_EQ(qv::run_elevated(helper({L"--helper-exit-code", L"3010"})), 3010);
}

TEST(Processes, StartFailureNamesTheProgram) {
    TempDir dir;
    const NativeString missing = dir / "missing.exe";
    // A missing program gives 2, and the message "Can't run <path>: (2) " names it.
    const auto run = expect_os_error([&] { qv::run_process({missing}, true); });
    EXPECT_EQ(run.code(), qv::win_error::file_not_found);
    EXPECT_EQ(std::string(run.what()).rfind("Can't run " + qv::to_utf8(missing) + ": (2) ", 0), 0u) << run.what();
    // run_elevated of a missing program is not tried here: the shell shows
    // its own error box first, which nobody would close.
}

// The system's own splitting must give back exactly what was quoted.
TEST(Processes, ArgumentsArriveExactlyAsGiven) {
    // The list covers blanks, an empty argument, a tab, embedded and lone quotes, trailing and
    // doubled backslashes before a quote, a leading double backslash and non-ASCII text. The
    // helper writes what it received. The expected text is built with the same to_utf8 and '\n'
    // per argument.
    TempDir dir;
    const std::vector<NativeString> tricky = {
        L"plain", L"two words", L"", L"tab\there", L"quote\"inside", L"\"", L"trailing\\",
        L"C:\\dir with blank\\", L"back\\\\\"slash", L"\\\\server\\share", L"Grüße ✓"};
    qv::ArgumentList arguments = helper({L"--helper-echo-arguments", dir / "out"});
    arguments.insert(arguments.end(), tricky.begin(), tricky.end());
    ASSERT_EQ(qv::run_process(arguments, true), 0);
    std::string expected;
    for (const NativeString& argument : tricky)
        expected += qv::to_utf8(argument) + '\n';
    EXPECT_EQ(krt_test::read_text_file(dir.path() / "out"), expected);
}

TEST(Processes, CommandLineOfThisProcess) {
    // The command-line text must contain the file name of the first argument, and the process id
    // must match the system's own.
    const auto arguments = qv::command_line_arguments();
    ASSERT_FALSE(arguments.empty());
    EXPECT_NE(qv::command_line_text().find(qv::to_utf8(qv::file_name(arguments[0]))), std::string::npos);
    EXPECT_EQ(qv::current_process_id(), ::GetCurrentProcessId());
}

// --- events and waits --------------------------------------------------------------

TEST(Waits, EventIsManualResetAndTimesOut) {
    // An unset event times out. wait(0.2) returns false, and at least 0.15 s must pass, leaving
    // slack for timer granularity. A thread then sets the event after 100 ms while the main thread
    // waits up to 10 s.
    qv::Event event;
    EXPECT_FALSE(event.is_set());
    const auto start = Clock::now();
    EXPECT_FALSE(event.wait(0.2));
    EXPECT_GE(seconds_since(start), 0.15);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        event.set();
    });
    EXPECT_TRUE(event.wait(10));
    setter.join();
    EXPECT_TRUE(event.is_set()); // still set: nothing resets it but reset()
    // A set event answers a zero-length wait with true at once.
    EXPECT_TRUE(event.wait(0));
    event.reset();
    EXPECT_FALSE(event.is_set());
}

TEST(Waits, MissingProcessCountsAsExitedAtOnce) {
    qv::Event event;
    // Process ids are multiples of 4; this one is never handed out.
    const auto start = Clock::now();
    // An id that belongs to no process must answer exited well within 2 s, not after the 30 s
    // limit.
    EXPECT_EQ(qv::wait_for_process_or_event(0xFFFFFFF1u, 30, event), qv::ProcessWait::exited);
    EXPECT_LT(seconds_since(start), 2.0);
}

TEST(Waits, ProcessExitEventAndTimeOut) {
    // The child sleeps one second and then exits with 0. That gives time to see timed_out and
    // cancelled before exited.
    krt_test::ChildOptions options;
    options.arguments = {"--helper-exit-code", "0", "1"};
    krt_test::ChildProcess child(self(), options);
    const auto pid = static_cast<std::uint32_t>(child.pid());
    qv::Event event;
    // With the event unset and the process running, a short wait times out. Once the event is set,
    // the wait reports cancelled. After reset, the wait reports exited when the process ends.
    EXPECT_EQ(qv::wait_for_process_or_event(pid, 0.1, event), qv::ProcessWait::timed_out);
    event.set();
    EXPECT_EQ(qv::wait_for_process_or_event(pid, 10, event), qv::ProcessWait::cancelled);
    event.reset();
    EXPECT_EQ(qv::wait_for_process_or_event(pid, 30, event), qv::ProcessWait::exited);
    // Both signalled: the process wins.
    event.set();
    // child.wait() collects the exit code before the final check.
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(qv::wait_for_process_or_event(pid, 0, event), qv::ProcessWait::exited);
}

// --- console ----------------------------------------------------------------------

TEST(Console, AnswersArePipedLineByLine) {
    TempDir dir;
    krt_test::ChildOptions options;
    options.arguments = {"--helper-read-lines", qv::to_utf8(dir / "answers")};
    // "yes\r\nno" must give "yes" and "no": the carriage return is dropped, and a last line
    // without a newline still counts. Empty input gives no line for both reads.
    options.standard_input = "yes\r\nno";
    EXPECT_EQ(krt_test::run_child(self(), options), 0);
    EXPECT_EQ(krt_test::read_text_file(dir.path() / "answers"), "[yes]\n[no]\n");

    options.standard_input = "";
    EXPECT_EQ(krt_test::run_child(self(), options), 0);
    EXPECT_EQ(krt_test::read_text_file(dir.path() / "answers"), "<none>\n<none>\n");
}

// --- system identity ----------------------------------------------------------------

TEST(SystemWin32, FileVersionOfASystemLibrary) {
    // The system directory is fetched into a MAX_PATH buffer, and kernel32.dll is read from it.
    // The top 16 bits of the packed version must be at least 5.
    wchar_t system[MAX_PATH];
    ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
    const NativeString kernel32 = NativeString(system) + L"\\kernel32.dll";
    const qv::PackedVersion version = qv::file_version(kernel32);
    EXPECT_GE(version >> 48, 5u) << qv::format_version(version);

    TempDir dir;
    krt_test::write_text_file(dir.path() / "plain.txt", "no resource");
    // A file without a version resource, a missing file and the empty path all give 0 instead of
    // throwing.
    EXPECT_EQ(qv::file_version(dir / "plain.txt"), 0u);
    EXPECT_EQ(qv::file_version(dir / "missing.dll"), 0u);
    EXPECT_EQ(qv::file_version(NativeString()), 0u);
}

TEST(SystemWin32, OwnFileVersionOfTheUpdater) {
    // format_version prints the four 16-bit fields with dots between them. They must equal the
    // four KRT_VERSION_ numbers built into the updater executable.
    const NativeString updater = qv::from_utf8(KRT_UPDATER_EXE);
    EXPECT_EQ(qv::format_version(qv::file_version(updater)),
              std::to_string(KRT_VERSION_MAJOR) + "." + std::to_string(KRT_VERSION_MINOR) + "." +
                  std::to_string(KRT_VERSION_PATCH) + "." + std::to_string(KRT_VERSION_TWEAK));
}

TEST(SystemWin32, DescriptionMatchesTheVersionNumber) {
    const std::string description = qv::os_description();
    std::smatch parts;
    // The expected description is "Windows NT major.minor.build; Win64; <locale>". The three
    // numbers are captured, and everything after the last "; " is captured as the locale.
    ASSERT_TRUE(std::regex_match(description, parts,
                                 std::regex(R"(Windows NT (\d+)\.(\d+)\.(\d+); Win64; ([^;]+))")))
        << description;
    // The packed version holds major in bits 48 to 63, minor in 32 to 47 and build in 0 to 15,
    // with bits 16 to 31 zero. The build from the text is compared only in its low 16 bits.
    const qv::PackedVersion version = qv::os_version_number();
    EXPECT_EQ(std::stoull(parts[1]), version >> 48);
    EXPECT_EQ(std::stoull(parts[2]), (version >> 32) & 0xffff);
    EXPECT_EQ(std::stoull(parts[3]) & 0xffff, version & 0xffff);
    EXPECT_EQ((version >> 16) & 0xffff, 0u);
    EXPECT_EQ(parts[4].str(), qv::locale_name());
    EXPECT_EQ(qv::arch_name(), std::string("x86_64"));
}

TEST(SystemWin32, ClocksMove) {
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const auto unix_seconds = std::chrono::duration_cast<std::chrono::seconds>(wall).count();
    // The file-time count is divided by 10000000 and shifted by a fixed offset. The result must
    // agree with system_clock's seconds within 5.
    const auto filetime_seconds = static_cast<long long>(qv::system_time_filetime() / 10000000u) - 11644473600LL;
    EXPECT_LE(std::llabs(filetime_seconds - unix_seconds), 5);

    // Both counters must advance across a 100 ms Sleep. The 0.08 bound leaves slack for timer
    // granularity.
    const double before = qv::elapsed_seconds();
    const std::uint64_t counter = qv::performance_counter();
    ::Sleep(100);
    EXPECT_GT(qv::performance_counter(), counter);
    EXPECT_GE(qv::elapsed_seconds() - before, 0.08);
}

} // namespace

int main(int argc, char** argv) {
    // The helper check runs before googletest sees the arguments, so a helper start runs one
    // command and exits with its code instead of running the tests.
    if (const auto code = run_helper())
        return *code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
