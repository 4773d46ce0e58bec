/*
 * Starts a program with fork and execv, feeding its standard input through a pipe, sending its
 * error output to a file or /dev/null and its standard output to /dev/null. The constructor writes
 * all the input and closes the pipe's write end before it returns, so the child reads end of input
 * after it. wait and wait_for reap the child once and keep the decoded status in status_, so later
 * calls answer the same value. The destructor kills and reaps a child nobody waited for.
 * wait_for_text polls a file every 20 ms until it holds the text or the deadline passes.
 */
#include "support/child_process.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace krt_test {

namespace {

// Maps a raw wait status to the header's convention: exit code 3 gives 3, death by SIGKILL (9)
// gives -9, and any other status gives -1000.
int decode(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return -WTERMSIG(status);
    return -1000;
}

// Runs only in the forked child and never returns, since execv replaces the process or _exit(127)
// ends it; the redirections and setenv calls change only the child's copy.
[[noreturn]] void exec_child(const std::string& program, const ChildOptions& options, int input) {
    dup2(input, STDIN_FILENO);
    const std::string error_file =
        options.standard_error_file.empty() ? "/dev/null" : options.standard_error_file.string();
    // O_APPEND with O_CREAT keeps earlier content in the file; if the open fails, the child keeps
    // the parent's standard error.
    const int error = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (error >= 0)
        dup2(error, STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0)
        dup2(null, STDOUT_FILENO);
    // Overwrite flag 1 lets the options replace a variable inherited from the parent.
    for (const auto& [name, value] : options.environment)
        setenv(name.c_str(), value.c_str(), 1);
    // A failed chdir ends the child with 127, the same code as a failed execv, so wait reports 127
    // for either.
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0)
        _exit(127);
    // execv takes a null-terminated array of non-const pointers with the program path as argv[0];
    // execv does not search PATH, so program must be a path.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : options.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

} // namespace

ChildProcess::ChildProcess(const std::string& program, const ChildOptions& options) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    // The child closes its copy of the write end, so that the pipe reaches end of input once the
    // parent closes its own.
    if (pid_ == 0) {
        close(pipe_ends[1]);
        exec_child(program, options, pipe_ends[0]);
    }
    // The parent never reads, so it drops the read end and keeps only the write end.
    close(pipe_ends[0]);
    // The input is small: it fits into the pipe without blocking.
    const std::string& input = options.standard_input;
    if (!input.empty() && ::write(pipe_ends[1], input.data(), input.size()) < 0)
        throw std::runtime_error("cannot feed standard input");
    close(pipe_ends[1]);
}

ChildProcess::~ChildProcess() {
    // Kills with SIGKILL and reaps a child not yet waited for, so neither a process nor a zombie
    // outlives the object.
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int ChildProcess::wait() {
    if (!reaped_) {
        int status = 0;
        // Retries while waitpid fails, so an interrupted wait does not lose the status.
        while (waitpid(pid_, &status, 0) < 0) {
        }
        status_ = decode(status);
        reaped_ = true;
    }
    return status_;
}

bool ChildProcess::wait_for(double seconds, int& status) {
    // With 0 seconds one WNOHANG check still runs; if the child is still running, the deadline has
    // already passed and false comes back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!reaped_) {
        int raw = 0;
        // WNOHANG returns 0 while the child runs; only a return equal to pid_ carries a status.
        if (waitpid(pid_, &raw, WNOHANG) == pid_) {
            status_ = decode(raw);
            reaped_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    status = status_;
    return true;
}

// When the signal ends the child, wait later reports it as -number.
void ChildProcess::signal(int number) { kill(pid_, number); }

int run_child(const std::string& program, const ChildOptions& options) {
    ChildProcess child(program, options);
    return child.wait();
}

// The error_code overload keeps exists from throwing, so a missing file just counts as not yet
// written.
bool wait_for_text(const std::filesystem::path& file, const std::string& text, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        std::error_code missing;
        if (std::filesystem::exists(file, missing) &&
            read_text_file(file).find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace krt_test
