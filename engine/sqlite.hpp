#pragma once

// The thin layer through which the engine talks to its install database:
// a connection, prepared statements with an in-order cursor, scoped
// transactions and scalar SQL functions. Every SQLite failure becomes an
// exception; nothing here retries, caches or locks.

#include <sqlite3.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

class SQLite3 {
public:
    class Error : public std::runtime_error {
    public:
        Error(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
        int code() const noexcept { return code_; }

    private:
        int code_;
    };

    using Function = void (*)(sqlite3_context*, int, sqlite3_value**);

    SQLite3() = default;
    SQLite3(const SQLite3&) = delete;
    SQLite3& operator=(const SQLite3&) = delete;

    // Creates a missing file. Throws std::logic_error "db is already opened"
    // when a connection is open already.
    void open(const std::string& path_utf8);
    // Runs one or more statements separated by ";", stopping at the first
    // failure.
    void exec(const char* sql);
    void exec(const std::string& sql) { exec(sql.c_str()); }
    void close() noexcept;
    bool is_open() const noexcept { return handle_ != nullptr; }
    // Rows changed by the most recent change, not counting triggers.
    int changes() const;
    // The function lives as long as the connection.
    void create_function(const char* name, int arguments, void* user_data, Function function);

    sqlite3* handle() const noexcept { return handle_.get(); }

private:
    struct Closer {
        void operator()(sqlite3* handle) const noexcept { sqlite3_close(handle); }
    };
    std::unique_ptr<sqlite3, Closer> handle_;
};

// Parameters are bound and columns read through one cursor that restarts at
// the first position after prepare, step and reset, so the code reads in the
// order of the SQL text.
class Statement {
public:
    Statement() = default;
    Statement(SQLite3& db, const char* sql) { prepare(db, sql); }
    Statement(SQLite3& db, const std::string& sql) { prepare(db, sql); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Compiles only the first statement of the text.
    void prepare(SQLite3& db, const char* sql);
    void prepare(SQLite3& db, const std::string& sql) { prepare(db, sql.c_str()); }

    // SQLite copies the text, so temporaries are fine.
    void bind(std::string_view text);
    void bind(std::nullptr_t);
    template <std::integral T> void bind(T value) { bind_int64(static_cast<std::int64_t>(value)); }

    // A NULL column reads as "" or 0.
    void read(std::string& text);
    void read(std::int64_t& value);
    void read(std::uint64_t& value);

    // True for a row, false when done.
    bool step();
    // Bound values stay until they are bound again.
    void reset();
    void finalize() noexcept;

    int position() const noexcept { return position_; }

private:
    struct Finalizer {
        void operator()(sqlite3_stmt* handle) const noexcept { sqlite3_finalize(handle); }
    };

    void bind_int64(std::int64_t value);
    // Moves the cursor; the parameter number to bind, from 1.
    int next_parameter() { return ++position_; }
    int next_column() { return position_++; }

    std::unique_ptr<sqlite3_stmt, Finalizer> handle_;
    int position_ = 0;
};

// A deferred transaction for one scope. The rollback kind keeps only what
// commit() confirmed; the commit kind also keeps what was done before an
// exception left the scope, for changes that mirror work already done on
// disk.
class Transaction {
public:
    Transaction(SQLite3& db, bool commit_on_exit);
    // Throws only when no other exception is in flight: a failing COMMIT or
    // ROLLBACK during unwinding must not replace the error that started it.
    ~Transaction() noexcept(false);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

private:
    SQLite3& db_;
    bool active_ = false;
    const bool commit_on_exit_;
    const int uncaught_at_start_;
};

} // namespace qv
