/*
 * Tests the qv::SQLite3 connection, qv::Statement and qv::Transaction wrappers against a real
 * database file in each test's own temporary directory. A statement takes parameters through
 * successive bind calls and gives columns through successive read calls, and each kind of call
 * keeps its own position. Errors arrive as qv::SQLite3::Error carrying the SQLite result code.
 * exec and prepare give the connection's detailed message, while step gives the fixed text of the
 * code. A transaction ends at scope exit by committing or rolling back, as chosen by a flag passed
 * to its constructor.
 */
#include "engine/sqlite.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

class SQLiteTest : public ::testing::Test {
protected:
    // Every test starts with db already open on test.db inside its own TempDir, so no two tests
    // share a file.
    void SetUp() override { db.open(path()); }

    std::string path() const { return (dir.path() / "test.db").string(); }

    // Returns the row count of the named table. The value starts at -1, so a missing row or a read
    // that writes nothing shows as -1 instead of a plausible 0.
    std::int64_t count(const char* table) {
        qv::Statement query(db, std::string("SELECT COUNT(*) FROM ") + table);
        EXPECT_TRUE(query.step());
        std::int64_t value = -1;
        query.read(value);
        return value;
    }

    krt_test::TempDir dir;
    qv::SQLite3 db;
};

TEST_F(SQLiteTest, OpenCreatesTheFileAndRefusesASecondOpen) {
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "test.db"));
    try {
        // A second open on a connection that is already open must throw std::logic_error with this
        // exact text, and db must stay usable afterwards.
        db.open(path());
        FAIL() << "second open succeeded";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "db is already opened");
    }
    // The first connection is untouched.
    db.exec("CREATE TABLE t(x)");
    EXPECT_EQ(count("t"), 0);
}

TEST_F(SQLiteTest, OpenOfAnImpossiblePathFailsWithTheCodeText) {
    qv::SQLite3 other;
    try {
        // The "missing" directory is never created, so SQLite cannot create the file. With no
        // connection to report from, the message is sqlite3_errstr's text for SQLITE_CANTOPEN.
        other.open((dir.path() / "missing" / "x.db").string());
        FAIL() << "open succeeded";
    } catch (const qv::SQLite3::Error& error) {
        EXPECT_EQ(error.code(), SQLITE_CANTOPEN);
        EXPECT_STREQ(error.what(), sqlite3_errstr(SQLITE_CANTOPEN));
    }
}

TEST_F(SQLiteTest, ExecRunsEveryStatementOfTheText) {
    // Both statements of each text must run. This differs from Statement::prepare, which compiles
    // only the first statement.
    db.exec("DROP TABLE IF EXISTS to_install;CREATE TEMP TABLE to_install(  filename TEXT PRIMARY KEY "
            "NOT NULL,  filesize INTEGER,  filehash CHAR(96),  module TEXT)");
    db.exec("INSERT INTO to_install VALUES('a', 1, 'h', 'm'); INSERT INTO to_install VALUES('b', 2, 'h', "
            "'m')");
    EXPECT_EQ(count("to_install"), 2);
}

TEST_F(SQLiteTest, ExecErrorNamesTheFault) {
    db.exec("CREATE TABLE t(x NOT NULL)");
    try {
        // exec reports the connection's detailed message, which names the column. step reports
        // only the generic constraint text for the same fault.
        db.exec("INSERT INTO t VALUES(NULL)");
        FAIL() << "insert succeeded";
    } catch (const qv::SQLite3::Error& error) {
        EXPECT_EQ(error.code(), SQLITE_CONSTRAINT);
        EXPECT_STREQ(error.what(), "NOT NULL constraint failed: t.x");
    }
    EXPECT_THROW(db.exec("SELECT * FROM no_such_table"), qv::SQLite3::Error);
}

TEST_F(SQLiteTest, CursorBindsAndReadsInOrder) {
    db.exec("CREATE TABLE t(a TEXT, b INTEGER, c TEXT)");
    qv::Statement insert(db, "INSERT INTO t VALUES(?, ?, ?)");
    insert.bind("first");
    // 1 << 40 is 1099511627776, which does not fit in 32 bits, so reading it back unchanged shows
    // the 64-bit path is used.
    insert.bind(std::int64_t{1} << 40);
    insert.bind(nullptr);
    // Each bind advances the position by one, so after three binds it is 3.
    EXPECT_EQ(insert.position(), 3);
    EXPECT_FALSE(insert.step());
    // A completed step puts the bind position back to 0, ready for the next row's parameters.
    EXPECT_EQ(insert.position(), 0);
    EXPECT_EQ(db.changes(), 1);
    // Bound again from the first parameter; text from a temporary is copied.
    insert.reset();
    // The temporary string is destroyed before step runs, so "second" appearing later shows the
    // text was copied at bind time.
    insert.bind(std::string("sec") + "ond");
    insert.bind(nullptr);
    insert.bind(std::string("x"));
    EXPECT_FALSE(insert.step());

    // "first" sorts before "second", so the rows come back in the order they were inserted.
    qv::Statement select(db, "SELECT a, b, c FROM t ORDER BY a");
    ASSERT_TRUE(select.step());
    std::string a = "unset", c = "unset";
    std::int64_t b = -1;
    select.read(a);
    select.read(b);
    select.read(c);
    EXPECT_EQ(a, "first");
    EXPECT_EQ(b, std::int64_t{1} << 40);
    // A NULL text column overwrites "unset" with an empty string instead of leaving the variable
    // untouched.
    EXPECT_EQ(c, ""); // NULL text
    ASSERT_TRUE(select.step());
    select.read(a);
    select.read(b);
    EXPECT_EQ(a, "second");
    // A NULL integer column reads as 0.
    EXPECT_EQ(b, 0); // NULL integer
    EXPECT_FALSE(select.step());
}

