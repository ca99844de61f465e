// Console actions 1 to 8, 10 and 305 through the dispatch on SQLite and PostgreSQL, and the
// password removal of the connection strings a console sees.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "libcommon/core/records/dictionary.h"
#include "libcommon/core/records/keys.h"
#include "libcommon/core/records/settings.h"
#include "tests/qxlinuxserver/core/console_handler_fixture.h"

namespace {

using namespace qx_console_test;

TEST(console_connection, passwords_never_reach_a_console) {
    struct row {
        std::string in;
        std::optional<std::string> out;
    };
    const std::vector<row> rows = {
        {"postgresql://qx:s3cret@db.example:5432/qxlsd", "postgresql://qx@db.example:5432/qxlsd"},
        {"postgresql://qx@db.example/qxlsd", "postgresql://qx@db.example/qxlsd"},
        {"postgres://qx:p%40ss@h1,h2:5433/qxlsd?sslmode=require&password=x&application_name=q",
         "postgres://qx@h1,h2:5433/qxlsd?sslmode=require&application_name=q"},
        {"postgresql://h/qxlsd?PassWord=x&sslpassword=y", "postgresql://h/qxlsd"},
        {"postgresql://u:a@b@h/d", "postgresql://u@h/d"},
        // libpq keeps a '?' before the '@' in the password, and an '@' after the '/' in the path.
        {"postgresql://qx:ab?cd@db.example/qxls", "postgresql://qx@db.example/qxls"},
        {"postgresql://qx:ab?cd@db.example", "postgresql://qx@db.example"},
        {"postgresql://qx:a?b@h/d?sslmode=require&password=x", "postgresql://qx@h/d?sslmode=require"},
        {"postgresql://qx@db.example:5432?password=p@ss", "postgresql://qx@db.example:5432"},
        {"postgresql://qx@h?password=s3cret&application_name=a@b", "postgresql://qx@h?application_name=a@b"},
        {"postgresql://qx:p@ss@db.example?sslmode=require", "postgresql://qx@db.example?sslmode=require"},
        {"postgresql://qx:p@s@s@h:1/d", "postgresql://qx@h:1/d"},
        {"postgresql://host:5432/d@b", "postgresql://host:5432/d@b"},
        {"postgresql://h/d?application_name=a@b", "postgresql://h/d?application_name=a@b"},
        {"postgresql:///qxlsd?host=/run/postgresql", "postgresql:///qxlsd?host=/run/postgresql"},
        {"host=db port=5432 user=qx password=s3cret dbname=qxlsd", "host=db port=5432 user=qx dbname=qxlsd"},
        {"host = db password = 'a b\\' c' sslpassword=k dbname='x y'", "host=db dbname='x y'"},
        {"", ""},
        {"host=db password='open", std::nullopt},
        {"host db", std::nullopt},
        {"mysql://u:p@h/d", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(qx::manager_console::public_connection(r.in), r.out);
    }
}

class settings_test : public handler_test {};

TEST_P(settings_test, dictionaries_by_action) {
    db().execute("INSERT INTO dictionary_alg (AlgID, AlgName) VALUES (2, 'b'), (1, 'a');");
    db().execute("DELETE FROM dictionary_fstype;");
    struct row {
        int action;
        std::size_t count;
    };
    for (const row& r : {row{1, 3}, row{2, 0}, row{3, 6}, row{4, 1}, row{5, 2}}) {
        SCOPED_TRACE(r.action);
        const answer a = send(R"({"action":)" + std::to_string(r.action) + "}");
        ASSERT_EQ(a.error(), -1) << a.text;
        const auto d = a.records<qx::manager::dictionary>();
        EXPECT_EQ(d.size(), r.count);
        for (const auto& e : d) {
            EXPECT_EQ(e->type.get(), 6);
            EXPECT_TRUE(e->name.get_dirty());
        }
    }
    const answer status = send(R"({"action":3})");
    EXPECT_EQ(status.records<qx::manager::dictionary>()[2]->name.get(), "active");
    for (int action : {6, 7, 8}) EXPECT_EQ(send(R"({"action":)" + std::to_string(action) + "}").error(), -1);
}

TEST_P(settings_test, server_settings_hide_the_database_password) {
    config_["managersocket"] = {{"interface", std::string("0.0.0.0")}, {"port", 5001}};
    config_["agentsocket"] = {{"interface", std::string("::")}, {"port", 5002L}};
    struct row {
        std::string name;
        qx::app_config_unit database;
        long error;
        std::optional<std::string> connection;
    };
    const std::vector<row> rows = {
        {"sqlite file", {{"connector", std::string("sqlite")}, {"filename", std::string("/var/lib/qx.db")}, {"connection", std::string("x:y")}},
         -1, "/var/lib/qx.db"},
        {"key/value string with a password",
         {{"connector", std::string("postgresql")}, {"connection", std::string("host=db user=qx password=s3cret dbname=q")}}, -1,
         "host=db user=qx dbname=q"},
        {"URI with a password", {{"connector", std::string("postgresql")}, {"connection", std::string("postgresql://qx:s3cret@db/q")}}, -1,
         "postgresql://qx@db/q"},
        {"unparsable string is withheld", {{"connector", std::string("postgresql")}, {"connection", std::string("password='s3cret")}}, -1,
         std::nullopt},
        {"missing key", {{"connector", std::string("sqlite")}}, 1, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        config_["database"] = r.database;
        const answer a = send(R"({"action":10})");
        ASSERT_EQ(a.error(), r.error) << a.text;
        EXPECT_EQ(a.text.find("s3cret"), std::string::npos) << a.text;
        if (r.error >= 0) continue;
        const auto cfg = a.records<qx::manager::server_config>();
        ASSERT_EQ(cfg.size(), 1u);
        EXPECT_EQ(cfg[0]->type.get(), 1);
        EXPECT_EQ(cfg[0]->connection.get_dirty(), r.connection.has_value());
        if (r.connection) {
            EXPECT_EQ(cfg[0]->connection.get(), *r.connection);
        }
        EXPECT_EQ(cfg[0]->manager_interface.get(), "0.0.0.0:5001");
        EXPECT_EQ(cfg[0]->agent_interface.get(), ":::5002");
        EXPECT_FALSE(cfg[0]->entities_db.get_dirty());
        EXPECT_FALSE(cfg[0]->hostName.get().empty());
        EXPECT_LE(cfg[0]->hostName.get().size(), 64u);
    }
}

TEST_P(settings_test, the_main_key_pair_is_the_lowest_row) {
    const answer first = send(R"({"action":305})");
    ASSERT_EQ(first.error(), -1) << first.text;
    const auto pairs = first.records<qx::manager::main_secret>();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0]->type.get(), 8);
    EXPECT_FALSE(pairs[0]->kkp.get().empty());
    const long long lowest = pairs[0]->id.get();
    db().insert(qx::db_insert::main_keypair().create(qx::storage_row::main_keypair().kkp(bytes{1}).publickey(bytes{2})));
    EXPECT_EQ(send(R"({"action":305})").records<qx::manager::main_secret>()[0]->id.get(), lowest);
    db().execute("DELETE FROM main_keypair;");
    const answer none = send(R"({"action":305})");
    EXPECT_EQ(none.error(), -1);
    EXPECT_EQ(none.count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(backends, settings_test, ::testing::Values(sqlite_backend(), pq_backend()), backend_name);

}  // namespace
