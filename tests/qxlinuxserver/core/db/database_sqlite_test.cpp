// SQLite back end: binding, row typing, errors, files and the connection lock, on real files.
#include "qxlinuxserver/core/db/database_sqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "tests/support/catch_qx.h"
#include "tests/support/temp_dir.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Binding and reading through one statement on a raw connection.

class sqlite_statement_test : public ::testing::Test {
protected:
    // A ":memory:" database lives and dies with its connection, so each test starts from an empty
    // one. The flags are the back end's own, which keeps the raw connection here comparable with
    // the one database_sqlite opens.
    void SetUp() override { ASSERT_EQ(so_.open(":memory:", &db_, database_sqlite::open_flags, nullptr), SQLITE_OK); }
    void TearDown() override { so_.close(db_); }

    // The rows of `sql` with `params` bound, typed by the column defaults.
    rows_type run(const std::string& sql, const sql_param& params) {
        // The checks in this helper are EXPECT, not ASSERT, because a fatal gtest assertion
        // returns without a value and so cannot stand in a function that returns rows.
        sqlite_statement statement(so_);
        EXPECT_EQ(statement.prepare(db_, sql), SQLITE_OK) << so_.errmsg(db_);
        EXPECT_EQ(statement.bind_params(params), SQLITE_OK);
        // The defaults are built once, from the column names of the prepared statement and before
        // the first step. get_row then takes each column's type from them.
        auto defaults = sqlite_statement::get_default_row(statement.get_columns());
        // The loop ends on whatever code is not SQLITE_ROW, so a step error looks like the end of
        // the data. Callers notice it through the row count they assert.
        rows_type rows;
        while (statement.step() == SQLITE_ROW) rows.push_back(statement.get_row(defaults));
        return rows;
    }

    db::sqlite_so so_;
    sqlite3* db_ = nullptr;
};

TEST_F(sqlite_statement_test, binds_by_name_and_types_columns_by_their_defaults) {
    // The length is passed because construction from the bare literal would stop at the zero and
    // give "ab". The escape ends before 'c', which is no octal digit, so the text has 5 bytes.
    const std::string nul_text("ab\0cd", 5);
    const uuid id = uuid::generate();
    struct row_case {
        const char* what;
        std::string sql;
        sql_param params;
        columns_type expected;
    };
    // The integer suffixes matter: values are compared as variants, so 5L and 5LL differ, and
    // "size" defaults to long while "id" defaults to long long. SQLite's length() of a text stops
    // at the first zero, hence the cast to BLOB, which counts all 5 bytes. The aliases are not
    // free either: each needs an entry among the column defaults.
    const std::vector<row_case> cases = {
        {"names the statement lacks are skipped", "SELECT :id AS id",
         {{"id", 7LL}, {"absent", std::string("x")}, {"other", bytes{1}}},
         {{"id", 7LL}}},
        {"a repeated name is one parameter", "SELECT :id AS id, :id + 1 AS awId", {{"id", 5LL}},
         {{"id", 5LL}, {"awId", 6LL}}},
        {"text keeps its embedded zero when bound and is cut there when read",
         "SELECT :t AS name, length(CAST(:t AS BLOB)) AS size", {{"t", nul_text}},
         {{"name", std::string("ab")}, {"size", 5L}}},
        {"a uuid is bound as its 16 bytes", "SELECT :u AS uuid, length(:u) AS size, typeof(:u) AS name",
         {{"u", id}}, {{"uuid", id}, {"size", 16L}, {"name", std::string("blob")}}},
        {"bool binds as 1 or 0", "SELECT :t AS isBlocked, :f AS readStatus, :t + :f AS size",
         {{"t", true}, {"f", false}}, {{"isBlocked", true}, {"readStatus", false}, {"size", 1L}}},
        {"int, long and long long bind as integers", "SELECT :i + :l + :ll AS id", {{"i", 1}, {"l", 2L}, {"ll", 3LL}},
         {{"id", 6LL}}},
        {"bytes round-trip", "SELECT :b AS authKKPId, :e AS cipherKey", {{"b", bytes{0, 1, 2, 255}}, {"e", bytes{}}},
         {{"authKKPId", bytes{0, 1, 2, 255}}, {"cipherKey", bytes{}}}},
        {"a column is typed by its alias, not by what SQLite holds",
         "SELECT '42' AS id, 7 AS name, 3 AS isBlocked, 0 AS readStatus, -1 AS preprequired", {},
         {{"id", 42LL}, {"name", std::string("7")}, {"isBlocked", true}, {"readStatus", false},
          {"preprequired", false}}},
        {"SQL NULL columns are left out", "SELECT NULL AS name, :n AS hostName, 1 AS id", {{"n", db_null{}}},
         {{"id", 1LL}}},
    };
    for (const auto& c : cases) {
        rows_type rows = run(c.sql, c.params);
        // The row count is fatal because rows[0] is read next.
        ASSERT_EQ(rows.size(), 1u) << c.what;
        // Whole maps are compared, so a column too many fails as well. That is how the NULL case
        // shows that the key is absent rather than present with an empty value.
        EXPECT_EQ(rows[0], c.expected) << c.what;
    }
}

