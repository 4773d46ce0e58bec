/*
 * Exercises the POSIX side of the qv file-system layer in a real scratch directory: file times,
 * file types, copy, hard link and move, directory creation, moving to the trash and lock files.
 * Failures surface as qv::OSError carrying Windows-style error codes and message prefixes. Lock
 * tests need a second process, so the test binary re-executes itself through /proc/self/exe with
 * KRT_TEST_LOCK_HOLDER set, and the static initializer lock_holder_ran turns that child into the
 * holder before any test runs. Cross-volume tests use /dev/shm when it is a separate writable
 * device and skip otherwise.
 */
#include "platform/file_system.hpp"
#include "platform/os_error.hpp"
#include "support/expect_os_error.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// The process environment, passed on to spawned children and copied for the lock holder.
extern char** environ;

namespace {

// The test program doubles as the lock holder: started with this variable it
// takes the lock, reports "1" or "0" on its output, and exits normally once
// its input closes.
constexpr const char* lock_holder_variable = "KRT_TEST_LOCK_HOLDER";

// Runs during static initialization; in a normal test run the variable is absent and it returns
// false.
[[maybe_unused]] const bool lock_holder_ran = [] {
    const char* path = std::getenv(lock_holder_variable);
    if (!path)
        return false;
    const bool locked = qv::create_lock_file(path, false);
    // A failed report exits with code 3 through _Exit, skipping exit handlers.
    if (::write(STDOUT_FILENO, locked ? "1" : "0", 1) != 1)
        std::_Exit(3);
    char c;
    // Blocks until the parent closes its end, so the lock lasts exactly as long as the parent
    // wants.
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    // Exiting here keeps the child from going on to run the test suite.
    std::exit(0);
}();

using krt_test::read_text_file;
using krt_test::TempDir;
using krt_test::write_text_file;

using krt_test::expect_os_error;

// A failed stat is recorded as a test failure but still returns a zeroed struct.
struct stat stat_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

// Resolves symbolic links in the scratch path, since trash records carry the resolved absolute
// path.
std::string real_path(const std::string& path) {
    char resolved[PATH_MAX];
    EXPECT_NE(::realpath(path.c_str(), resolved), nullptr) << path;
    return resolved;
}

// A scratch directory on another volume than the temporary directory, when
// the machine has one (tmpfs under /dev/shm usually is).
std::optional<std::filesystem::path> other_volume_dir(const TempDir& here) {
    struct stat shm {};
    // No second volume when /dev/shm is missing, shares the scratch directory's device, or is not
    // writable.
    if (::stat("/dev/shm", &shm) != 0 || shm.st_dev == stat_of(here.path()).st_dev ||
        ::access("/dev/shm", W_OK) != 0)
        return std::nullopt;
    // mkdtemp replaces the X characters in place, so the buffer must be writable.
    char name[] = "/dev/shm/krt_test_XXXXXX";
    if (!::mkdtemp(name))
        return std::nullopt;
    return std::filesystem::path(name);
}

class FileSystemPosix : public ::testing::Test {
protected:
    TempDir dir;
    std::string at(const std::string& name) const { return dir / name; }
    void write(const std::string& name, const std::string& content) const {
        write_text_file(dir.path() / name, content);
    }
    std::string read(const std::string& name) const { return read_text_file(dir.path() / name); }
};

TEST_F(FileSystemPosix, FileTimeIsCountedFrom1601InHundredsOfNanoseconds) {
    write("f", "x");
    // 2020-01-02 03:04:05.1234567 UTC
    const timespec times[2] = {{0, UTIME_OMIT}, {1577934245, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("f").c_str(), times, 0), 0);
    std::uint64_t time = 0;
    ASSERT_TRUE(qv::get_size_and_time(at("f"), nullptr, &time));
    EXPECT_EQ(time, 132224078451234567ULL);

    const timespec epoch[2] = {{0, UTIME_OMIT}, {0, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("f").c_str(), epoch, 0), 0);
    ASSERT_TRUE(qv::get_size_and_time(at("f"), nullptr, &time));
    // Unix time zero maps to the seconds between 1601 and 1970 times ten million.
    EXPECT_EQ(time, 116444736000000000ULL);
}

TEST_F(FileSystemPosix, DevicesPipesAndSocketsAreNotRegularFiles) {
    EXPECT_TRUE(qv::path_exists("/dev/null"));
    EXPECT_FALSE(qv::is_regular_file("/dev/null"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    EXPECT_TRUE(qv::path_exists(at("fifo")));
    EXPECT_FALSE(qv::is_regular_file(at("fifo")));

    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = at("sock");
    // A path too long for sun_path skips the socket check; the zeroed address keeps the copied
    // name terminated.
    if (socket_path.size() < sizeof address.sun_path) {
        socket_path.copy(address.sun_path, socket_path.size());
        ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_TRUE(qv::path_exists(socket_path));
        EXPECT_FALSE(qv::is_regular_file(socket_path));
    }
    ::close(sock);

    // Symbolic links are followed.
    write("target", "x");
    ASSERT_EQ(::symlink(at("target").c_str(), at("link").c_str()), 0);
    EXPECT_TRUE(qv::is_regular_file(at("link")));
    ASSERT_EQ(::symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
    // A link to nothing does not exist, because the target is what is checked.
    EXPECT_FALSE(qv::path_exists(at("dangling")));
}

TEST_F(FileSystemPosix, CopyCarriesTheModeBitsAlsoOntoAnExistingTarget) {
    write("src", "#!/bin/sh\n");
    ASSERT_EQ(::chmod(at("src").c_str(), 0751), 0);
    qv::copy_file(at("src"), at("new"));
    // Masking with 07777 keeps setuid, setgid and sticky bits in the comparison as well.
    EXPECT_EQ(stat_of(at("new")).st_mode & 07777, 0751u);

    write("existing", "old");
    ASSERT_EQ(::chmod(at("existing").c_str(), 0600), 0);
    qv::copy_file(at("src"), at("existing"));
    EXPECT_EQ(stat_of(at("existing")).st_mode & 07777, 0751u);
    EXPECT_EQ(read("existing"), "#!/bin/sh\n");
}

TEST_F(FileSystemPosix, CopyOntoAnotherNameOfTheSourceLeavesItIntact) {
    write("src", "precious");
    ASSERT_EQ(::link(at("src").c_str(), at("alias").c_str()), 0);
    // A hard-linked alias or the very same path is refused with code 32, the value the lock test
    // expects for sharing_violation, and the content survives.
    EXPECT_EQ(expect_os_error([&] { qv::copy_file(at("src"), at("alias")); }).code(), 32u);
    EXPECT_EQ(expect_os_error([&] { qv::hardlink_or_copy(at("src"), at("alias")); }).code(), 32u);
    EXPECT_EQ(expect_os_error([&] { qv::copy_file(at("src"), at("src")); }).code(), 32u);
    EXPECT_EQ(read("src"), "precious");
}

TEST_F(FileSystemPosix, CopyOntoARunningExecutableIsASharingViolation) {
    // The child runs a copy of sleep from the scratch directory so its program file can be
    // targeted.
    qv::copy_file("/bin/sleep", at("sleeper"));
    pid_t child = 0;
    std::string program = at("sleeper");
    char* argv[] = {program.data(), const_cast<char*>("30"), nullptr};
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // Give the child time to map its program.
    ::usleep(200 * 1000);
    write("payload", "not a program");
    std::optional<qv::OSError> error;
    try {
        qv::copy_file(at("payload"), program);
    } catch (const qv::OSError& e) {
        error = e;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Some kernels allow writing to a running program; the test skips then rather than fail.
    if (!error)
        GTEST_SKIP() << "this kernel lets a running program be written";
    EXPECT_EQ(error->code(), qv::win_error::sharing_violation);
    EXPECT_TRUE(error->is_retryable());
}

TEST_F(FileSystemPosix, HardlinkOnOneVolumeSharesTheFile) {
    write("src", "same");
    qv::hardlink_or_copy(at("src"), at("link"));
    // Same inode and a link count of 2 prove a real hard link, not a copy.
    EXPECT_EQ(stat_of(at("link")).st_ino, stat_of(at("src")).st_ino);
    EXPECT_EQ(stat_of(at("src")).st_nlink, 2u);
}

TEST_F(FileSystemPosix, AcrossVolumesHardlinkCopiesAndMoveFails) {
    const auto other = other_volume_dir(dir);
    if (!other)
        GTEST_SKIP() << "no second volume";
    write("src", "travels");
    // A fixed modification time shows that the cross-volume copy preserves it.
    const timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("src").c_str(), times, 0), 0);
    const std::string copy = (*other / "copy").string();
    qv::hardlink_or_copy(at("src"), copy);
    EXPECT_NE(stat_of(copy).st_ino, stat_of(at("src")).st_ino);
    EXPECT_EQ(read_text_file(copy), "travels");
    EXPECT_EQ(stat_of(copy).st_mtim.tv_sec, 1500000000);
    // Rewriting the source leaves the copy unchanged, proving they share no inode.
    write("src", "changed");
    EXPECT_EQ(read_text_file(copy), "travels");

    // A move across devices is refused and leaves the source in place.
    const auto error = expect_os_error([&] { qv::move_file(at("src"), (*other / "moved").string()); });
    EXPECT_EQ(error.code(), qv::win_error::not_same_device);
    EXPECT_EQ(read("src"), "changed");
    std::error_code ignored;
    std::filesystem::remove_all(*other, ignored);
}

TEST_F(FileSystemPosix, CreateDirectoriesOverAFileFails) {
    write("f", "x");
    // The OSError clause comes before the runtime_error one so that an OSError is caught and
    // failed there.
    try {
        qv::create_directories(at("f"));
        FAIL() << "a file was taken for a directory";
    } catch (const qv::OSError&) {
        FAIL() << "must be a plain runtime error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Can't create directory " + at("f") + ": (183) ", 0), 0u)
            << error.what();
    }
    EXPECT_TRUE(qv::is_regular_file(at("f")));
}

TEST_F(FileSystemPosix, CreateDirectoriesHonoursTheUmask) {
    // Worked: 0777 with umask 027 gives 0750 for each created level; the umask is restored
    // straight away so other tests are unaffected.
    const mode_t old = ::umask(027);
    qv::create_directories(at("a/b"));
    ::umask(old);
    EXPECT_EQ(stat_of(at("a")).st_mode & 0777, 0750u);
    EXPECT_EQ(stat_of(at("a/b")).st_mode & 0777, 0750u);
}

// Trash tests point the home trash into the scratch directory.
class Trash : public FileSystemPosix {
protected:
    // The previous XDG_DATA_HOME is saved so TearDown can restore or unset it.
    void SetUp() override {
        if (const char* old = std::getenv("XDG_DATA_HOME"))
            saved_ = old;
        ASSERT_EQ(::setenv("XDG_DATA_HOME", at("data").c_str(), 1), 0);
    }
    void TearDown() override {
        if (saved_)
            ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }
    std::string trash(const std::string& name) const { return at("data/Trash/" + name); }

