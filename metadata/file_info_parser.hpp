#pragma once

// The streaming reader of file lists: a JSON array of
// [name, hash, size] or [name, hash, size, time] entries. Each entry goes to
// the callback as soon as it is complete, so a list of any length is read in
// constant memory.

#include "platform/streams.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct yajl_handle_t;

namespace qv::Updater {

// True for a relative name that stays inside the directory it is joined to:
// not empty, no leading "/", no "\" or ":", no NUL, and no empty, "." or ".."
// component between the "/" separators.
bool is_safe_relative_name(std::string_view name);

class FileInfoParser {
public:
    struct Info {
        std::string filename;
        std::string filehash;
        std::int64_t filesize = 0;
        // A FILETIME value; 0 when the entry has no fourth element.
        std::int64_t filetime = 0;
    };
    using Callback = std::function<void(const Info&)>;

    explicit FileInfoParser(Callback callback);
    ~FileInfoParser();
    FileInfoParser(const FileInfoParser&) = delete;
    FileInfoParser& operator=(const FileInfoParser&) = delete;

    // Reads the whole list. Throws std::runtime_error "invalid format" when
    // the list breaks the grammar or an entry fails its checks, and
    // std::runtime_error with yajl's text for malformed JSON. An exception of
    // the callback ends the parse and comes out of here unchanged. Entries
    // delivered before a failure stay delivered.
    void parse(Reader& reader);

private:
    enum class State {
        expect_list,
        expect_entry,
        expect_name,
        expect_hash,
        expect_size,
        expect_time_or_end,
        expect_end,
        finished,
    };

    struct HandleFree {
        void operator()(yajl_handle_t* handle) const noexcept;
    };

    // The event handlers; each answers whether the event is accepted.
    friend struct FileInfoEvents;
    bool on_start_array();
    bool on_end_array();
    bool on_string(std::string_view text);
    bool on_number(std::int64_t value);
    bool deliver();

    void check_status(int status);

    std::unique_ptr<yajl_handle_t, HandleFree> handle_;
    Callback callback_;
    Info info_;
    State state_ = State::expect_list;
    // An exception of the callback waits here while yajl unwinds its own
    // frames, which are C and must not be crossed by it.
    std::exception_ptr callback_error_;
};

} // namespace qv::Updater