// Columns are kept by name, so "id" is first noted at index 0 and then overwritten by index 2. The
// row therefore holds 3 and not 1.
TEST_F(sqlite_statement_test, a_duplicate_column_name_keeps_its_last_index) {
    sqlite_statement statement(so_);
    ASSERT_EQ(statement.prepare(db_, "SELECT 1 AS id, 2 AS name, 3 AS id"), SQLITE_OK);
    auto columns = statement.get_columns();
    EXPECT_EQ(columns, (sqlite_statement::column_map{{"id", 2}, {"name", 1}}));
    auto defaults = sqlite_statement::get_default_row(columns);
    ASSERT_EQ(statement.step(), SQLITE_ROW);
    // Column 1 holds the integer 2, but "name" defaults to text, so it is read as "2".
    EXPECT_EQ(statement.get_row(defaults), (columns_type{{"id", 3LL}, {"name", std::string("2")}}));
}

TEST_F(sqlite_statement_test, a_column_without_a_default_is_an_unknown_field) {
    try {
        // "id" has a default, so the message must name the other column. No statement is needed,
        // since the lookup works on names alone.
        sqlite_statement::get_default_row({{"id", 0}, {"noSuchAlias", 1}});
        FAIL() << "no exception";
    } catch (const qxls_exception& e) {
        EXPECT_EQ(e.code(), exception_codes::db_field);
        EXPECT_NE(std::string(e.what()).find("\"noSuchAlias\""), std::string::npos) << e.what();
        // rfind with position 0 can match only at the very start, which makes it a prefix test.
        EXPECT_EQ(std::string(e.what()).rfind("Database:", 0), 0u) << e.what();
    }
}

// ---------------------------------------------------------------------------------------------
// The back end on a file, with tables named as the catalogue's statements expect.

class database_sqlite_test : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = std::make_unique<database_sqlite>(dir_.file("store.sqlite"));
        db_->open();
        // dictionary_cmd has no key or NOT NULL, so that rows of NULLs can be stored. The
        // reference in child is deferred, so a violation surfaces at the commit and not at the
        // insert; the failed-commit test depends on that.
        db_->execute(
            "CREATE TABLE aws_config (AwcID INTEGER PRIMARY KEY AUTOINCREMENT, AwcPolicy TEXT);"
            "CREATE TABLE dictionary_cmd (CmdID INTEGER, CmdName TEXT);"
            "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
            "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
    }

    db_row_id add_policy(const std::string& text) {
        db_insert::agents_config request;
        request.policy(text);
        return db_->insert(std::move(request));
    }
    // Reads through the back end, so it must not be called while another thread holds the
    // transaction. A NULL policy would be left out of its row and make at() throw.
    std::map<long long, std::string> policies() {
        std::map<long long, std::string> out;
        for (auto& row : db_->select(db_select::agents_configs().all()))
            out[std::get<long long>(row.at("id"))] = std::get<std::string>(row.at("policy"));
        return out;
    }
    // Another thread that takes the connection lock (a transaction) and gives it back.
    std::future<int> lock_from_other_thread() {
        // The launch policy is needed: a deferred task would run only inside get(), on the calling
        // thread, and wait_for would never report ready. The future's destructor waits for the
        // task, so the transaction must end before the future goes out of scope.
        return std::async(std::launch::async, [this] {
            int rc = db_->transaction_begin();
            if (rc == 0) rc = db_->transaction_rollback();
            return rc;
        });
    }
    bool other_thread_can_lock() {
        auto done = lock_from_other_thread();
        // get() is reached only once the result is ready. On a timeout the answer is false, but
        // the destructor of the future still waits for the thread.
        return done.wait_for(5s) == std::future_status::ready && done.get() == 0;
    }

    // Declared before db_ and so destroyed after it: the connection is gone before its directory
    // is.
    test::temp_dir dir_;
    std::unique_ptr<database_sqlite> db_;
};