TEST_F(SQLiteTest, ReadsAfterThreeBindsComeFromTheFirstColumns) {
    // The read position does not depend on the bind position: after three binds, the first read
    // still takes column 0.
    qv::Statement select(db, "SELECT ?, ?, ?");
    select.bind("zero");
    select.bind(1);
    select.bind("two");
    ASSERT_TRUE(select.step());
    std::string zero;
    std::int64_t one = 0;
    select.read(zero);
    select.read(one);
    EXPECT_EQ(zero, "zero");
    EXPECT_EQ(one, 1);
}

TEST_F(SQLiteTest, StepReportsTheFixedTextOfTheCode) {
    db.exec("CREATE TABLE t(x NOT NULL)");
    qv::Statement insert(db, "INSERT INTO t VALUES(?)");
    insert.bind(nullptr);
    try {
        insert.step();
        FAIL() << "step succeeded";
    } catch (const qv::SQLite3::Error& error) {
        EXPECT_EQ(error.code(), SQLITE_CONSTRAINT);
        // The same NOT NULL fault that exec reported with the column name comes from step as the
        // bare generic text for SQLITE_CONSTRAINT.
        EXPECT_STREQ(error.what(), "constraint failed");
    }
}

TEST_F(SQLiteTest, PrepareFailureCarriesTheConnectionMessage) {
    qv::Statement statement;
    try {
        statement.prepare(db, "SELECT * FROM nowhere");
        FAIL() << "prepare succeeded";
    } catch (const qv::SQLite3::Error& error) {
        EXPECT_EQ(error.code(), SQLITE_ERROR);
        EXPECT_STREQ(error.what(), "no such table: nowhere");
    }
    // Only the first statement of a text is compiled.
    statement.prepare(db, "CREATE TABLE a(x); CREATE TABLE b(x)");
    // step returns false when the statement yields no row, such as a CREATE.
    EXPECT_FALSE(statement.step());
    EXPECT_THROW(db.exec("SELECT * FROM b"), qv::SQLite3::Error);
}

TEST_F(SQLiteTest, BindOutOfRangeThrows) {
    qv::Statement select(db, "SELECT ?");
    select.bind(1);
    try {
        // "SELECT ?" has a single parameter, so this second bind targets parameter 2 and fails
        // with SQLITE_RANGE.
        select.bind(2);
        FAIL() << "bind succeeded";
    } catch (const qv::SQLite3::Error& error) {
        EXPECT_EQ(error.code(), SQLITE_RANGE);
    }
}

// Both kinds after two inserts and an exception: the commit kind keeps what
// was done, the rollback kind nothing.
TEST_F(SQLiteTest, TransactionKindsDecideWhatAnExceptionKeeps) {
    db.exec("CREATE TABLE kept(x); CREATE TABLE dropped(x)");
    // Runs the commit kind first and then the rollback kind. Each inserts twice into its own
    // table, then throws through the Transaction destructor.
    for (const bool commit_on_exit : {true, false}) {
        const char* insert = commit_on_exit ? "INSERT INTO kept VALUES(1)" : "INSERT INTO dropped VALUES(1)";
        EXPECT_THROW(
            {
                qv::Transaction transaction(db, commit_on_exit);
                db.exec(insert);
                db.exec(insert);
                throw std::runtime_error("file operation failed");
            },
            std::runtime_error);
    }
    EXPECT_EQ(count("kept"), 2);
    EXPECT_EQ(count("dropped"), 0);
    // Neither left a transaction open.
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));
}

TEST_F(SQLiteTest, RollbackKindKeepsOnlyWhatWasCommitted) {
    db.exec("CREATE TABLE t(x)");
    {
        qv::Transaction transaction(db, false);
        db.exec("INSERT INTO t VALUES(1)");
        // An explicit commit keeps row 1 even though this transaction's kind is to roll back.
        transaction.commit();
    }
    {
        qv::Transaction transaction(db, false);
        // No commit here, so scope exit rolls back row 2 and the count below is 1.
        db.exec("INSERT INTO t VALUES(2)");
    }
    EXPECT_EQ(count("t"), 1);
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));
}

