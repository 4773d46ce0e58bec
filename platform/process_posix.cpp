#include "platform/process.hpp"

#include "platform/file_system_posix.hpp"
#include "platform/os_error.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qv {

namespace {

using posix::UniqueFd;

// Everything the child needs, prepared before fork: between fork and exec
// only async-signal-safe calls are allowed, so nothing is allocated there.
struct ExecPlan {
    std::vector<std::string> strings;
    std::vector<char*> argv;
    char** envp;

    explicit ExecPlan(const ArgumentList& arguments) : strings(arguments), envp(environ) {
        for (std::string& argument : strings)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
    }
};

// Blocks every signal for the lifetime of the object, so that no handler of
// ours runs in a child before its exec.
class SignalBlock {
public:
    SignalBlock() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved_);
    }
    ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t saved_;
};

void report_errno(int report_fd, int err) noexcept {
    const char* bytes = reinterpret_cast<const char*>(&err);
    std::size_t left = sizeof err;
    while (left > 0) {
        const ssize_t written = ::write(report_fd, bytes, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
}

// Runs in the child, where signals are still blocked. The child starts clean
// like a new process: default signal handling, an empty signal mask, and
// none of our descriptors beyond the standard three.
[[noreturn]] void exec_child(const ExecPlan& plan, int report_fd) noexcept {
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        ::sigaction(sig, &action, nullptr); // fails harmlessly for KILL and STOP
    }
    // Descriptors are opened close-on-exec here as a rule; this catches the
    // ones that libraries opened otherwise. The report pipe stays open up to
    // the exec, which closes it and so tells the parent that all went well.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.argv[0], plan.argv.data(), plan.envp);
    report_errno(report_fd, errno);
    ::_exit(127);
}

// A process that nobody waits for: an intermediate child starts it in a
// session of its own (so that a hang-up or Ctrl+C meant for us does not end
// it) and exits at once; the program is then adopted by init, which reaps it.
[[noreturn]] void detach_child(const ExecPlan& plan, int report_fd) noexcept {
    ::setsid();
    const pid_t pid = ::fork();
    if (pid == 0)
        exec_child(plan, report_fd);
    if (pid < 0)
        report_errno(report_fd, errno);
    ::_exit(0);
}

// The errno that the child reported, or 0 when the exec succeeded.
int read_child_report(const UniqueFd& report) {
    int err = 0;
    char* bytes = reinterpret_cast<char*>(&err);
    std::size_t got = 0;
    while (got < sizeof err) {
        const ssize_t n = ::read(report.get(), bytes + got, sizeof err - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got == sizeof err ? err : 0;
}

// The exit status as the system reports it; -1 when the child was ended by a
// signal or its status cannot be read.
int wait_for_child(pid_t pid) {
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    if (result < 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool has_nul(const ArgumentList& arguments) {
    for (const NativeString& argument : arguments)
        if (argument.find('\0') != NativeString::npos)
            return true;
    return false;
}

// Starts the program; the arguments go to it as they are, no shell and no
// quoting involved. With wait, answers its exit status, otherwise 0.
int spawn(const ArgumentList& arguments, bool wait, const std::string& failure) {
    if (arguments.empty())
        throw std::invalid_argument("No program to run");
    const std::string message = failure + arguments[0];
    if (has_nul(arguments))
        throw OSError(message, win_error::invalid_parameter);
    const ExecPlan plan(arguments);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw OSError(message, last_error_code());
    UniqueFd report(pipe_fds[0]);
    UniqueFd report_writer(pipe_fds[1]);

    pid_t pid;
    {
        const SignalBlock blocked;
        pid = ::fork();
        if (pid == 0) {
            if (wait)
                exec_child(plan, report_writer.get());
            detach_child(plan, report_writer.get());
        }
    }
    if (pid < 0)
        throw OSError(message, last_error_code());
    report_writer.reset();
    const int exec_error = read_child_report(report);
    const int status = wait_for_child(pid);
    if (exec_error != 0)
        throw OSError(message, error_code_from_errno(exec_error));
    return wait ? status : 0;
}

NativeString systemctl_path() {
    for (const char* candidate : {"/usr/bin/systemctl", "/bin/systemctl"})
        if (::access(candidate, X_OK) == 0)
            return candidate;
    return "/usr/bin/systemctl";
}

} // namespace

int run_process(const ArgumentList& arguments, bool wait) {
    return spawn(arguments, wait, "Can't run ");
}

// There is no elevation prompt here: the program runs with our own rights.
int run_elevated(const ArgumentList& arguments) {
    return spawn(arguments, true, "RunAs: ");
}

void restart_computer(const std::string& message) {
    posix::restart_computer_using(systemctl_path(), message);
}

namespace posix {

void restart_computer_using(const NativeString& systemctl, const std::string& message) {
    const std::string failure = "Can't restart the computer";
    int status;
    try {
        // Older systemctl versions do not know the wall message option.
        status = run_process({systemctl, "reboot", "--message=" + message}, true);
        if (status != 0)
            status = run_process({systemctl, "reboot"}, true);
    } catch (const OSError& error) {
        throw OSError(failure, error.code());
    }
    // systemctl has told the user why on its standard error; a refusal is
    // nearly always a missing privilege.
    if (status != 0)
        throw OSError(failure, win_error::access_denied);
}

} // namespace posix

} // namespace qv