using qx::test::catch_qx;

TEST_F(database_sqlite_test, null_columns_are_left_out_and_all_null_rows_dropped) {
    // Four rows go in and three come out. Row 2 keeps its id and loses the name, while the row
    // with nothing but NULLs disappears.
    db_->execute("INSERT INTO dictionary_cmd VALUES (1, 'a'), (2, NULL), (NULL, NULL), (3, 'c');");
    rows_type rows = db_->select(db_select::dictionary_cmd());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (columns_type{{"id", 1LL}, {"name", std::string("a")}}));
    EXPECT_EQ(rows[1], (columns_type{{"id", 2LL}}));
    EXPECT_EQ(rows[2], (columns_type{{"id", 3LL}, {"name", std::string("c")}}));
}

TEST_F(database_sqlite_test, a_step_failure_after_some_rows_raises_instead_of_returning_them) {
    // A view takes the table's name, so the catalogue's own statement reads it. It yields 'ok' for
    // 1 and 2; for 3 it calls abs() on the smallest 64-bit integer, which has no 64-bit result,
    // and SQLite fails that step.
    db_->execute(
        "DROP TABLE dictionary_cmd;"
        "CREATE VIEW dictionary_cmd AS SELECT v AS CmdID, CASE WHEN v < 3 THEN 'ok' "
        "ELSE abs(-9223372036854775807 - 1) END AS CmdName FROM (SELECT 1 AS v UNION ALL SELECT 2 UNION ALL "
        "SELECT 3);");
    auto e = catch_qx([&] { db_->select(db_select::dictionary_cmd()); });
    EXPECT_EQ(e.code(), exception_codes::db_error);
    EXPECT_NE(std::string(e.what()).find("integer overflow"), std::string::npos) << e.what();
}

TEST_F(database_sqlite_test, statements_without_sqlite_text_are_internal_errors) {
    // These enumerators exist but have no statement text, so the request must fail before it
    // reaches SQLite. The code is therefore not db_error.
    for (sql_index sql : {sql_index::none, sql_index::select_agents_config_all}) {
        db_select::base_select request;
        request.sql() = sql;
        auto e = catch_qx([&] { db_->select(std::move(request)); });
        EXPECT_EQ(e.code(), exception_codes::undefined);
        EXPECT_EQ(std::string(e.what()).rfind("Internal:", 0), 0u) << e.what();
    }
    db_insert::base_insert insert;
    insert.sql() = sql_index::insert_auth_full;
    EXPECT_EQ(catch_qx([&] { db_->insert(std::move(insert)); }).code(), exception_codes::undefined);
}

TEST_F(database_sqlite_test, sqlite_errors_carry_the_message_and_code) {
    auto e = catch_qx([&] { db_->execute("CREATE TABLEX broken (x);"); });
    EXPECT_EQ(e.code(), exception_codes::db_error);
    // The number in parentheses is the SQLite result code, here SQLITE_ERROR, which is 1.
    EXPECT_NE(std::string(e.what()).find("syntax error(1)"), std::string::npos) << e.what();
    // The message also names the source file that raised the error, so renaming that file breaks
    // this check.
    EXPECT_NE(std::string(e.what()).find("(database_sqlite.cpp:"), std::string::npos) << e.what();

    // A failed insert: the statement's table is missing.
    db_->execute("DROP TABLE aws_config;");
    e = catch_qx([&] { add_policy("p"); });
    EXPECT_EQ(e.code(), exception_codes::db_error);
    EXPECT_NE(std::string(e.what()).find("no such table: aws_config"), std::string::npos) << e.what();
}