// A deferred foreign key makes COMMIT itself fail and leaves the
// transaction open, which a ROLLBACK then closes.
class FailingCommitTest : public SQLiteTest {
protected:
    void SetUp() override {
        SQLiteTest::SetUp();
        db.exec("PRAGMA foreign_keys = ON; CREATE TABLE parent(id INTEGER PRIMARY KEY); CREATE TABLE "
                "child(parent_id REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    }
};

TEST_F(FailingCommitTest, FirstExceptionReachesTheCallerWhileUnwinding) {
    try {
        // The destructor's COMMIT fails while the runtime_error is unwinding. The caller must
        // still see "first", and the transaction must end rolled back.
        qv::Transaction transaction(db, true);
        db.exec("INSERT INTO child VALUES(42)");
        throw std::runtime_error("first");
    } catch (const qv::SQLite3::Error& error) {
        FAIL() << "the failing COMMIT replaced the first exception: " << error.what();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "first");
    }
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));
    EXPECT_EQ(count("child"), 0);
}

TEST_F(FailingCommitTest, NormalScopeEndReportsTheFailedCommit) {
    // message stays empty if the scope ends without throwing, so the comparison below also catches
    // a missing error.
    std::string message;
    try {
        qv::Transaction transaction(db, true);
        db.exec("INSERT INTO child VALUES(42)");
    } catch (const qv::SQLite3::Error& error) {
        EXPECT_EQ(error.code(), SQLITE_CONSTRAINT);
        message = error.what();
    }
    EXPECT_EQ(message, "FOREIGN KEY constraint failed");
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));
    EXPECT_EQ(count("child"), 0);
}

TEST_F(FailingCommitTest, ExplicitCommitFailureLeavesTheScopeToRollBack) {
    // The explicit commit throws out of the scope. The rollback kind's destructor then closes the
    // transaction, so no row is kept.
    EXPECT_THROW(
        {
            qv::Transaction transaction(db, false);
            db.exec("INSERT INTO child VALUES(42)");
            transaction.commit();
        },
        qv::SQLite3::Error);
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));
    EXPECT_EQ(count("child"), 0);
}

TEST_F(SQLiteTest, LockedDatabaseFailsAtOnce) {
    db.exec("CREATE TABLE t(x)");
    qv::SQLite3 other;
    other.open(path());
    // BEGIN IMMEDIATE makes the other connection take the write lock, so db's insert must fail
    // with SQLITE_BUSY instead of waiting.
    other.exec("BEGIN IMMEDIATE");
    try {
        db.exec("INSERT INTO t VALUES(1)");
        FAIL() << "insert into a locked database succeeded";
    } catch (const qv::SQLite3::Error& error) {
        EXPECT_EQ(error.code(), SQLITE_BUSY);
        EXPECT_STREQ(error.what(), "database is locked");
    }
    // Releases the lock so that other closes with no transaction pending.
    other.exec("ROLLBACK");
}

// State shared with record_call through the user-data pointer given to create_function. It must
// outlive every statement that can call the function.
struct Calls {
    int count = 0;
    std::string last;
};

void record_call(sqlite3_context* context, int, sqlite3_value** arguments) {
    // The user data is the Calls object registered with create_function. The argument count is
    // ignored because the function is registered with exactly one argument.
    auto& calls = *static_cast<Calls*>(sqlite3_user_data(context));
    ++calls.count;
    calls.last = reinterpret_cast<const char*>(sqlite3_value_text(arguments[0]));
    sqlite3_result_int(context, 0);
}

TEST_F(SQLiteTest, RegisteredFunctionRunsFromATrigger) {
    Calls calls;
    db.create_function("record_call", 1, &calls, record_call);
    db.exec("CREATE TABLE t(name TEXT);"
            "CREATE TEMP TRIGGER t_delete AFTER DELETE ON t BEGIN SELECT record_call(OLD.name); END;"
            "INSERT INTO t VALUES('a'); INSERT INTO t VALUES('b')");
    qv::Statement erase(db, "DELETE FROM t WHERE name = ?");
    erase.bind("b");
    // The trigger fires once for each deleted row. Deleting only 'b' gives one call, with OLD.name
    // equal to "b".
    EXPECT_FALSE(erase.step());
    EXPECT_EQ(calls.count, 1);
    EXPECT_EQ(calls.last, "b");
    EXPECT_EQ(db.changes(), 1);
}

TEST_F(SQLiteTest, CloseTwiceAndReopen) {
    db.exec("CREATE TABLE t(x); INSERT INTO t VALUES(7)");
    db.close();
    EXPECT_FALSE(db.is_open());
    // A second close on a closed connection must not throw.
    db.close();
    // Reopening the same path finds the table and row written before the close, since they live in
    // the file.
    db.open(path());
    EXPECT_EQ(count("t"), 1);
}

} // namespace
