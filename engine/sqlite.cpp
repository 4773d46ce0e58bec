/*
 * Implements the connection, statement and transaction wrappers over the SQLite C API, turning
 * each failing result code into SQLite3::Error with a message and the code. Statement keeps one
 * position counter: bind pre-increments it to give SQLite's 1-based parameter numbers, read
 * post-increments it to give 0-based column numbers, and step, reset and finalize (and so prepare)
 * set it back to 0. Transaction issues BEGIN on construction and, in its destructor, commits or
 * rolls back depending on its kind and on whether commit() already ran.
 */
#include "engine/sqlite.hpp"

#include <exception>

namespace qv {

namespace {

// sqlite3_errstr gives the library's generic English text for the code, not the connection's
// detailed message.
[[noreturn]] void throw_code(int code) { throw SQLite3::Error(sqlite3_errstr(code), code); }

void check(int code) {
    if (code != SQLITE_OK)
        throw_code(code);
}

struct SqliteFree {
    void operator()(char* text) const noexcept { sqlite3_free(text); }
};

} // namespace

void SQLite3::open(const std::string& path_utf8) {
    if (handle_)
        throw std::logic_error("db is already opened");
    sqlite3* raw = nullptr;
    // NOMUTEX selects SQLite's multi-thread mode, so one connection must not be used from two
    // threads at the same time.
    const int code = sqlite3_open_v2(path_utf8.c_str(), &raw,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                     nullptr);
    // A failed open may still hand out a handle; it is released with the
    // object like any other.
    handle_.reset(raw);
    check(code);
}

// sqlite3_exec allocates its error message with SQLite's allocator; the unique_ptr frees it with
// sqlite3_free on both paths, after the text has been copied into the exception.
void SQLite3::exec(const char* sql) {
    if (!handle_)
        throw_code(SQLITE_MISUSE);
    char* raw_message = nullptr;
    const int code = sqlite3_exec(handle_.get(), sql, nullptr, nullptr, &raw_message);
    const std::unique_ptr<char, SqliteFree> message(raw_message);
    if (code != SQLITE_OK)
        throw Error(message ? message.get() : sqlite3_errstr(code), code);
}

void SQLite3::close() noexcept { handle_.reset(); }

// A closed connection reports 0 rather than throwing.
int SQLite3::changes() const { return handle_ ? sqlite3_changes(handle_.get()) : 0; }

// Only a scalar function pointer is passed, with no step or final, so name becomes a scalar SQL
// function taking UTF-8 text; user_data is reachable inside it through sqlite3_user_data.
void SQLite3::create_function(const char* name, int arguments, void* user_data, Function function) {
    if (!handle_)
        throw_code(SQLITE_MISUSE);
    sqlite3_create_function(handle_.get(), name, arguments, SQLITE_UTF8, user_data, function, nullptr,
                            nullptr);
}

void Statement::prepare(SQLite3& db, const char* sql) {
    // Dropping the old statement first means a failed prepare leaves this Statement empty rather
    // than still holding the previous one.
    finalize();
    if (!db.is_open())
        throw_code(SQLITE_MISUSE);
    sqlite3_stmt* raw = nullptr;
    // The connection's own message is used here, since it names the SQL error; sqlite3_finalize is
    // a no-op on a null pointer.
    if (sqlite3_prepare_v2(db.handle(), sql, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        throw SQLite3::Error(sqlite3_errmsg(db.handle()), sqlite3_errcode(db.handle()));
    }
    handle_.reset(raw);
}

void Statement::bind(std::string_view text) {
    // The number advances even with no statement, so the cursor stays in step. For "UPDATE
    // installed SET filetime = ? WHERE filename = ?" the first bind gets 1 and the second 2.
    const int parameter = next_parameter();
    if (handle_)
        check(sqlite3_bind_text64(handle_.get(), parameter, text.data(), text.size(), SQLITE_TRANSIENT,
                                  SQLITE_UTF8));
}

void Statement::bind(std::nullptr_t) {
    const int parameter = next_parameter();
    if (handle_)
        check(sqlite3_bind_null(handle_.get(), parameter));
}

void Statement::bind_int64(std::int64_t value) {
    const int parameter = next_parameter();
    if (handle_)
        check(sqlite3_bind_int64(handle_.get(), parameter, value));
}

void Statement::read(std::string& text) {
    const int column = next_column();
    if (!handle_)
        return;
    // A NULL column gives a null pointer here, which becomes "".
    const unsigned char* value = sqlite3_column_text(handle_.get(), column);
    text = value ? reinterpret_cast<const char*>(value) : "";
}

void Statement::read(std::int64_t& value) {
    const int column = next_column();
    if (handle_)
        value = sqlite3_column_int64(handle_.get(), column);
}

void Statement::read(std::uint64_t& value) {
    // Reads as signed and keeps the bits, so a stored -1 comes out as 2^64 - 1.
    std::int64_t stored = 0;
    read(stored);
    if (handle_)
        value = static_cast<std::uint64_t>(stored);
}

bool Statement::step() {
    // Zeroing the cursor first makes every row's reads start at column 0; any code other than ROW
    // or DONE, such as SQLITE_BUSY, is thrown.
    position_ = 0;
    if (!handle_)
        throw_code(SQLITE_MISUSE);
    const int code = sqlite3_step(handle_.get());
    if (code == SQLITE_ROW)
        return true;
    if (code == SQLITE_DONE)
        return false;
    throw_code(code);
}

void Statement::reset() {
    position_ = 0;
    // After a failed step, sqlite3_reset reports that step's error again, so reset throws as well.
    if (handle_)
        check(sqlite3_reset(handle_.get()));
}

void Statement::finalize() noexcept {
    handle_.reset();
    position_ = 0;
}

Transaction::Transaction(SQLite3& db, bool commit_on_exit)
    : db_(db), commit_on_exit_(commit_on_exit), uncaught_at_start_(std::uncaught_exceptions()) {
    db_.exec("BEGIN");
    active_ = true;
}

Transaction::~Transaction() noexcept(false) {
    // While the scope is being left by an exception, that exception is the
    // one the caller must see; a failure here is dropped.
    const bool unwinding = std::uncaught_exceptions() > uncaught_at_start_;
    std::exception_ptr failure;
    // When COMMIT fails, active_ stays true, so the block below still rolls back; the COMMIT error
    // is kept and a later ROLLBACK error is dropped.
    if (commit_on_exit_ && active_) {
        try {
            commit();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (active_) {
        active_ = false;
        try {
            db_.exec("ROLLBACK");
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure && !unwinding)
        std::rethrow_exception(failure);
}

void Transaction::commit() {
    // active_ is cleared only after COMMIT succeeds, so after a failed commit the destructor still
    // rolls back.
    db_.exec("COMMIT");
    active_ = false;
}

} // namespace qv