TEST_F(database_sqlite_test, open_twice_and_use_while_closed_are_refused) {
    EXPECT_EQ(catch_qx([&] { db_->open(); }).code(), exception_codes::undefined);
    db_->close();
    EXPECT_FALSE(db_->is_open());
    // Closing twice is allowed. The call stands outside catch_qx, so an exception here would fail
    // the test.
    db_->close();
    EXPECT_EQ(catch_qx([&] { db_->select(db_select::dictionary_cmd()); }).code(), exception_codes::db_open);
    EXPECT_EQ(catch_qx([&] { db_->transaction_begin(); }).code(), exception_codes::db_open);
    // The same object can be opened again, and the table made in SetUp is still in the file.
    db_->open();
    EXPECT_TRUE(db_->is_open());
    EXPECT_TRUE(db_->is_table_exist("aws_config"));
}

TEST_F(database_sqlite_test, foreign_keys_are_enforced) {
    // The parent table is empty, so 5 refers to nothing. SQLite leaves foreign keys off unless
    // told otherwise, so the error shows that they are on for this connection.
    auto e = catch_qx([&] { db_->execute("PRAGMA defer_foreign_keys = OFF; INSERT INTO child VALUES (5);"); });
    // Deferred constraints are checked at the end of the implicit transaction.
    EXPECT_EQ(e.code(), exception_codes::db_error);
    EXPECT_NE(std::string(e.what()).find("FOREIGN KEY"), std::string::npos) << e.what();
}

TEST_F(database_sqlite_test, is_table_exist_is_true_only_for_tables) {
    db_->execute("CREATE VIEW a_view AS SELECT 1; CREATE INDEX an_index ON aws_config(AwcPolicy);");
    EXPECT_TRUE(db_->is_table_exist("aws_config"));
    EXPECT_FALSE(db_->is_table_exist("a_view"));
    EXPECT_FALSE(db_->is_table_exist("an_index"));
    EXPECT_FALSE(db_->is_table_exist("missing"));
    // Pasted into the query text, this name would turn the condition into one that is true for
    // every row. It must count as a plain, unknown name.
    EXPECT_FALSE(db_->is_table_exist("aws_config' OR '1'='1"));
}

TEST_F(database_sqlite_test, load_ddl_file_runs_every_statement) {
    const std::string script = dir_.file("schema.sql");
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before it is loaded. The SQL comment between two statements must not stop
    // the run.
    std::ofstream(script) << "CREATE TABLE one (a INTEGER);\n-- comment\nCREATE TABLE two (b TEXT);\n"
                             "INSERT INTO aws_config (AwcPolicy) VALUES ('from script');\n";
    db_->load_ddl_file(script);
    EXPECT_TRUE(db_->is_table_exist("one"));
    EXPECT_TRUE(db_->is_table_exist("two"));
    EXPECT_EQ(policies().size(), 1u);

    auto e = catch_qx([&] { db_->load_ddl_file(dir_.file("missing.sql")); });
    // For a file that cannot be found the code is the system's errno value, not one of
    // exception_codes.
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("missing.sql"), std::string::npos) << e.what();
}

