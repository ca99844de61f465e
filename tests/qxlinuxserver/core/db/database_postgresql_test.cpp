// PostgreSQL back end: connection strings, parameters, value decoding and row typing, database
// creation, errors, and the connection lock, on the tests' PostgreSQL server.
#include "qxlinuxserver/core/db/database_postgresql.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <unordered_map>
#include <thread>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "qxlinuxserver/core/entities_db.h"
#include "tests/qxlinuxserver/core/db/pg_database.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

std::string ddl(const std::string& name) {
    return std::string(QX_SOURCE_DIR) + "/data/ddl/postgresql/" + name;
}

// The code and text of what `f` raises; code -1 when it raises nothing.
template <typename F>
std::pair<int, std::string> raised(F&& f) {
    try {
        f();
    } catch (const qxls_exception& e) {
        return {e.code(), e.what()};
    }
    return {-1, {}};
}

columns_type message_row(int n) {
    return {{"station_id", bytes{1, 2, static_cast<unsigned char>(n)}},
            {"message_id", bytes{9, static_cast<unsigned char>(n)}},
            {"message_size", static_cast<long>(n)},
            {"message_iv", bytes(16, 7)},
            {"message_hash", bytes(64, 8)},
            {"message", bytes{0, 10, 255}}};
}

db_row_id insert_message(database& db, int n) {
    db_insert::message_agent request;
    request.create(message_row(n));
    return db.insert(std::move(request));
}

// The inbox select reads one row after a cursor: the count walks the cursor.
std::size_t count_messages(database& db) {
    std::size_t count = 0;
    for (long long cursor = 0;; ++count) {
        db_select::message_agent request;
        request.id(cursor);
        rows_type rows = db.select(std::move(request));
        if (rows.empty()) return count;
        cursor = std::get<long long>(rows.front().at("id"));
    }
}

// ---------------------------------------------------------------------------------------------
// Connection strings

TEST(database_pq_text, replace_dbname_splits_uris_as_libpq_reads_them) {
    struct split_case {
        std::string connection;
        std::string maintenance;
        std::string name;
    };
    const std::vector<split_case> cases = {
        {"postgresql://u:p@h:5432/inventory", "postgresql://u:p@h:5432/postgres", "inventory"},
        {"postgresql://u:p@h:5432/qx?sslmode=disable", "postgresql://u:p@h:5432/postgres?sslmode=disable", "qx"},
        {"postgres://h/qx?application_name=a/b", "postgres://h/postgres?application_name=a/b", "qx"},
        {"postgresql://h/", "postgresql://h/postgres", ""},
        {"postgresql://h:5432", "postgresql://h:5432/postgres", ""},
        {"postgresql://h?sslmode=require", "postgresql://h/postgres?sslmode=require", ""},
        {"postgresql://u:pa?ss@h/db", "postgresql://u:pa?ss@h/postgres", "db"},
        {"postgresql://[::1]:5432/db?x=1", "postgresql://[::1]:5432/postgres?x=1", "db"},
        {"postgresql://h1:1,h2:2/db", "postgresql://h1:1,h2:2/postgres", "db"},
        {"postgresql://h/my%20%22odd%22%20db", "postgresql://h/postgres", "my \"odd\" db"},
        {"POSTGRESQL://h/qx", "POSTGRESQL://h/postgres", "qx"},
        // Not a URI: nothing to split, even where a socket folder holds slashes.
        {"host=h dbname=qx", "host=h dbname=qx", ""},
        {"host=/run/postgresql dbname=qx", "host=/run/postgresql dbname=qx", ""},
    };
    for (const auto& c : cases) {
        auto [maintenance, name] = database_pq::replace_dbname(c.connection, "postgres");
        EXPECT_EQ(maintenance, c.maintenance) << c.connection;
        EXPECT_EQ(name, c.name) << c.connection;
    }
}

TEST(database_pq_text, a_uri_without_a_database_is_refused_without_echoing_it) {
    for (const char* uri : {"postgresql://qxtest:topsecret@127.0.0.1:5432", "postgresql://qxtest:topsecret@127.0.0.1/",
                            "postgresql://qxtest:topsecret@127.0.0.1?sslmode=disable"}) {
        auto [code, text] = raised([&] { database_pq db(uri); });
        EXPECT_EQ(code, exception_codes::db_error) << uri;
        EXPECT_NE(text.find("names no database"), std::string::npos) << text;
        EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
    }
    // A key/value string is taken as it is.
    EXPECT_NO_THROW(database_pq("host=127.0.0.1 dbname=qx"));
}