    static void expect_record(const std::string& info_path, const std::string& encoded_path) {
        const std::string record = read_text_file(info_path);
        // A record is the header line, a Path line and a DeletionDate to the second with no zone,
        // each ending in a newline.
        const std::regex shape("\\[Trash Info\\]\nPath=(.*)\nDeletionDate="
                               "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\n");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(record, match, shape)) << record;
        EXPECT_EQ(match[1].str(), encoded_path);
    }

    std::optional<std::string> saved_;
};

TEST_F(Trash, MovesAFileAndRecordsWhereItCameFrom) {
    write("my file \xC3\xA4%.txt", "keep me");
    qv::delete_to_recycle_bin(at("my file \xC3\xA4%.txt"));
    EXPECT_FALSE(qv::path_exists(at("my file \xC3\xA4%.txt")));
    EXPECT_EQ(read_text_file(trash("files/my file \xC3\xA4%.txt")), "keep me");
    // In the recorded path a space becomes %20, each non-ASCII byte becomes %XX, and a percent
    // sign becomes %25.
    expect_record(trash("info/my file \xC3\xA4%.txt.trashinfo"),
                  real_path(dir.path().string()) + "/my%20file%20%C3%A4%25.txt");
    // The trash directory is created private to its owner.
    EXPECT_EQ(stat_of(at("data/Trash")).st_mode & 0777, 0700u);
}

