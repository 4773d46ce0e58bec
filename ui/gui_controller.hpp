#pragma once

// The controller of the Windows desktop build: one small progress window,
// run by a thread of its own for the whole life of the process, plus message
// boxes and two modal dialogs that run on the command thread.

#ifdef _WIN32

#include "ui/controller.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

struct HWND__; // the window handle type of <windows.h>, kept out of this header

namespace qv::Updater {

// Owns a kernel handle (an event or a thread) and closes it.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(void* handle) : handle_(handle) {}
    ~OwnedHandle() { reset(); }
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept;
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    void* get() const { return handle_; }
    void* release() noexcept;
    void reset() noexcept;

private:
    void* handle_ = nullptr;
};

// The failed wait for a thread; what() is exactly the text given.
class ThreadWaitError : public std::system_error {
public:
    explicit ThreadWaitError(unsigned long code);
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// A thread that is always waited for: the owner cannot outlive it by accident.
class JoiningThread {
public:
    JoiningThread() = default;
    // Starts the thread at once; an exception that leaves body is dropped on
    // that thread. Throws OSError "Create thread" when it cannot start.
    explicit JoiningThread(std::function<void()> body);
    JoiningThread(JoiningThread&& other) noexcept = default;
    // Waits for the thread held so far before taking the other one.
    JoiningThread& operator=(JoiningThread&& other);
    ~JoiningThread();

    bool joinable() const { return handle_.get() != nullptr; }
    void* native_handle() const { return handle_.get(); }
    // Waits without a time limit. When the wait itself fails the thread is
    // terminated and forgotten and ThreadWaitError is thrown.
    void join();

private:
    OwnedHandle handle_;
};

// True when the URL begins with "http://" or "https://" in any case: the only
// changelog links handed to the shell, which would run anything else.
bool is_web_url(std::string_view url);

class GuiController : public Controller {
public:
    GuiController();
    ~GuiController() override;

    bool is_cancelled() override;
    void sleep(float seconds) override;
    void start_stage(const std::string& text, bool cancellable, std::uint64_t total,
                     bool show_rate) override;
    void show_progress(bool visible) override;
    void show_window(bool visible) override;
    void run_with_retry(const std::function<void()>& action) override;
    void show_message(const std::string& text) override;
    void show_error(const std::string& text) override;
    bool ask_retry(const std::string& text) override;
    bool ask_update(const UpdateOffer& offer) override;
    void show_self_update_result(const std::string& version, const std::string& changelog) override;
    bool ask_yes_no(const std::string& question) override;
    bool wait_for_process(std::uint32_t process_id, float seconds) override;
    void update_progress(double fraction, const std::string& text) override;
    void debug_output(const std::string& line) override;

    // The progress window, valid from construction to destruction.
    HWND__* window() const { return window_; }

private:
    void run_window_thread();
    void set_bar_mode(bool determinate);
    void show_message_box(const std::string& text, unsigned int icon);

    OwnedHandle cancel_event_;
    OwnedHandle ready_event_;
    JoiningThread window_thread_;
    HWND__* window_ = nullptr;
    unsigned long window_error_ = 0; // why the window thread could not create the window
    double last_text_time_ = -1;
};

} // namespace qv::Updater

#endif // _WIN32