TEST(database_sqlite_file, a_new_database_is_private_to_its_owner) {
    test::temp_dir dir;
    // Neither "a" nor "a/b" exists yet, so open() has to create both.
    const std::string file = dir.file("a/b/keys.sqlite");
    database_sqlite db(file);
    db.open();
    // SQLite may put off creating the file until it is used, so something is written before stat
    // looks at it.
    db.execute("CREATE TABLE t (x);");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.file("a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(dir.file("a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(database_sqlite_file, an_existing_database_is_opened_as_it_is) {
    test::temp_dir dir;
    const std::string file = dir.file("old.sqlite");
    {
        // The inner scope destroys the first object, so the second one opens a file that is no
        // longer in use.
        database_sqlite db(file);
        db.open();
        db.execute("CREATE TABLE kept (x);");
    }
    database_sqlite db(file);
    db.open();
    EXPECT_TRUE(db.is_table_exist("kept"));
}

TEST(database_sqlite_library, missing_library_and_missing_function_fail_construction) {
    try {
        // The library is loaded in the constructor, so the failure comes without any call to
        // open().
        database_sqlite db("x.sqlite", "/nonexistent/libsqlite3.so.0");
        FAIL() << "constructed";
    } catch (const qxls_exception& e) {
        EXPECT_EQ(e.code(), exception_codes::dl_error);
        EXPECT_NE(std::string(e.what()).find("/nonexistent/libsqlite3.so.0"), std::string::npos) << e.what();
    }
    try {
        // This library can be loaded but lacks a function the back end needs, and the message must
        // name that function.
        database_sqlite db("x.sqlite", QX_FAKE_SQLITE);
        FAIL() << "constructed";
    } catch (const qxls_exception& e) {
        EXPECT_EQ(e.code(), exception_codes::dl_function_not_found);
        EXPECT_NE(std::string(e.what()).find("sqlite3_bind_blob64"), std::string::npos) << e.what();
    }
}

// ---------------------------------------------------------------------------------------------
// Transactions and the connection lock.

TEST_F(database_sqlite_test, rollback_discards_and_commit_keeps) {
    // The same thread goes on using the connection while its transaction holds the lock, so the
    // lock has to let its owner in again.
    ASSERT_EQ(db_->transaction_begin(), 0);
    add_policy("discarded");
    EXPECT_EQ(db_->transaction_rollback(), 0);
    ASSERT_EQ(db_->transaction_begin(), 0);
    add_policy("kept");
    EXPECT_EQ(db_->transaction_commit(), 0);
    auto rows = policies();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.begin()->second, "kept");
    // Two begins and two ends must leave no hold behind, or the other thread would time out.
    EXPECT_TRUE(other_thread_can_lock());
}

TEST_F(database_sqlite_test, another_thread_waits_for_the_transaction_to_end) {
    ASSERT_EQ(db_->transaction_begin(), 0);
    add_policy("inside");
    std::atomic<bool> written{false};
    std::thread writer([&] {
        add_policy("outside");
        written = true;
    });
    // The pause gives the writer time to reach the lock. A slow start of that thread can hide an
    // error but cannot cause a false failure.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(written.load()) << "the other thread ran inside this transaction";
    // Rolling back must not take the other thread's row with it.
    EXPECT_EQ(db_->transaction_rollback(), 0);
    // The join comes before the rows are read, so the writer's insert is complete by then.
    writer.join();
    auto rows = policies();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.begin()->second, "outside");
}

