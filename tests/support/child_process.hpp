#pragma once

// Runs a built executable the way a user or a script would, with its own
// environment, working directory, standard input and captured error output.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace krt_test {

struct ChildOptions {
    std::vector<std::string> arguments; // after the program
    std::filesystem::path working_directory;
    std::map<std::string, std::string> environment; // added to the parent's
    std::string standard_input;                       // fed, then closed
    std::filesystem::path standard_error_file;        // empty: discarded
};

class ChildProcess {
public:
    ChildProcess(const std::string& program, const ChildOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    // The exit code, or -signal when a signal ended it (on Windows, when
    // signal() ended it).
    int wait();
    // Waits at most seconds; false when it is still running.
    bool wait_for(double seconds, int& status);
    void signal(int number);

private:
    int pid_ = -1;
#ifdef _WIN32
    void* process_ = nullptr; // the process handle, for waiting and ending it
#endif
    bool reaped_ = false;
    int status_ = 0;
};

// Runs to the end and answers the exit code.
int run_child(const std::string& program, const ChildOptions& options);

// Polls until the file holds the text or the time is up.
bool wait_for_text(const std::filesystem::path& file, const std::string& text, double seconds);

} // namespace krt_test
