#include "qxlinuxserver/ext/pq_so.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "libcommon/core/qxls_exception.h"
#include "qxlinuxserver/pg_test_env.h"
#include "tests/qxlinuxserver/ext/load_failure.h"

namespace {

using qx::db::postgresql_so;

// Catalogue numbers of the server's built-in types.
constexpr Oid text_oid = 25;
constexpr Oid bytea_oid = 17;

TEST(postgresql_so, loads_the_system_library) {
    postgresql_so so;
    EXPECT_TRUE(so.is_loaded());
    so.freemem(nullptr);
}

TEST(postgresql_so, load_failures_name_their_cause) {
    const qx::test::load_failure cases[] = {
        {"libqx-no-such-library.so", qx::exception_codes::dl_error,
         "Internal:Load shared object: libqx-no-such-library.so: cannot open shared object file", ""},
        {QX_FAKE_PQ, qx::exception_codes::dl_function_not_found, "Internal:The function (PQftype) is not found", ""},
        // The first missing name in table order is the one reported.
        {QX_FAKE_PQ_NOEXEC, qx::exception_codes::dl_function_not_found, "Internal:The function (PQexec) is not found",
         "PQftype"},
    };
    qx::test::expect_load_failures<postgresql_so>(cases, "(pq_so.cpp:");
}

TEST(postgresql_so, moved_from_binding_refuses_calls) {
    postgresql_so first;
    postgresql_so second(std::move(first));
    EXPECT_FALSE(first.is_loaded());  // NOLINT(bugprone-use-after-move): the state is the point
    try {
        first.connectdb("host=127.0.0.1");
        ADD_FAILURE() << "called without a library";
    } catch (const qx::qxls_exception& e) {
        EXPECT_EQ(e.code(), qx::exception_codes::db_open);
        EXPECT_NE(std::string(e.what()).find("Database:Database not open"), std::string::npos) << e.what();
    }
    first = std::move(second);
    EXPECT_TRUE(first.is_loaded());
    first.freemem(nullptr);
}

TEST(postgresql_so, three_bindings_load_and_release_independently) {
    postgresql_so kept;
    {
        postgresql_so second;
        postgresql_so third;
        EXPECT_TRUE(second.is_loaded() && third.is_loaded());
    }
    kept.freemem(nullptr);
    EXPECT_EQ(kept.resultStatus(nullptr), PGRES_FATAL_ERROR);
}

TEST(postgresql_so, wrong_password_is_reported_by_the_connection) {
    const std::string uri = qx::test::pg_test_uri("postgres");
    ASSERT_FALSE(uri.empty());
    std::string wrong = uri;
    wrong.replace(wrong.find(":secret@"), 8, ":wrong@");
    postgresql_so so;
    PGconn* conn = so.connectdb(wrong.c_str());
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(so.status(conn), CONNECTION_BAD);
    EXPECT_NE(std::string(so.errorMessage(conn)).find("password authentication failed"), std::string::npos)
        << so.errorMessage(conn);
    so.finish(conn);
}

// Runs statements on the test server through every wrapper.
TEST(postgresql_so, round_trip_through_the_test_server) {
    const std::string uri = qx::test::pg_test_uri("postgres");
    ASSERT_FALSE(uri.empty());
    postgresql_so so;
    PGconn* conn = so.connectdb(uri.c_str());
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(so.status(conn), CONNECTION_OK) << so.errorMessage(conn);

    PGresult* res = so.exec(conn, "CREATE TEMP TABLE t (id serial PRIMARY KEY, name text, data bytea, flag boolean);");
    EXPECT_EQ(so.resultStatus(res), PGRES_COMMAND_OK) << so.errorMessage(conn);
    so.clear(res);

    // Text and binary parameters, as the back end sends them.
    const std::string name = "O'Brien";
    const char data[] = {'\x00', '\xff', '\x0a'};
    const char* values[] = {name.c_str(), data, "1"};
    const int lengths[] = {static_cast<int>(name.size()), 3, 1};
    const int formats[] = {0, 1, 0};
    res = so.execParams(conn, "INSERT INTO t (name, data, flag) VALUES ($1, $2, $3) RETURNING id;", 3, nullptr,
                        values, lengths, formats, 0);
    ASSERT_EQ(so.resultStatus(res), PGRES_TUPLES_OK) << so.errorMessage(conn);
    EXPECT_EQ(so.ntuples(res), 1);
    EXPECT_STREQ(so.getvalue(res, 0, 0), "1");
    EXPECT_STREQ(so.cmdTuples(res), "1");
    so.clear(res);

    res = so.execParams(conn, "INSERT INTO t (name) VALUES ($1) RETURNING id;", 1, nullptr, values, lengths, formats, 0);
    ASSERT_EQ(so.resultStatus(res), PGRES_TUPLES_OK) << so.errorMessage(conn);
    so.clear(res);

    res = so.exec(conn, "SELECT name, data, flag FROM t ORDER BY id;");
    ASSERT_EQ(so.resultStatus(res), PGRES_TUPLES_OK) << so.errorMessage(conn);
    ASSERT_EQ(so.ntuples(res), 2);
    ASSERT_EQ(so.nfields(res), 3);
    EXPECT_STREQ(so.fname(res, 0), "name");
    EXPECT_STREQ(so.fname(res, 2), "flag");
    EXPECT_EQ(so.ftype(res, 0), text_oid);
    EXPECT_EQ(so.ftype(res, 1), bytea_oid);
    EXPECT_EQ(std::string(so.getvalue(res, 0, 0), static_cast<std::size_t>(so.getlength(res, 0, 0))), name);
    EXPECT_STREQ(so.getvalue(res, 0, 1), "\\x00ff0a");
    EXPECT_EQ(so.getlength(res, 0, 1), 8);
    EXPECT_STREQ(so.getvalue(res, 0, 2), "t");
    EXPECT_EQ(so.getisnull(res, 0, 1), 0);
    EXPECT_EQ(so.getisnull(res, 1, 1), 1);
    EXPECT_EQ(so.getisnull(res, 1, 2), 1);
    so.clear(res);

    res = so.exec(conn, "UPDATE t SET flag = false;");
    EXPECT_EQ(so.resultStatus(res), PGRES_COMMAND_OK);
    EXPECT_STREQ(so.cmdTuples(res), "2");
    so.clear(res);

    // Prepared statements, resolved although the back end sends every statement anew.
    res = so.prepare(conn, "by_name", "SELECT count(*) FROM t WHERE name = $1;", 1, nullptr);
    ASSERT_EQ(so.resultStatus(res), PGRES_COMMAND_OK) << so.errorMessage(conn);
    EXPECT_EQ(so.nparams(res), 0);
    EXPECT_EQ(so.paramtype(res, 0), 0u);
    so.clear(res);
    res = so.execPrepared(conn, "by_name", 1, values, lengths, formats, 0);
    ASSERT_EQ(so.resultStatus(res), PGRES_TUPLES_OK) << so.errorMessage(conn);
    EXPECT_STREQ(so.getvalue(res, 0, 0), "2");
    so.clear(res);

    // Asynchronous sending: one result per statement, then none.
    ASSERT_EQ(so.sendQuery(conn, "SELECT 1; SELECT 2;"), 1) << so.errorMessage(conn);
    int results = 0;
    while (PGresult* next = so.getResult(conn)) {
        EXPECT_EQ(so.resultStatus(next), PGRES_TUPLES_OK);
        ++results;
        so.clear(next);
    }
    EXPECT_EQ(results, 2);

    char escaped[2 * 7 + 1];
    int error = -1;
    EXPECT_EQ(so.escapeStringConn(conn, escaped, name.c_str(), name.size(), &error), 8u);
    EXPECT_EQ(error, 0);
    EXPECT_STREQ(escaped, "O''Brien");

    res = so.exec(conn, "SELEC 1;");
    EXPECT_EQ(so.resultStatus(res), PGRES_FATAL_ERROR);
    EXPECT_NE(std::string(so.errorMessage(conn)).find("syntax error"), std::string::npos) << so.errorMessage(conn);
    so.clear(res);
    so.finish(conn);
}

}  // namespace
