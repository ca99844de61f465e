#include "qxlinuxserver/ext/sqlite_so.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "libcommon/core/qxls_exception.h"
#include "tests/qxlinuxserver/ext/load_failure.h"
#include "tests/support/temp_dir.h"

namespace {

using qx::db::sqlite_so;

using qx::test::temp_dir;

TEST(sqlite_so, loads_the_system_library) {
    sqlite_so so;
    EXPECT_TRUE(so.is_loaded());
    EXPECT_EQ(so.initialize(), SQLITE_OK);
    EXPECT_GE(so.libversion_number(), 3'000'000);
}

TEST(sqlite_so, load_failures_name_their_cause) {
    const qx::test::load_failure cases[] = {
        {"libqx-no-such-library.so.0", qx::exception_codes::dl_error,
         "Internal:Load shared object: libqx-no-such-library.so.0: cannot open shared object file", ""},
        {"/nonexistent/dir/libsqlite3.so.0", qx::exception_codes::dl_error,
         "Load shared object: /nonexistent/dir/libsqlite3.so.0", ""},
        // Resolution stops at the first missing name in table order.
        {QX_FAKE_SQLITE, qx::exception_codes::dl_function_not_found,
         "Internal:The function (sqlite3_bind_blob64) is not found", "sqlite3_changes"},
    };
    qx::test::expect_load_failures<sqlite_so>(cases, "(sqlite_so.cpp:");
}

TEST(sqlite_so, moved_from_binding_refuses_calls) {
    sqlite_so first;
    sqlite_so second(std::move(first));
    EXPECT_FALSE(first.is_loaded());  // NOLINT(bugprone-use-after-move): the state is the point
    EXPECT_TRUE(second.is_loaded());
    try {
        first.libversion_number();
        ADD_FAILURE() << "called without a library";
    } catch (const qx::qxls_exception& e) {
        EXPECT_EQ(e.code(), qx::exception_codes::db_open);
        EXPECT_NE(std::string(e.what()).find("Database:Database not open"), std::string::npos) << e.what();
    }
    EXPECT_GE(second.libversion_number(), 3'000'000);
    first = std::move(second);
    EXPECT_TRUE(first.is_loaded());
    EXPECT_THROW(second.initialize(), qx::qxls_exception);  // NOLINT(bugprone-use-after-move)
}

TEST(sqlite_so, each_binding_holds_its_own_reference) {
    sqlite_so kept;
    { sqlite_so dropped; }
    EXPECT_GE(kept.libversion_number(), 3'000'000);
}

int count_commits(void* counter) {
    ++*static_cast<int*>(counter);
    return 0;
}

// Opens a file as the back end does, writes and reads typed values through every wrapper.
TEST(sqlite_so, round_trip_through_a_database_file) {
    temp_dir dir("qx-sqlite-so.");
    ASSERT_FALSE(dir.path().empty());
    const std::string file = (dir.path() / "round.db").string();
    sqlite_so so;
    ASSERT_EQ(so.initialize(), SQLITE_OK);

    sqlite3* db = nullptr;
    constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_SHAREDCACHE;
    static_assert(flags == 0x30006);
    ASSERT_EQ(so.open(file.c_str(), &db, flags, nullptr), SQLITE_OK);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(so.busy_timeout(db, 5000), SQLITE_OK);
    EXPECT_EQ(so.enable_shared_cache(1), SQLITE_OK);
    int commits = 0;
    so.commit_hook(db, count_commits, &commits);
    so.rollback_hook(db, nullptr, nullptr);
    so.update_hook(db, nullptr, nullptr);

    char* error = nullptr;
    ASSERT_EQ(so.exec(db,
                      "PRAGMA foreign_keys = ON;"
                      "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, data BLOB, big INTEGER, small INTEGER, "
                      "spare TEXT);",
                      nullptr, nullptr, &error),
              SQLITE_OK)
        << (error != nullptr ? error : "");
    EXPECT_EQ(error, nullptr);
    commits = 0;  // the insert below is the only commit counted

    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(so.prepare(db, "INSERT INTO t (name, data, big, small, spare) VALUES (:name, :data, :big, :small, :spare);",
                         -1, &insert, nullptr),
              SQLITE_OK);
    EXPECT_EQ(so.bind_parameter_index(insert, ":absent"), 0);
    const std::string name = "caf\xc3\xa9";
    const unsigned char data[] = {0x00, 0xff, 0x10, 0x00};
    EXPECT_EQ(so.bind_text(insert, so.bind_parameter_index(insert, ":name"), name.data(), static_cast<int>(name.size()),
                           SQLITE_TRANSIENT),
              SQLITE_OK);
    EXPECT_EQ(so.bind_blob64(insert, so.bind_parameter_index(insert, ":data"), data, sizeof data, SQLITE_TRANSIENT),
              SQLITE_OK);
    EXPECT_EQ(so.bind_int64(insert, so.bind_parameter_index(insert, ":big"), 9'000'000'000'123LL), SQLITE_OK);
    EXPECT_EQ(so.bind_int(insert, so.bind_parameter_index(insert, ":small"), -7), SQLITE_OK);
    EXPECT_EQ(so.bind_null(insert, so.bind_parameter_index(insert, ":spare")), SQLITE_OK);
    EXPECT_EQ(so.step(insert), SQLITE_DONE);
    EXPECT_EQ(so.finalize(insert), SQLITE_OK);
    EXPECT_EQ(so.last_insert_rowid(db), 1);
    EXPECT_EQ(so.changes(db), 1);
    EXPECT_EQ(commits, 1);

    // The connection's mutex is recursive: the owner can still use the connection.
    sqlite3_mutex* mutex = so.db_mutex(db);
    ASSERT_NE(mutex, nullptr);
    so.mutex_enter(mutex);

    sqlite3_stmt* select = nullptr;
    ASSERT_EQ(so.prepare(db, "SELECT id, name, data, big, small, spare FROM t;", -1, &select, nullptr), SQLITE_OK);
    ASSERT_EQ(so.column_count(select), 6);
    EXPECT_STREQ(so.column_name(select, 1), "name");
    EXPECT_STREQ(so.column_name(select, 5), "spare");
    ASSERT_EQ(so.step(select), SQLITE_ROW);
    EXPECT_EQ(so.column_int(select, 0), 1);
    EXPECT_EQ(so.column_type(select, 1), SQLITE_TEXT);
    EXPECT_EQ(std::string(so.column_text(select, 1)), name);
    EXPECT_EQ(so.column_type(select, 2), SQLITE_BLOB);
    ASSERT_EQ(so.column_bytes(select, 2), 4);
    const auto* read = static_cast<const unsigned char*>(so.column_blob(select, 2));
    EXPECT_EQ(std::basic_string<unsigned char>(read, 4), std::basic_string<unsigned char>(data, 4));
    EXPECT_EQ(so.column_int64(select, 3), 9'000'000'000'123LL);
    EXPECT_EQ(so.column_int(select, 4), -7);
    EXPECT_EQ(so.column_type(select, 5), SQLITE_NULL);
    EXPECT_EQ(so.column_text(select, 5), nullptr);
    EXPECT_EQ(so.step(select), SQLITE_DONE);
    EXPECT_EQ(so.finalize(select), SQLITE_OK);
    so.mutex_leave(mutex);

    // Failures come back as codes and texts of the connection.
    sqlite3_stmt* bad = nullptr;
    EXPECT_EQ(so.prepare(db, "SELEC 1;", -1, &bad, nullptr), SQLITE_ERROR);
    EXPECT_EQ(bad, nullptr);
    EXPECT_EQ(so.errcode(db), SQLITE_ERROR);
    EXPECT_NE(std::string(so.errmsg(db)).find("syntax error"), std::string::npos) << so.errmsg(db);
    EXPECT_EQ(so.exec(db, "INSERT INTO missing VALUES (1);", nullptr, nullptr, &error), SQLITE_ERROR);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("no such table: missing"), std::string::npos) << error;
    so.free(error);
    EXPECT_EQ(so.close(db), SQLITE_OK);

    // The row is in the file for a second connection.
    sqlite3* again = nullptr;
    ASSERT_EQ(so.open(file.c_str(), &again, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(so.prepare(again, "SELECT count(*) FROM t;", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(so.step(count), SQLITE_ROW);
    EXPECT_EQ(so.column_int(count, 0), 1);
    so.finalize(count);
    EXPECT_EQ(so.close(again), SQLITE_OK);
}

}  // namespace
