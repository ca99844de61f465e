// The statements each connection keeps prepared: reused from call to call, prepared again when
// the schema under them changed, when the server dropped them, and after the connection was
// closed and opened again. Each case runs on SQLite and on the tests' PostgreSQL server.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <variant>

#include "libcommon/core/qxls_exception.h"
#include "qxlinuxserver/core/db/database_postgresql.h"
#include "qxlinuxserver/core/db/database_sqlite.h"
#include "tests/qxlinuxserver/core/db/pg_database.h"
#include "tests/support/catch_qx.h"
#include "tests/support/source_path.h"
#include "tests/support/temp_dir.h"

namespace qx {
namespace {

struct backend {
    const char* name;
    // The messages table again, its columns in another order and `message_size` of another type.
    const char* other_table;
};

void PrintTo(const backend& value, std::ostream* out) { *out << value.name; }

const backend sqlite_backend{
    "sqlite",
    "DROP TABLE messages_agent; CREATE TABLE messages_agent (message BLOB, id INTEGER PRIMARY KEY "
    "AUTOINCREMENT, station_id BLOB, message_id BLOB, message_size TEXT, message_iv BLOB, message_hash BLOB, "
    "attempts INTEGER NOT NULL DEFAULT 0);"};
const backend pq_backend{
    "postgresql",
    "DROP TABLE messages_agent; CREATE TABLE messages_agent (message bytea, id bigint GENERATED ALWAYS AS "
    "IDENTITY PRIMARY KEY, station_id bytea, message_id bytea, message_size integer, message_iv bytea, "
    "message_hash bytea, attempts integer NOT NULL DEFAULT 0);"};

sql_param message_row(int n) {
    const unsigned char c = static_cast<unsigned char>(n);
    return {{"station_id", bytes{1}}, {"message_id", bytes{c}}, {"message_size", static_cast<long>(n)},
            {"message_iv", bytes{2}}, {"message_hash", bytes{3}}, {"message", bytes{c, c}}};
}

class statement_cache_test : public ::testing::TestWithParam<backend> {
protected:
    void SetUp() override {
        if (sqlite()) {
            auto db = std::make_unique<database_sqlite>(dir_.file("cache.db"));
            sqlite_ = db.get();
            db_ = std::move(db);
        } else {
            pg_ = std::make_unique<test::pg_database>("qx_statement_cache");
            auto db = std::make_unique<database_pq>(pg_->uri());
            pq_ = db.get();
            db_ = std::move(db);
        }
        db_->open();
        db_->load_ddl_file(test::source_path(std::string("data/ddl/") + GetParam().name + "/messages.sql"));
    }

    bool sqlite() const { return std::string(GetParam().name) == "sqlite"; }
    std::size_t cached() const { return sqlite_ ? sqlite_->cached_statements() : pq_->cached_statements(); }

    db_row_id insert(int n) { return db_->insert(db_insert::message_agent().create(message_row(n))); }
    // The inbox row after `cursor`: its message id and size, or -1 when there is none.
    std::pair<long, long> after(db_row_id cursor) {
        rows_type rows = db_->select(db_select::message_agent().id(cursor));
        if (rows.empty()) return {-1, -1};
        return {static_cast<long>(std::get<bytes>(rows[0].at("message_id")).at(0)),
                std::get<long>(rows[0].at("message_size"))};
    }