TEST(database_pq_text, primary_message_drops_detail_hint_and_context) {
    EXPECT_EQ(database_pq::primary_message("ERROR:  duplicate key value violates unique constraint \"k\"\n"
                                           "DETAIL:  Key (name)=(secret) already exists.\n"),
              "ERROR:  duplicate key value violates unique constraint \"k\"");
    EXPECT_EQ(database_pq::primary_message("ERROR:  x\nHINT:  y\nCONTEXT:  z\n"), "ERROR:  x");
    EXPECT_EQ(database_pq::primary_message("no newline"), "no newline");
    EXPECT_EQ(database_pq::primary_message(""), "");
    EXPECT_EQ(database_pq::primary_message(nullptr), "");
}

// ---------------------------------------------------------------------------------------------
// Parameters

TEST(database_pq_text, bind_params_sends_numbers_and_flags_as_text_and_bytes_in_binary) {
    const uuid id = uuid::generate();
    struct bind_case {
        columns_value value;
        int format;
        std::string text;
        std::vector<unsigned char> binary;
    };
    const std::vector<bind_case> cases = {
        {-12, 0, "-12", {}},
        {1234567890L, 0, "1234567890", {}},
        {-9223372036854775807LL - 1, 0, "-9223372036854775808", {}},
        {true, 0, "1", {}},
        {false, 0, "0", {}},
        {std::string("O'Brien"), 0, "O'Brien", {}},
        {bytes{0, 10, 255}, 1, "", {0, 10, 255}},
        {bytes{}, 1, "", {}},
        {id, 1, "", std::vector<unsigned char>(id.data(), id.data() + 16)},
    };
    for (const auto& c : cases) {
        auto values = database_pq::bind_params(sql_param{{"p", c.value}});
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0].name, "p");
        EXPECT_EQ(values[0].format, c.format) << c.text;
        EXPECT_EQ(values[0].string, c.text);
        EXPECT_EQ(values[0].binary, c.binary) << c.text;
    }
    auto [code, text] = raised([] { database_pq::bind_params(sql_param{{"p", db_null{}}}); });
    EXPECT_EQ(code, exception_codes::db_error);
}

TEST(database_pq_text, prepare_sql_numbers_used_parameters_in_map_order) {
    sql_param params{{"a", 1}, {"b", 2}, {"c", 3}};
    std::vector<std::string> order;
    for (const auto& [name, value] : params) order.push_back(name);

    auto [text, values] = database_pq::prepare_sql(sql_param(params), "SELECT #a# + #b#;");
    ASSERT_EQ(values.size(), 2u);
    // The unused name is dropped and the numbers follow the map's order of the others.
    order.erase(std::find(order.begin(), order.end(), "c"));
    EXPECT_EQ(values[0].name, order[0]);
    EXPECT_EQ(values[1].name, order[1]);
    std::string expected = "SELECT #a# + #b#;";
    for (int i = 0; i < 2; ++i) {
        std::string placeholder = "#" + order[static_cast<std::size_t>(i)] + "#";
        expected.replace(expected.find(placeholder), placeholder.size(), "$" + std::to_string(i + 1));
    }
    EXPECT_EQ(text, expected);

    // Only the first occurrence of a name is numbered; names are matched whole.
    auto [twice, one] = database_pq::prepare_sql(sql_param{{"a", 1}}, "SELECT #a#, #a#, #ab#;");
    EXPECT_EQ(twice, "SELECT $1, #a#, #ab#;");
    EXPECT_EQ(one.size(), 1u);
    auto [none, empty] = database_pq::prepare_sql(sql_param{}, "SELECT #a#;");
    EXPECT_EQ(none, "SELECT #a#;");
    EXPECT_TRUE(empty.empty());
    // A '#' that closes no known name may open the next one.
    auto [stray, found] = database_pq::prepare_sql(sql_param{{"a", 1}}, "SELECT '#x' || #a#;");
    EXPECT_EQ(stray, "SELECT '#x' || $1;");
    EXPECT_EQ(found.size(), 1u);
}