TEST_F(Trash, MovesAWholeTreeAndKeepsNamesApart) {
    qv::create_directories(at("tree/sub"));
    write("tree/sub/leaf", "1");
    // A trailing slash is accepted; the record is named after the last path component.
    qv::delete_to_recycle_bin(at("tree/"));
    EXPECT_FALSE(qv::path_exists(at("tree")));
    EXPECT_EQ(read_text_file(trash("files/tree/sub/leaf")), "1");
    expect_record(trash("info/tree.trashinfo"), real_path(dir.path().string()) + "/tree");

    qv::create_directories(at("tree"));
    write("tree/leaf", "2");
    qv::delete_to_recycle_bin(at("tree"));
    EXPECT_EQ(read_text_file(trash("files/tree/sub/leaf")), "1");
    // A second item named tree finds tree already taken in the trash and is stored as tree.2,
    // while its record still names the original path.
    EXPECT_EQ(read_text_file(trash("files/tree.2/leaf")), "2");
    expect_record(trash("info/tree.2.trashinfo"), real_path(dir.path().string()) + "/tree");
}

TEST_F(Trash, ResolvesARelativePath) {
    write("rel", "r");
    const std::string cwd = qv::current_directory();
    // The relative name is resolved against the current directory, which is restored before the
    // checks.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    EXPECT_NO_THROW(qv::delete_to_recycle_bin("rel"));
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    expect_record(trash("info/rel.trashinfo"), real_path(dir.path().string()) + "/rel");
}