    test::temp_dir dir_{"qx_cache-"};
    std::unique_ptr<test::pg_database> pg_;
    std::unique_ptr<database> db_;
    database_sqlite* sqlite_ = nullptr;
    database_pq* pq_ = nullptr;
};

TEST_P(statement_cache_test, one_statement_per_index_reused_and_gone_with_the_connection) {
    EXPECT_EQ(cached(), 0u);
    db_row_id first = insert(1);
    insert(2);
    EXPECT_EQ(after(0), std::make_pair(1L, 1L));
    EXPECT_EQ(after(first), std::make_pair(2L, 2L));
    EXPECT_EQ(cached(), 2u);  // the insert and the select, each prepared once

    db_->close();
    EXPECT_EQ(cached(), 0u);
    db_->open();
    EXPECT_EQ(after(first), std::make_pair(2L, 2L));
    EXPECT_EQ(cached(), 1u);
}

TEST_P(statement_cache_test, a_changed_schema_prepares_the_statement_again) {
    insert(1);
    EXPECT_EQ(after(0), std::make_pair(1L, 1L));
    db_->execute(GetParam().other_table);
    EXPECT_EQ(after(0), std::make_pair(-1L, -1L));
    db_row_id id = insert(7);
    EXPECT_EQ(after(id - 1), std::make_pair(7L, 7L));
    // Nothing was left half-used: the table can go while the statements stay cached.
    db_->execute("DROP TABLE messages_agent;");
    EXPECT_EQ(test::catch_qx([&] { after(0); }).code(), exception_codes::db_error);
    db_->load_ddl_file(test::source_path(std::string("data/ddl/") + GetParam().name + "/messages.sql"));
    id = insert(9);
    EXPECT_EQ(after(0), std::make_pair(9L, 9L));
}

TEST_P(statement_cache_test, a_changed_schema_inside_a_transaction) {
    insert(1);
    EXPECT_EQ(after(0), std::make_pair(1L, 1L));
    ASSERT_EQ(db_->transaction_begin(), 0);
    db_->execute(GetParam().other_table);
    if (sqlite()) {
        EXPECT_EQ(after(0), std::make_pair(-1L, -1L));
    } else {
        // The server refuses the old plan and aborts the transaction; no second try there.
        EXPECT_EQ(test::catch_qx([&] { after(0); }).code(), exception_codes::db_error);
    }
    EXPECT_EQ(db_->transaction_rollback(), 0);
    // The old table is back, and the statement is prepared for it again.
    EXPECT_EQ(after(0), std::make_pair(1L, 1L));
}

TEST(statement_cache_pq, statements_the_server_dropped_are_prepared_again) {
    test::pg_database pg("qx_statement_cache_dropped");
    database_pq db(pg.uri());
    db.open();
    db.load_ddl_file(test::source_path("data/ddl/postgresql/messages.sql"));
    db.insert(db_insert::message_agent().create(message_row(4)));
    EXPECT_EQ(db.select(db_select::message_agent().id(0)).size(), 1u);
    db.execute("DEALLOCATE ALL;");
    EXPECT_EQ(db.select(db_select::message_agent().id(0)).size(), 1u);
    db.insert(db_insert::message_agent().create(message_row(5)));
    EXPECT_EQ(db.cached_statements(), 2u);

    // A new session after the old one ended starts without statements.
    pg.terminate_sessions();
    EXPECT_EQ(test::catch_qx([&] { db.select(db_select::message_agent().id(0)); }).code(),
              exception_codes::db_error);
    EXPECT_EQ(db.select(db_select::message_agent().id(0)).size(), 1u);
    EXPECT_EQ(db.cached_statements(), 1u);
}

// A row whose every column is NULL is no row; a one-row select goes on to the next.
TEST_P(statement_cache_test, a_one_row_select_skips_rows_with_no_column) {
    db_->execute(
        "CREATE TABLE config (CfgID bigint, CfgDbVersion text, CfgAppVersion text); "
        "INSERT INTO config VALUES (NULL, NULL, NULL); INSERT INTO config VALUES (1, '2.3.0', NULL);");
    rows_type rows = db_->select(db_select::db_config(), 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<std::string>(rows[0].at("dbversion")), "2.3.0");
}

INSTANTIATE_TEST_SUITE_P(backends, statement_cache_test, ::testing::Values(sqlite_backend, pq_backend),
                         [](const ::testing::TestParamInfo<backend>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qx