// A filter of many conditions: every value numbered by the map's order, whatever its place.
TEST(database_pq_text, prepare_sql_takes_many_parameters) {
    sql_param params;
    std::string sql = "SELECT 1 WHERE";
    constexpr int count = 20000;
    for (int i = count - 1; i >= 0; --i) {
        params["param_" + std::to_string(i)] = static_cast<long>(i);
        sql += std::string(i == count - 1 ? " " : " OR ") + "id = #param_" + std::to_string(i) + "#";
    }
    std::unordered_map<std::string, std::size_t> number;
    for (const auto& [name, value] : params) number.emplace(name, number.size() + 1);
    std::string expected = "SELECT 1 WHERE";
    for (int i = count - 1; i >= 0; --i)
        expected += std::string(i == count - 1 ? " " : " OR ") + "id = $" +
                    std::to_string(number.at("param_" + std::to_string(i)));
    auto [text, values] = database_pq::prepare_sql(sql_param(params), sql);
    EXPECT_EQ(text, expected);
    ASSERT_EQ(values.size(), static_cast<std::size_t>(count));
    for (const auto& v : values) EXPECT_EQ(v.string, v.name.substr(6)) << v.name;
}

// ---------------------------------------------------------------------------------------------
// Values

TEST(database_pq_text, decoding_of_booleans_and_byte_strings) {
    struct bool_case {
        const char* text;
        bool value;
    };
    for (const auto& c : std::vector<bool_case>{{"t", true},     {"T", true},    {"true", true}, {"TRUE", true},
                                                {"1", true},     {"f", false},   {"false", false},
                                                {"yes", false},  {"", false},    {"0", false},
                                                {"tr", false},   {"t ", false}})
        EXPECT_EQ(postgresql_result::decode_bool(c.text), c.value) << '"' << c.text << '"';

    struct hex_case {
        std::string text;
        bytes value;
    };
    const std::vector<hex_case> hex = {
        {"\\x0aFF", {0x0a, 0xff}},
        {"\\x", {}},
        {"", {}},
        {"0aff", {0x0a, 0xff}},
        {"\\x0g12", {0x12}},
        {"abc", {0xab}},
        {"\\xab\\x", {0xab}},
        {"00112233-4455-6677-8899-aabbccddeeff",
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
    };
    for (const auto& c : hex) EXPECT_EQ(postgresql_result::decode_hex(c.text), c.value) << c.text;
}

// Reads server output through postgresql_result on a raw connection.
class pq_result_test : public ::testing::Test {
protected:
    void SetUp() override {
        uri_ = test::pg_test_uri("postgres");
        ASSERT_FALSE(uri_.empty());
        conn_ = so_.connectdb(uri_.c_str());
        ASSERT_EQ(so_.status(conn_), CONNECTION_OK) << so_.errorMessage(conn_);
    }
    void TearDown() override {
        if (conn_) so_.finish(conn_);
    }

    rows_type rows(const std::string& sql) {
        postgresql_result result(so_, so_.exec(conn_, sql.c_str()));
        EXPECT_EQ(result.status(), PGRES_TUPLES_OK) << so_.errorMessage(conn_);
        auto defaults = postgresql_result::get_default_row(result.get_columns());
        rows_type out;
        for (int i = 0; i < result.get_row_count(); ++i) {
            columns_type row = result.get_row(defaults, i);
            if (!row.empty()) out.push_back(std::move(row));
        }
        return out;
    }

    db::postgresql_so so_;
    std::string uri_;
    PGconn* conn_ = nullptr;
};

TEST_F(pq_result_test, server_output_is_typed_by_the_column_defaults) {
    const uuid id("00112233-4455-6677-8899-aabbccddeeff");
    struct row_case {
        const char* what;
        std::string sql;
        columns_type expected;
    };
    const std::vector<row_case> cases = {
        {"booleans of the server", "SELECT TRUE AS isBlocked, FALSE AS readStatus, 1 AS preprequired",
         {{"isBlocked", true}, {"readStatus", false}, {"preprequired", true}}},
        {"byte strings in hex output", "SELECT '\\x0aff'::bytea AS message, ''::bytea AS cipherKey",
         {{"message", bytes{0x0a, 0xff}}, {"cipherKey", bytes{}}}},
        {"a uuid column", "SELECT '00112233-4455-6677-8899-aabbccddeeff'::uuid AS uuid", {{"uuid", id}}},
        {"a uuid from bytes", "SELECT '\\x00112233445566778899aabbccddeeff'::bytea AS resUuid", {{"resUuid", id}}},
        {"numbers by the alias's type", "SELECT 9007199254740993 AS id, -3 AS liveStatus, '7' AS size",
         {{"id", 9007199254740993LL}, {"liveStatus", -3L}, {"size", 7L}}},
        {"text keeps its length", "SELECT 'O''Brien' AS name, '' AS text",
         {{"name", std::string("O'Brien")}, {"text", std::string()}}},
        {"aliases in any case come back as the defaults spell them",
         "SELECT 5 AS totalcount, 'h' AS \"HOSTNAME\"", {{"totalCount", 5LL}, {"hostName", std::string("h")}}},
        {"NULL fields are left out", "SELECT NULL::text AS name, 1 AS id", {{"id", 1LL}}},
        {"the first field not NULL of one key counts",
         "SELECT NULL::bigint AS id, 2 AS \"ID\", 3 AS \"Id\"", {{"id", 2LL}}},
    };
    for (const auto& c : cases) {
        rows_type out = rows(c.sql);
        ASSERT_EQ(out.size(), 1u) << c.what;
        EXPECT_EQ(out[0], c.expected) << c.what;
    }
    EXPECT_TRUE(rows("SELECT NULL::text AS name, NULL::bigint AS id").empty()) << "a row of NULLs only";
}

TEST_F(pq_result_test, a_field_without_a_default_fails_naming_it) {
    postgresql_result result(so_, so_.exec(conn_, "SELECT 1 AS id, 2 AS \"NoSuchAlias\";"));
    auto [code, text] = raised([&] { postgresql_result::get_default_row(result.get_columns()); });
    EXPECT_EQ(code, exception_codes::db_field);
    EXPECT_NE(text.find("NoSuchAlias"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------------
// A back end on a database of its own

class database_pq_test : public ::testing::Test {
protected:
    explicit database_pq_test(const char* name = "qx_pq") : database_(name) {}

    void SetUp() override {
        ASSERT_FALSE(database_.uri().empty());
        db_ = std::make_unique<database_pq>(database_.uri());
        db_->open();
        db_->load_ddl_file(ddl("messages.sql"));
    }

    test::pg_database database_;
    std::unique_ptr<database_pq> db_;
};

TEST_F(database_pq_test, requests_insert_select_update_and_remove) {
    db_row_id first = insert_message(*db_, 1);
    db_row_id second = insert_message(*db_, 2);
    EXPECT_GT(first, 0);
    EXPECT_EQ(second, first + 1);

    db_select::message_agent by_station;
    by_station.station_id(bytes{1, 2, 2});
    rows_type rows = db_->select(std::move(by_station));
    ASSERT_EQ(rows.size(), 1u);
    columns_type expected = message_row(2);
    expected["id"] = second;
    EXPECT_EQ(rows[0], expected);

    db_remove::message_agent remove;
    remove.id(first);
    EXPECT_EQ(db_->remove(std::move(remove)), 1);
    db_remove::message_agent again;
    again.id(first);
    EXPECT_EQ(db_->remove(std::move(again)), 0);
    EXPECT_EQ(count_messages(*db_), 1u);

    EXPECT_TRUE(db_->is_table_exist("messages_agent"));
    EXPECT_TRUE(db_->is_table_exist("messages_mail"));
    EXPECT_FALSE(db_->is_table_exist("aws_events"));
    EXPECT_FALSE(db_->is_table_exist("messages"));
}

// A table of another schema is not the store's: its schema script must still run.
TEST_F(database_pq_test, a_table_of_another_schema_does_not_count_as_present) {
    db_->execute("CREATE SCHEMA other; CREATE TABLE other.config (id integer); CREATE TABLE other.messages_agent (id integer);");
    EXPECT_FALSE(db_->is_table_exist("config"));
    EXPECT_TRUE(db_->is_table_exist("messages_agent"));
}

TEST_F(database_pq_test, failures_raise_their_codes) {
    // A statement without PostgreSQL text sends nothing.
    db_select::base_select missing;
    missing.sql() = sql_index::select_agents_config_all;
    auto [code, text] = raised([&] { db_->select(std::move(missing)); });
    EXPECT_EQ(code, exception_codes::undefined);
    EXPECT_NE(text.find("Internal:"), std::string::npos) << text;

    db_insert::message_agent with_null;
    with_null.create(message_row(1));
    with_null.params()["message"] = db_null{};
    EXPECT_EQ(raised([&] { db_->insert(std::move(with_null)); }).first, exception_codes::db_error);

    // execute accepts commands only.
    EXPECT_EQ(raised([&] { db_->execute("SELECT 1;"); }).first, exception_codes::db_error);
    EXPECT_EQ(raised([&] { db_->execute(""); }).first, exception_codes::db_error);
    EXPECT_EQ(raised([&] { db_->execute("NOT SQL;"); }).first, exception_codes::db_error);
    EXPECT_NO_THROW(db_->execute("CREATE TABLE t1 (a int); DROP TABLE t1;"));
    EXPECT_EQ(count_messages(*db_), 0u) << "failures sent no insert";
}

TEST_F(database_pq_test, an_error_text_carries_only_the_primary_message) {
    db_->execute("CREATE TABLE keys (name text PRIMARY KEY);");
    db_->execute("INSERT INTO keys VALUES ('s3cr3t-key-value');");
    auto [code, text] = raised([&] { db_->execute("INSERT INTO keys VALUES ('s3cr3t-key-value');"); });
    EXPECT_EQ(code, exception_codes::db_error);
    EXPECT_NE(text.find("duplicate key value"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.find("DETAIL"), std::string::npos) << text;

    // The same through a request.
    db_->execute("CREATE UNIQUE INDEX msg_unique ON messages_agent (message_id);");
    insert_message(*db_, 1);
    std::tie(code, text) = raised([&] { insert_message(*db_, 1); });
    EXPECT_EQ(code, exception_codes::db_error);
    EXPECT_EQ(text.find("DETAIL"), std::string::npos) << text;
    EXPECT_EQ(text.find("\\x0901"), std::string::npos) << text;
}

TEST_F(database_pq_test, id_lists_expand_to_one_parameter_per_id) {
    db_->load_ddl_file(ddl("entities.sql"));
    for (const char* name : {"a", "b", "c"})
        db_->execute(std::string("INSERT INTO users (UserName) VALUES ('") + name + "');");
    struct list_case {
        std::vector<db_row_id> ids;
        std::size_t rows;
    };
    for (const auto& c : std::vector<list_case>{{{1, 3}, 2}, {{2}, 1}, {{}, 0}, {{7, 8}, 0}}) {
        db_select::users request;
        request.no_blocked(c.ids);
        EXPECT_EQ(db_->select(std::move(request)).size(), c.rows);
    }
}

// ---------------------------------------------------------------------------------------------
// Database creation and connections

TEST(database_pq_create, a_missing_database_is_created_through_the_maintenance_database) {
    test::pg_database database("qx_pq_create");
    ASSERT_FALSE(database.uri().empty());
    ASSERT_FALSE(database.exists());

    database_pq db(database.uri() + "?application_name=qx_create");
    db.open();
    EXPECT_TRUE(database.exists());
    EXPECT_TRUE(db.is_open());
    db.load_ddl_file(ddl("events.sql"));
    EXPECT_TRUE(db.is_table_exist("aws_events"));

    // A second back end finds it and creates nothing.
    database_pq other(database.uri());
    other.open();
    EXPECT_TRUE(other.is_table_exist("aws_events"));
}

TEST(database_pq_create, a_name_that_needs_quoting_is_created_exactly) {
    const std::string pid = std::to_string(::getpid());
    // The name as the server holds it, as an SQL literal and as a quoted identifier.
    const std::string literal = "'qx pq \"odd\" " + pid + "'";
    const std::string identifier = "\"qx pq \"\"odd\"\" " + pid + "\"";
    test::pg_database admin("qx_pq_unused");
    const std::string uri = test::pg_test_uri("qx%20pq%20%22odd%22%20" + pid);
    ASSERT_FALSE(uri.empty());
    admin.admin("DROP DATABASE IF EXISTS " + identifier + " WITH (FORCE);");

    {
        database_pq db(uri);
        db.open();
        EXPECT_EQ(admin.admin("SELECT count(*) FROM pg_database WHERE datname = " + literal + ";"), "1");
        EXPECT_FALSE(db.is_table_exist("aws_events"));
    }
    admin.admin("DROP DATABASE IF EXISTS " + identifier + " WITH (FORCE);");
}

TEST(database_pq_create, connection_failures_name_their_cause) {
    const std::string uri = test::pg_test_uri("qx_pq_never");
    ASSERT_FALSE(uri.empty());
    std::string wrong = uri;
    wrong.replace(wrong.find(":secret@"), 8, ":wrong@");
    database_pq bad_password(wrong);
    auto [code, text] = raised([&] { bad_password.open(); });
    EXPECT_EQ(code, exception_codes::db_error);
    EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong"), std::string::npos) << text;

    database_pq no_server("postgresql://qxtest:secret@127.0.0.1:1/qx_pq_never?connect_timeout=2");
    std::tie(code, text) = raised([&] { no_server.open(); });
    EXPECT_EQ(code, exception_codes::db_error);
    EXPECT_FALSE(no_server.is_open());
    // Every request reports the same, and a transaction that cannot begin keeps no lock.
    std::tie(code, text) = raised([&] { no_server.transaction_begin(); });
    EXPECT_EQ(code, exception_codes::db_error);
    auto other = std::async(std::launch::async, [&] { return no_server.is_open(); });
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);

    database_pq keywords("host=127.0.0.1 port=1 dbname=qx_pq_never connect_timeout=2");
    EXPECT_EQ(raised([&] { keywords.open(); }).first, exception_codes::db_error);
}

TEST(database_pq_create, a_string_libpq_cannot_parse_is_not_echoed_with_its_password) {
    // libpq quotes the offending part, or the whole URI, in its message.
    for (const char* connection :
         {"postgresql://qxtest:top%zzsecret@127.0.0.1:1/qx_pq_never",
          "postgresql://qxtest:topsecret@[::1]x:1/qx_pq_never",
          "postgresql://qxtest@127.0.0.1:1/qx_pq_never?password=top%zzsecret",
          "postgresql://qxtest@127.0.0.1:1/qx_pq_never?password=top=secret",
          "postgresql://qxtest@127.0.0.1:1/qx_pq_never?sslmode=require&sslpassword=top%zzsecret",
          "postgresql://qxtest@127.0.0.1:1/qx_pq_never?SSLPassword=top%zzsecret",
          "postgresql://qxtest:top@secret@127.0.0.1:1/qx_pq_never?connect_timeout=2",
          "postgresql://qxtest:a@b@secret@127.0.0.1:1/qx_pq_never?connect_timeout=2",
          "postgresql://qxtest:top?%zzsecret@127.0.0.1:1/qx_pq_never",
          "host=127.0.0.1 port=1 passwordtopsecret", "host=127.0.0.1 port=1 password = 'top\\'secret' x"}) {
        database_pq db(connection);
        auto [code, text] = raised([&] { db.open(); });
        EXPECT_EQ(code, exception_codes::db_error) << connection;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_FALSE(db.is_open());
    }
}

TEST_F(database_pq_test, a_broken_connection_is_repaired_by_the_next_request) {
    insert_message(*db_, 1);
    database_.terminate_sessions();
    // The first request after the loss meets the dead session; the next reconnects.
    try {
        count_messages(*db_);
    } catch (const qxls_exception&) {
    }
    EXPECT_EQ(count_messages(*db_), 1u);
    EXPECT_TRUE(db_->is_open());
}

// ---------------------------------------------------------------------------------------------
// Transactions

TEST_F(database_pq_test, a_connection_lost_inside_a_transaction_is_not_replaced) {
    ASSERT_EQ(db_->transaction_begin(), 0);
    insert_message(*db_, 1);
    database_.terminate_sessions();

    // Neither the statement that meets the dead session nor any after it may run elsewhere.
    EXPECT_EQ(raised([&] { insert_message(*db_, 2); }).first, exception_codes::db_error);
    auto [code, text] = raised([&] { insert_message(*db_, 3); });
    EXPECT_EQ(code, exception_codes::db_error);
    EXPECT_NE(text.find("lost inside a transaction"), std::string::npos) << text;
    EXPECT_EQ(raised([&] { db_->execute("DELETE FROM messages_agent;"); }).first, exception_codes::db_error);
    EXPECT_EQ(raised([&] { db_->transaction_commit(); }).first, exception_codes::db_error);

    // The transaction is over: the lock is free and the next request reconnects.
    auto other = std::async(std::launch::async, [&] { return count_messages(*db_); });
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(other.get(), 0u) << "nothing of the lost transaction may be stored";
    EXPECT_EQ(database_.query("SELECT count(*) FROM messages_agent;"), "0");
}

TEST_F(database_pq_test, a_rollback_after_the_loss_releases_the_transaction) {
    ASSERT_EQ(db_->transaction_begin(), 0);
    database_.terminate_sessions();
    EXPECT_EQ(raised([&] { insert_message(*db_, 1); }).first, exception_codes::db_error);
    EXPECT_EQ(raised([&] { db_->transaction_rollback(); }).first, exception_codes::db_error);
    auto other = std::async(std::launch::async, [&] { return insert_message(*db_, 2); });
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_GT(other.get(), 0);
    EXPECT_EQ(count_messages(*db_), 1u);
}

TEST_F(database_pq_test, open_inside_a_transaction_keeps_its_session) {
    // A working connection stays: reconnecting would drop the transaction's work and let
    // COMMIT succeed on a session that has none.
    ASSERT_EQ(db_->transaction_begin(), 0);
    insert_message(*db_, 1);
    db_->open();
    ASSERT_EQ(db_->transaction_commit(), 0);
    EXPECT_EQ(database_.query("SELECT count(*) FROM messages_agent;"), "1");

    // A lost one is not replaced by a direct open either (the store's holder reopens a closed
    // store this way): the rest of the transaction would autocommit.
    ASSERT_EQ(db_->transaction_begin(), 0);
    insert_message(*db_, 2);
    database_.terminate_sessions();
    EXPECT_EQ(raised([&] { insert_message(*db_, 3); }).first, exception_codes::db_error);
    ASSERT_FALSE(db_->is_open());
    auto [code, text] = raised([&] { db_->open(); });
    EXPECT_EQ(code, exception_codes::db_error);
    EXPECT_NE(text.find("lost inside a transaction"), std::string::npos) << text;
    EXPECT_EQ(raised([&] { insert_message(*db_, 4); }).first, exception_codes::db_error);
    EXPECT_EQ(raised([&] { db_->transaction_rollback(); }).first, exception_codes::db_error);
    EXPECT_EQ(database_.query("SELECT count(*) FROM messages_agent;"), "1");
    db_->open();
    EXPECT_TRUE(db_->is_open());
}

TEST_F(database_pq_test, commit_after_a_failed_statement_reports_the_rollback) {
    db_->execute("CREATE UNIQUE INDEX msg_unique ON messages_agent (message_id);");
    {
        auto store = std::make_shared<entities_db>("postgresql", database_.uri());
        store->open();
        trans_guard guard(store);
        insert_message(*db_, 1);  // another connection: commits at once
        store->insert(db_insert::message_agent().create(message_row(2)));
        EXPECT_EQ(raised([&] { store->insert(db_insert::message_agent().create(message_row(1))); }).first,
                  exception_codes::db_error);
        // The server has aborted the transaction: COMMIT must not report success.
        EXPECT_EQ(raised([&] { guard.commit(); }).first, exception_codes::db_error);
        EXPECT_FALSE(guard.is_complete());
        // The store is usable again at once.
        EXPECT_NE(store->select(db_select::message_agent().id(0)), nullptr);
    }
    EXPECT_EQ(count_messages(*db_), 1u);
}

TEST_F(database_pq_test, commit_and_rollback_end_the_transaction) {
    ASSERT_EQ(db_->transaction_begin(), 0);
    insert_message(*db_, 1);
    EXPECT_EQ(database_.query("SELECT count(*) FROM messages_agent;"), "0") << "not visible before COMMIT";
    ASSERT_EQ(db_->transaction_commit(), 0);
    EXPECT_EQ(database_.query("SELECT count(*) FROM messages_agent;"), "1");

    ASSERT_EQ(db_->transaction_begin(), 0);
    insert_message(*db_, 2);
    ASSERT_EQ(db_->transaction_rollback(), 0);
    EXPECT_EQ(count_messages(*db_), 1u);

    // Ending a transaction that this thread does not hold releases nothing.
    EXPECT_EQ(db_->transaction_commit(), 0);
    auto other = std::async(std::launch::async, [&] { return count_messages(*db_); });
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(other.get(), 1u);
}

TEST_F(database_pq_test, another_thread_waits_for_the_whole_transaction) {
    ASSERT_EQ(db_->transaction_begin(), 0);
    insert_message(*db_, 1);
    std::atomic<bool> committed{false};
    auto reader = std::async(std::launch::async, [&] {
        std::size_t n = count_messages(*db_);
        return std::make_pair(n, committed.load());
    });
    EXPECT_EQ(reader.wait_for(300ms), std::future_status::timeout) << "the reader ran inside the transaction";
    insert_message(*db_, 2);
    committed = true;
    ASSERT_EQ(db_->transaction_commit(), 0);
    auto [n, after_commit] = reader.get();
    EXPECT_TRUE(after_commit);
    EXPECT_EQ(n, 2u);
}

TEST_F(database_pq_test, concurrent_transactions_on_one_connection_stay_whole) {
    constexpr int threads = 4;
    constexpr int rounds = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                try {
                    db_->transaction_begin();
                    std::size_t before = count_messages(*db_);
                    insert_message(*db_, t * rounds + r);
                    insert_message(*db_, t * rounds + r);
                    // Nobody else may change the table inside this transaction.
                    if (count_messages(*db_) != before + 2) ++failures;
                    if (r % 5 == 4) {
                        db_->transaction_rollback();
                    } else {
                        db_->transaction_commit();
                    }
                } catch (const qxls_exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(count_messages(*db_), static_cast<std::size_t>(threads * rounds * 2 * 4 / 5));
}

TEST(database_pq_store, the_entity_store_chooses_the_back_end_by_connector) {
    // Keeps libpq loaded between the stores: libraries it depends on leave their one-time
    // allocations behind when they are unloaded and loaded again (the server loads once).
    db::postgresql_so pinned;
    // Each of the daemon's three stores runs on its own database.
    for (const char* script : {"entities.sql", "messages.sql", "events.sql"}) {
        test::pg_database store_db(std::string("qx_pq_store_") + std::string(script).substr(0, 3));
        ASSERT_FALSE(store_db.uri().empty());
        entities_db_ptr store = entities_creator::create("postgresql", store_db.uri());
        ASSERT_TRUE(store->is_open());
        store->load_ddl_file(ddl(script));
        store->load_ddl_file(ddl(script));  // every script may run again
        store->load_ddl_file(ddl("absent.sql"));
        EXPECT_TRUE(store->is_table_exist(std::string(script) == "entities.sql"   ? "users"
                                          : std::string(script) == "events.sql" ? "aws_events"
                                                                                : "messages_mail"));
        store.reset();
    }
    EXPECT_EQ(raised([] { entities_db("PostgreSQL", "postgresql://h/db"); }).first, exception_codes::undefined);
    EXPECT_EQ(raised([] { entities_db("postgres", "postgresql://h/db"); }).first, exception_codes::undefined);
}


// Every PostgreSQL statement of the catalogue is accepted by the server's planner on the shipped
// schemas, with every parameter's type inferred from its place.
TEST(database_pq_catalogue, every_statement_plans_on_the_shipped_schemas) {
    test::pg_database database("qx_pq_plan");
    ASSERT_FALSE(database.uri().empty());
    {
        database_pq db(database.uri());
        db.open();
        for (const char* script : {"entities.sql", "messages.sql", "events.sql"}) db.load_ddl_file(ddl(script));
    }
    db::postgresql_so so;
    PGconn* conn = so.connectdb(database.uri().c_str());
    ASSERT_EQ(so.status(conn), CONNECTION_OK) << so.errorMessage(conn);
    int planned = 0;
    for (sql_index index : all_sql_indexes()) {
        const std::string* found = find_pq_sql(index);
        if (!found) continue;
        std::string text = *found;
        std::size_t splice = text.find("%s");
        if (splice != std::string::npos) text.replace(splice, 2, " 1 = 1 ");
        // Each #name# becomes one numbered parameter, as the back end sends it.
        std::vector<std::string> names;
        for (std::size_t pos = text.find('#'); pos != std::string::npos; pos = text.find('#', pos)) {
            std::size_t end = text.find('#', pos + 1);
            ASSERT_NE(end, std::string::npos) << sql_index_name(index);
            std::string name = text.substr(pos + 1, end - pos - 1);
            auto known = static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
            // The back end numbers only a name's first occurrence.
            EXPECT_EQ(known, names.size()) << sql_index_name(index) << " names #" << name << "# twice";
            if (known == names.size()) names.push_back(name);
            std::string number = "$" + std::to_string(known + 1);
            text.replace(pos, end - pos + 1, number);
            pos += number.size();
        }
        PGresult* res = so.prepare(conn, "", text.c_str(), 0, nullptr);
        EXPECT_EQ(so.resultStatus(res), PGRES_COMMAND_OK)
            << sql_index_name(index) << ": " << so.errorMessage(conn) << text;
        so.clear(res);
        ++planned;
    }
    so.finish(conn);
    EXPECT_GT(planned, 120);
}

}  // namespace
}  // namespace qx
