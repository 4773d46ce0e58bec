/*
 * Closes each kernel handle once and waits for each started thread before its owner lets it go.
 * JoiningThread gives a heap copy of the body to the new thread, whose start routine takes
 * ownership of it. join waits for the thread, and when the wait fails it terminates the thread and
 * throws ThreadWaitError.
 */
#include "platform/os_error.hpp"
#include "ui/gui_controller.hpp"

#include <memory>
#include <utility>
#include <windows.h>

namespace qv::Updater {

OwnedHandle& OwnedHandle::operator=(OwnedHandle&& other) noexcept {
    // Skipping self-assignment keeps reset from closing the handle that is about to be kept.
    if (this != &other) {
        reset();
        handle_ = other.release();
    }
    return *this;
}

void* OwnedHandle::release() noexcept {
    return std::exchange(handle_, nullptr);
}

void OwnedHandle::reset() noexcept {
    if (handle_)
        CloseHandle(std::exchange(handle_, nullptr));
}

ThreadWaitError::ThreadWaitError(unsigned long code)
    : std::system_error(static_cast<int>(code), std::system_category()),
      text_("Wait for working thread failed with code " + std::to_string(code)) {}

namespace {

DWORD WINAPI thread_start(void* parameter) {
    // Taking ownership here destroys the body on this thread, whether it returns or throws.
    const std::unique_ptr<std::function<void()>> body(
        static_cast<std::function<void()>*>(parameter));
    try {
        (*body)();
    } catch (...) {
        // Nobody could receive it: the owner only ever waits for the thread.
    }
    return 0;
}

} // namespace

JoiningThread::JoiningThread(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    HANDLE thread = CreateThread(nullptr, 0, thread_start, owned.get(), 0, nullptr);
    if (!thread)
        throw OSError("Create thread", GetLastError());
    // The body is released only after success; when CreateThread fails, owned still frees it.
    static_cast<void>(owned.release()); // the thread owns the body now
    handle_ = OwnedHandle(thread);
}

JoiningThread& JoiningThread::operator=(JoiningThread&& other) {
    if (this != &other) {
        join();
        handle_ = std::move(other.handle_);
    }
    return *this;
}

JoiningThread::~JoiningThread() {
    try {
        join();
    } catch (const ThreadWaitError&) {
        // join() has already terminated the thread; a destructor cannot throw.
    }
}

void JoiningThread::join() {
    if (!handle_.get())
        return;
    // After a failed wait the handle is still reset, so joinable() turns false and the destructor
    // does not wait again.
    if (WaitForSingleObject(handle_.get(), INFINITE) == WAIT_FAILED) {
        const DWORD code = GetLastError();
        TerminateThread(handle_.get(), 0);
        handle_.reset();
        throw ThreadWaitError(code);
    }
    handle_.reset();
}

} // namespace qv::Updater