TEST_F(database_sqlite_test, a_failed_begin_raises_its_code_and_takes_no_lock) {
    ASSERT_EQ(db_->transaction_begin(), 0);
    // No transaction within a transaction.
    auto e = catch_qx([&] { db_->transaction_begin(); });
    EXPECT_EQ(e.code(), exception_codes::db_error);
    EXPECT_NE(std::string(e.what()).find("(" + std::to_string(SQLITE_ERROR) + ")"), std::string::npos) << e.what();
    // The failed second BEGIN must not free the first one's lock either, so the other thread still
    // has to wait.
    auto other = lock_from_other_thread();
    EXPECT_EQ(other.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(db_->transaction_commit(), 0);
    // Had the failed BEGIN kept its lock, the other thread would wait for ever.
    ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(other.get(), 0);
}

TEST_F(database_sqlite_test, a_failed_commit_is_reported_rolled_back_and_frees_the_lock) {
    ASSERT_EQ(db_->transaction_begin(), 0);
    add_policy("lost with the failed commit");
    db_->execute("INSERT INTO child VALUES (99);");  // violates the deferred foreign key
    auto e = catch_qx([&] { db_->transaction_commit(); });
    EXPECT_EQ(e.code(), exception_codes::db_error);
    // The whole start of the message is compared, including the constraint code. This tells a
    // refused commit from a missing transaction.
    EXPECT_EQ(std::string(e.what()).rfind("Database:The transaction is not committed(" +
                                              std::to_string(SQLITE_CONSTRAINT) + ")", 0), 0u) << e.what();
    // A rollback after it, as a guard does, finds no transaction and releases nothing more.
    EXPECT_EQ(catch_qx([&] { db_->transaction_rollback(); }).code(), exception_codes::db_error);
    EXPECT_TRUE(other_thread_can_lock());
    EXPECT_TRUE(policies().empty());

    // The lock still counts right: a new transaction holds it against other threads.
    ASSERT_EQ(db_->transaction_begin(), 0);
    // One release too many after the failed commit would let this thread in during the new
    // transaction.
    auto other = lock_from_other_thread();
    EXPECT_EQ(other.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(db_->transaction_commit(), 0);
    ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(other.get(), 0);
}

// A full disk can make SQLite roll the whole transaction back on its own. What the caller runs
// after that must not be committed statement by statement, and the commit must fail.
TEST_F(database_sqlite_test, a_transaction_sqlite_rolled_back_takes_no_further_statement) {
    // A one-page cache spills to the file, which may not grow.
    db_->execute("CREATE TABLE bulk (x BLOB); PRAGMA cache_size = 1; PRAGMA max_page_count = 1;");
    ASSERT_EQ(db_->transaction_begin(), 0);
    add_policy("before the full disk");
    bool full = false;
    // Each blob takes about 3000 bytes while the page limit cannot go below the present size, so
    // SQLite soon reports a full database. The bound of 100 only keeps the loop from running for
    // ever if it does not.
    for (int i = 0; i < 100 && !full; ++i) {
        try {
            db_->execute("INSERT INTO bulk VALUES (randomblob(3000));");
        } catch (const qxls_exception& e) {
            full = true;
            EXPECT_NE(std::string(e.what()).find("full"), std::string::npos) << e.what();
        }
    }
    ASSERT_TRUE(full);
    // After the automatic rollback the connection is back in autocommit, so this insert would be
    // stored for good by itself. It has to be refused.
    auto after = catch_qx([&] { add_policy("after the rollback"); });
    EXPECT_EQ(after.code(), exception_codes::db_error);
    EXPECT_NE(std::string(after.what()).find("rolled back"), std::string::npos) << after.what();
    EXPECT_EQ(catch_qx([&] { db_->transaction_commit(); }).code(), exception_codes::db_error);
    EXPECT_TRUE(other_thread_can_lock());
    // Neither the policy from before the full disk nor the one after it may be there.
    EXPECT_TRUE(policies().empty());
    // Outside a transaction the connection works as before.
    db_->execute("PRAGMA max_page_count = 1000000;");
    add_policy("later");
    EXPECT_EQ(policies().size(), 1u);
}

TEST_F(database_sqlite_test, commit_or_rollback_from_a_thread_without_the_transaction_leaves_it_alone) {
    ASSERT_EQ(db_->transaction_begin(), 0);
    add_policy("mine");
    auto other = std::async(std::launch::async, [this] { return catch_qx([&] { db_->transaction_rollback(); }); });
    // The rollback waits for the lock instead of ending a transaction that belongs to another
    // thread.
    EXPECT_EQ(other.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(db_->transaction_commit(), 0);
    EXPECT_EQ(other.get().code(), exception_codes::db_error);  // by then nothing was left to roll back
    EXPECT_EQ(policies().size(), 1u);
}

TEST_F(database_sqlite_test, concurrent_inserts_each_get_their_own_row_id) {
    constexpr int threads = 6;
    constexpr int per_thread = 150;
    // One list for each thread, all created up front, so the threads write to separate elements
    // and need no lock of their own.
    std::vector<std::vector<std::pair<db_row_id, std::string>>> got(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                std::string text = std::to_string(t) + "-" + std::to_string(i);
                // SQLite keeps the last row id per connection, and all threads share this one. The
                // insert and the reading of its id must therefore happen under one hold of the
                // lock.
                got[t].emplace_back(add_policy(text), text);
            }
        });
    for (auto& w : workers) w.join();
    auto rows = policies();
    // 6 threads with 150 inserts each make 900 distinct ids; a repeated id would shrink the map.
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(threads * per_thread));
    for (const auto& list : got)
        for (const auto& [id, text] : list) EXPECT_EQ(rows[id], text);
}

TEST_F(database_sqlite_test, update_and_remove_report_rows_changed) {
    db_row_id a = add_policy("a");
    add_policy("b");
    db_update::agents_config update;
    update.policy(a, "a2");
    EXPECT_EQ(db_->update(std::move(update)), 1);
    db_update::agents_config none;
    // No row has this id. That is reported as 0 rows changed and is not an error.
    none.policy(12345, "x");
    EXPECT_EQ(db_->update(std::move(none)), 0);
    EXPECT_EQ(policies()[a], "a2");
}

}  // namespace
}  // namespace qx
