// The single-instance lock file. Windows deletes an exclusive delete-on-close
// file when its process ends for any reason; here an exclusive lock on an open
// file description plays that part: the kernel drops it with the process, and
// the file itself is unlinked at a normal exit. A file left behind by a crash
// is simply locked again by the next process.

#include "platform/file_system.hpp"

#include "platform/file_system_posix.hpp"
#include "platform/os_error.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

using posix::UniqueFd;

struct HeldLock {
    std::string path;
    dev_t device;
    ino_t inode;
    UniqueFd fd;
};

// The locks this process holds; they live as long as the process does.
struct LockRegistry {
    std::mutex mutex;
    std::vector<HeldLock> locks;
};

LockRegistry& registry() {
    static LockRegistry instance;
    return instance;
}

bool names_inode(const std::string& path, dev_t device, ino_t inode) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

// Runs before the registry is destroyed: it is registered after the registry
// was constructed. The descriptors stay open, so the locks hold until the
// very end; only a path that still names our file is removed.
void unlink_held_locks() {
    LockRegistry& held = registry();
    const std::lock_guard guard(held.mutex);
    for (const HeldLock& lock : held.locks) {
        if (names_inode(lock.path, lock.device, lock.inode))
            ::unlink(lock.path.c_str());
    }
    for (HeldLock& lock : held.locks)
        lock.fd.release();
}

// Answers errno of the failed lock, or 0 when the lock is ours.
int try_lock(int fd) {
#ifdef F_OFD_SETLK
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &request) == 0)
        return 0;
    if (errno != EINVAL)
        return errno;
#endif
    // Kernels without locks on open file descriptions: flock() has the same
    // ownership rule.
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

void hold(const std::string& path, const struct stat& info, UniqueFd fd) {
    static std::once_flag registered;
    LockRegistry& held = registry();
    std::call_once(registered, [] { std::atexit(unlink_held_locks); });
    const std::lock_guard guard(held.mutex);
    held.locks.push_back(HeldLock{path, info.st_dev, info.st_ino, std::move(fd)});
}

} // namespace

bool create_lock_file(const NativeString& path, bool throw_if_locked) {
    const std::string message = "Can't create lock file " + path;
    // A holder that exits between our open and our lock unlinks the file we
    // opened; then the lock is on a name nobody sees, and we start over.
    for (;;) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        int err = fd.valid() ? try_lock(fd.get()) : errno;
        std::uint32_t code = posix::path_error_code(err, path);
        if (err == EAGAIN || err == EACCES || err == EWOULDBLOCK)
            code = fd.valid() ? win_error::sharing_violation : win_error::access_denied;
        if (err != 0) {
            if (!throw_if_locked &&
                (code == win_error::sharing_violation || code == win_error::access_denied))
                return false;
            throw OSError(message, code);
        }
        struct stat info;
        if (::fstat(fd.get(), &info) != 0)
            throw OSError(message, last_error_code());
        if (!names_inode(path, info.st_dev, info.st_ino))
            continue;
        if (::ftruncate(fd.get(), 0) != 0)
            throw OSError(message, last_error_code());
        hold(path, info, std::move(fd));
        return true;
    }
}

} // namespace qv