TEST_F(Trash, MissingPathIsAnError) {
    const auto error = expect_os_error([&] { qv::delete_to_recycle_bin(at("missing")); });
    EXPECT_EQ(error.code(), qv::win_error::file_not_found);
    EXPECT_EQ(std::string(error.what()).rfind("Can't delete " + at("missing") + ": (2) ", 0), 0u) << error.what();
    // A missing parent directory gives a different code, 3, than a missing file.
    EXPECT_EQ(expect_os_error([&] { qv::delete_to_recycle_bin(at("no/dir/x")); }).code(), 3u);
}

TEST_F(Trash, AnotherVolumeUsesItsOwnTrash) {
    const auto other = other_volume_dir(dir);
    if (!other)
        GTEST_SKIP() << "no second volume";
    const std::string item = (*other / "gone").string();
    write_text_file(item, "elsewhere");
    qv::delete_to_recycle_bin(item);
    EXPECT_FALSE(qv::path_exists(item));

    // The volume's top directory is the mount point of /dev/shm.
    const std::string top = real_path(other->parent_path().string());
    const std::string volume_trash = top + "/.Trash-" + std::to_string(::getuid()) + "/";
    const std::string name = other->filename().string();
    bool found = false;
    // The volume's trash may hold other records, so the one whose Path names this item is found by
    // content.
    for (const auto& entry : std::filesystem::directory_iterator(volume_trash + "info")) {
        const std::string record = read_text_file(entry.path());
        if (record.find("\nPath=" + name + "/gone\n") == std::string::npos)
            continue;
        found = true;
        // The info file's stem is the name the item was stored under in files.
        const std::string stem = entry.path().stem().string();
        EXPECT_EQ(read_text_file(volume_trash + "files/" + stem), "elsewhere");
        std::filesystem::remove(volume_trash + "files/" + stem);
        std::filesystem::remove(entry.path());
    }
    EXPECT_TRUE(found) << "no record in " << volume_trash;
    // The volume's trash goes again unless something else lives in it.
    ::rmdir((volume_trash + "files").c_str());
    ::rmdir((volume_trash + "info").c_str());
    ::rmdir(volume_trash.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(*other, ignored);
}

// A second process that runs create_lock_file on a path.
class LockHolder {
public:
    // The child's stdin and stdout are the pipes; it closes the parent's ends, so closing input_
    // is the only thing that ends its wait.
    explicit LockHolder(const std::string& path) {
        int to_child[2], from_child[2];
        EXPECT_EQ(::pipe(to_child), 0);
        EXPECT_EQ(::pipe(from_child), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        const std::string variable = std::string(lock_holder_variable) + "=" + path;
        std::vector<char*> env;
        // The child inherits the whole environment plus the holder variable that makes it a
        // holder.
        for (char** entry = environ; *entry; ++entry)
            env.push_back(*entry);
        env.push_back(const_cast<char*>(variable.c_str()));
        env.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv, env.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        input_ = to_child[1];
        char answer = '?';
        // Blocks until the child has tried the lock and answered.
        EXPECT_EQ(::read(from_child[0], &answer, 1), 1);
        ::close(from_child[0]);
        locked_ = answer == '1';
    }
    // The destructor releases and reaps the child so that none outlives its test.
    ~LockHolder() { finish(); }

    bool locked() const { return locked_; }
    // Lets the holder exit normally; answers its exit status.
    int finish() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
        if (pid_ > 0) {
            ::waitpid(pid_, &status_, 0);
            pid_ = 0;
        }
        return status_;
    }
    // SIGKILL gives the holder no chance to remove its lock file before it is reaped.
    void kill() {
        ::kill(pid_, SIGKILL);
        finish();
    }

private:
    pid_t pid_ = 0;
    int input_ = -1;
    int status_ = -1;
    bool locked_ = false;
};

TEST_F(FileSystemPosix, LockFileIsExclusiveUntilTheHolderExits) {
    const std::string path = at("app.lock");
    LockHolder holder(path);
    ASSERT_TRUE(holder.locked());
    EXPECT_TRUE(qv::path_exists(path));
    // With false a held lock returns false; with true it throws sharing_violation, code 32.
    EXPECT_FALSE(qv::create_lock_file(path, false));
    const auto error = expect_os_error([&] { qv::create_lock_file(path, true); });
    EXPECT_EQ(error.code(), qv::win_error::sharing_violation);
    EXPECT_EQ(std::string(error.what()).rfind("Can't create lock file " + path + ": (32) ", 0), 0u) << error.what();

    const int status = holder.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A holder that exits normally removes its lock file.
    EXPECT_FALSE(qv::path_exists(path));

    LockHolder next(path);
    EXPECT_TRUE(next.locked());
}

TEST_F(FileSystemPosix, LockOfAKilledHolderCanBeTakenAgain) {
    const std::string path = at("app.lock");
    LockHolder holder(path);
    ASSERT_TRUE(holder.locked());
    holder.kill();
    // Nobody removed the file, but nobody holds it either.
    EXPECT_TRUE(qv::path_exists(path));
    LockHolder next(path);
    EXPECT_TRUE(next.locked());
    LockHolder third(path);
    EXPECT_FALSE(third.locked());
}

TEST_F(FileSystemPosix, LockFileInThisProcess) {
    const std::string path = at("own.lock");
    ASSERT_TRUE(qv::create_lock_file(path, false));
    // A second open of the same file is refused here too, as on Windows.
    EXPECT_FALSE(qv::create_lock_file(path, false));
    LockHolder other(path);
    EXPECT_FALSE(other.locked());

    // The false argument does not keep a missing directory from throwing path_not_found.
    const auto error = expect_os_error([&] { qv::create_lock_file(at("no/dir/x.lock"), false); });
    EXPECT_EQ(error.code(), qv::win_error::path_not_found);
}

} // namespace
