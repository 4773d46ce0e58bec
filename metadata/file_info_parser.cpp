/*
 * Parses a file list as a stream: parse feeds the reader's bytes to yajl in chunks, yajl calls
 * back through FileInfoEvents, and those calls drive the FileInfoParser state machine through each
 * entry's name, hash, size and optional time. When an entry's closing bracket arrives, deliver
 * checks it and passes it to the callback. A handler answering false makes yajl cancel;
 * check_status then rethrows an exception kept from the callback or a string copy, or else reports
 * "invalid format". Maps, nulls and booleans are refused anywhere in the document.
 */
#include "metadata/file_info_parser.hpp"

#include <yajl/yajl_parse.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace qv::Updater {

namespace {

constexpr std::size_t chunk_size = 65536;

[[noreturn]] void invalid_format() { throw std::runtime_error("invalid format"); }

} // namespace

bool is_safe_relative_name(std::string_view name) {
    // A NUL would cut the name short where the system takes it, after the
    // components were checked here.
    if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
        return false;
    // Walks the parts between "/" separators. For "bin/a.dll" the part is "bin", then start is 4
    // and "a.dll" ends at npos, giving true; "bin/" leaves an empty last part and fails.
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = name.find('/', start);
        const std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
        // Also catches the empty name and a leading "/".
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

// yajl's C callbacks. Each answers 1 to go on and 0 to cancel the parse.
struct FileInfoEvents {
    // The context is the FileInfoParser that the constructor handed to yajl_alloc.
    static FileInfoParser& parser(void* context) { return *static_cast<FileInfoParser*>(context); }

    // Null, booleans and any map content cancel the parse at once.
    static int reject(void*) { return 0; }
    static int reject_bool(void*, int) { return 0; }
    static int reject_key(void*, const unsigned char*, size_t) { return 0; }

    static int start_array(void* context) { return parser(context).on_start_array(); }
    static int end_array(void* context) { return parser(context).on_end_array(); }

    static int string(void* context, const unsigned char* text, size_t length) {
        return parser(context).on_string(std::string_view(reinterpret_cast<const char*>(text), length));
    }

    static int integer(void* context, long long value) { return parser(context).on_number(value); }

    // A fraction or an exponent is cut toward zero. A value that truncates
    // below zero, or beyond what 64 bits hold, is refused like a negative
    // integer.
    static int floating(void* context, double value) {
        // The test is written negated so that NaN, which fails every comparison, is refused too;
        // -0.5 passes and becomes 0, and 2.9e3 becomes 2900.
        if (!(value > -1.0 && value < 0x1p63))
            return 0;
        return parser(context).on_number(static_cast<std::int64_t>(value));
    }

};

namespace {

const yajl_callbacks file_info_events = {
    FileInfoEvents::reject,      // null
    FileInfoEvents::reject_bool, // boolean
    FileInfoEvents::integer,     // integer
    FileInfoEvents::floating,    // double
    nullptr,                     // number: left out so that the two above are called
    FileInfoEvents::string,      // string
    FileInfoEvents::reject,      // start of map
    FileInfoEvents::reject_key,  // map key
    FileInfoEvents::reject,      // end of map
    FileInfoEvents::start_array, // start of array
    FileInfoEvents::end_array,   // end of array
};

} // namespace

void FileInfoParser::HandleFree::operator()(yajl_handle_t* handle) const noexcept { yajl_free(handle); }

FileInfoParser::FileInfoParser(Callback callback) : callback_(std::move(callback)) {
    // this is yajl's context, so the object must stay where it is; copying is deleted and no move
    // is declared, which keeps that pointer valid.
    handle_.reset(yajl_alloc(&file_info_events, nullptr, this));
    if (!handle_)
        throw std::bad_alloc();
}

FileInfoParser::~FileInfoParser() = default;

void FileInfoParser::parse(Reader& reader) {
    // A read shorter than the buffer, or an empty one, ends the input; yajl_complete_parse then
    // refuses a document cut short, such as one missing its final "]".
    std::vector<unsigned char> buffer(chunk_size);
    for (;;) {
        const std::uint64_t got = reader.read(buffer.data(), buffer.size());
        if (got == 0)
            break;
        check_status(yajl_parse(handle_.get(), buffer.data(), static_cast<std::size_t>(got)));
        if (got < chunk_size)
            break;
    }
    check_status(yajl_complete_parse(handle_.get()));
}

void FileInfoParser::check_status(int status) {
    switch (status) {
    case yajl_status_ok:
        return;
    case yajl_status_client_canceled:
        // A cancel with nothing stored means a handler refused the event, which is a grammar
        // breach or a failed entry check.
        if (callback_error_)
            std::rethrow_exception(std::exchange(callback_error_, nullptr));
        invalid_format();
    default: {
        // Verbose 0 asks for the short message without an excerpt of the input; the buffer is
        // yajl's and is released with yajl_free_error after it has been copied.
        unsigned char* const text = yajl_get_error(handle_.get(), 0, nullptr, 0);
        std::string message = text ? reinterpret_cast<const char*>(text) : "JSON error";
        yajl_free_error(handle_.get(), text);
        throw std::runtime_error(message);
    }
    }
}

bool FileInfoParser::on_start_array() {
    // The outer "[" moves to expect_entry. Each inner "[" clears info_, so an earlier entry's time
    // does not carry into one with three elements; a deeper "[", or any "[" after finished, is
    // refused.
    switch (state_) {
    case State::expect_list:
        state_ = State::expect_entry;
        return true;
    case State::expect_entry:
        info_ = Info{};
        state_ = State::expect_name;
        return true;
    default:
        return false;
    }
}

bool FileInfoParser::on_end_array() {
    // In expect_entry the "]" closes the whole list; in the two later states it closes an entry of
    // three or four elements. An entry closed earlier, such as ["a", "h"], is refused.
    switch (state_) {
    case State::expect_entry:
        state_ = State::finished;
        return true;
    case State::expect_time_or_end:
    case State::expect_end:
        state_ = State::expect_entry;
        return deliver();
    default:
        return false;
    }
}

bool FileInfoParser::on_string(std::string_view text) {
    // The copy may throw std::bad_alloc; it is kept for check_status instead of crossing yajl's C
    // frames.
    try {
        switch (state_) {
        case State::expect_name:
            info_.filename.assign(text);
            state_ = State::expect_hash;
            return true;
        case State::expect_hash:
            info_.filehash.assign(text);
            state_ = State::expect_size;
            return true;
        default:
            return false;
        }
    } catch (...) {
        callback_error_ = std::current_exception();
        return false;
    }
}

bool FileInfoParser::on_number(std::int64_t value) {
    // Negative sizes and times are refused. A fifth element arrives in expect_end and is refused
    // as well.
    if (value < 0)
        return false;
    switch (state_) {
    case State::expect_size:
        info_.filesize = value;
        state_ = State::expect_time_or_end;
        return true;
    case State::expect_time_or_end:
        info_.filetime = value;
        state_ = State::expect_end;
        return true;
    default:
        return false;
    }
}

bool FileInfoParser::deliver() {
    // An entry with an empty hash or an unsafe name is refused before the callback sees it.
    if (info_.filehash.empty() || !is_safe_relative_name(info_.filename))
        return false;
    try {
        callback_(info_);
    } catch (...) {
        callback_error_ = std::current_exception();
        return false;
    }
    return true;
}

} // namespace qv::Updater
