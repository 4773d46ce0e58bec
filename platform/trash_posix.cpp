// Deleting to the desktop's trash, so that the user can restore what was
// removed. The home trash is $XDG_DATA_HOME/Trash (by default
// ~/.local/share/Trash); items on another volume go to that volume's own
// trash below its mount point, because a rename cannot cross volumes. Each
// item is renamed into "files/" under a unique name, after its record was
// written to "info/" under the same name plus ".trashinfo".

#include "platform/file_system.hpp"

#include "platform/file_system_posix.hpp"
#include "platform/os_error.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

using posix::UniqueFd;

// A failure with its errno, turned into the caller's OSError at the top.
struct TrashFailure {
    int err;
};

[[noreturn]] void fail(int err) { throw TrashFailure{err}; }

struct TrashDir {
    std::string root; // with a trailing separator
    // Records of a volume's trash name their items relative to its top directory.
    std::string relative_to;
};

void make_private_directory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0)
        return;
    const int err = errno;
    struct stat info;
    if (err == EEXIST && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return;
    fail(err);
}

void make_private_directories(const std::string& path) {
    const std::string target = posix::without_trailing_separator(path);
    if (::mkdir(target.c_str(), 0700) == 0)
        return;
    if (errno == ENOENT) {
        const std::string parent = parent_path(target);
        if (!parent.empty() && parent != target)
            make_private_directories(parent);
    }
    make_private_directory(target);
}

std::string home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    fail(ENOENT);
}

std::string home_trash() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const std::string base = data_home && *data_home == '/'
                                 ? std::string(data_home)
                                 : join_path(home_directory(), ".local/share");
    return join_path(base, "Trash/");
}

dev_t device_of(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        fail(errno);
    return info.st_dev;
}

// The directory of the absolute item path with its symbolic links resolved,
// so that the climb to the mount point walks real directories.
std::string real_directory(const std::string& directory) {
    char resolved[PATH_MAX];
    if (!::realpath(directory.c_str(), resolved))
        fail(errno);
    std::string result = resolved;
    if (result.back() != '/')
        result += '/';
    return result;
}

// The mount point of the volume that holds directory (a real, absolute path
// with a trailing separator).
std::string top_directory(const std::string& directory) {
    const dev_t device = device_of(directory);
    std::string top = directory;
    while (top != "/") {
        const std::string up = parent_path(top);
        if (device_of(up) != device)
            break;
        top = up;
    }
    return top;
}

// A volume's trash: the administrator's shared "$top/.Trash/$uid" when that
// directory is a real sticky directory, otherwise "$top/.Trash-$uid".
TrashDir volume_trash(const std::string& top) {
    const std::string uid = std::to_string(::getuid());
    const std::string shared = top + ".Trash";
    struct stat info;
    if (::lstat(shared.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX)) {
        const std::string mine = shared + "/" + uid;
        try {
            make_private_directory(mine);
            return {mine + "/", top};
        } catch (const TrashFailure&) {
            // An unusable shared trash is passed over in favour of our own.
        }
    }
    const std::string own = top + ".Trash-" + uid;
    make_private_directory(own);
    if (::lstat(own.c_str(), &info) != 0)
        fail(errno);
    if (info.st_uid != ::getuid())
        fail(EACCES);
    return {own + "/", top};
}

TrashDir choose_trash(const std::string& directory) {
    const std::string home = home_trash();
    try {
        make_private_directories(home);
        if (device_of(home) == device_of(directory))
            return {home, ""};
    } catch (const TrashFailure&) {
        // No home trash; the volume's own trash may still do.
    }
    return volume_trash(top_directory(directory));
}

// Percent-encodes everything but unreserved characters and separators.
std::string encode_path(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '.' ||
                           c == '~' || c == '/';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

std::string deletion_date() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

void write_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        done += static_cast<std::size_t>(put);
    }
}

// Claims a unique name in the trash by creating its record exclusively;
// answers the name.
std::string write_record(const TrashDir& trash, const std::string& name, const std::string& original) {
    const std::string record = "[Trash Info]\nPath=" + encode_path(original) +
                               "\nDeletionDate=" + deletion_date() + "\n";
    for (unsigned attempt = 1;; ++attempt) {
        const std::string candidate = attempt == 1 ? name : name + "." + std::to_string(attempt);
        const std::string info_path = trash.root + "info/" + candidate + ".trashinfo";
        UniqueFd fd(::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd.valid()) {
            if (errno == EEXIST)
                continue;
            fail(errno);
        }
        // A leftover item without its record also keeps its name.
        struct stat info;
        if (::lstat((trash.root + "files/" + candidate).c_str(), &info) == 0) {
            ::unlink(info_path.c_str());
            continue;
        }
        try {
            write_all(fd.get(), record);
            if (::fsync(fd.get()) != 0)
                fail(errno);
        } catch (const TrashFailure&) {
            ::unlink(info_path.c_str());
            throw;
        }
        return candidate;
    }
}

void move_to_trash(const std::string& path) {
    std::string absolute = posix::without_trailing_separator(path);
    if (absolute.empty())
        fail(ENOENT);
    if (absolute.front() != '/') {
        const std::string cwd = current_directory();
        if (cwd.empty())
            fail(errno);
        absolute = join_path(cwd, absolute);
    }
    struct stat item;
    if (::lstat(absolute.c_str(), &item) != 0)
        fail(errno);
    const std::string name = file_name(absolute);
    if (name.empty() || name == "." || name == "..")
        fail(EINVAL);

    const std::string directory = real_directory(parent_path(absolute));
    const std::string original = directory + name;
    const TrashDir trash = choose_trash(directory);
    make_private_directory(trash.root + "files");
    make_private_directory(trash.root + "info");

    const std::string recorded =
        trash.relative_to.empty() ? original : original.substr(trash.relative_to.size());
    const std::string unique = write_record(trash, name, recorded);
    if (::rename(original.c_str(), (trash.root + "files/" + unique).c_str()) != 0) {
        const int err = errno;
        ::unlink((trash.root + "info/" + unique + ".trashinfo").c_str());
        fail(err);
    }
    posix::sync_parent_directory(trash.root + "files/" + unique);
}

} // namespace

void delete_to_recycle_bin(const NativeString& path) {
    try {
        move_to_trash(path);
    } catch (const TrashFailure& failure) {
        throw OSError("Can't delete " + path, posix::path_error_code(failure.err, path));
    }
}

} // namespace qv
