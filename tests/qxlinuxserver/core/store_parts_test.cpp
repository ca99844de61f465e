// The stores and the data facade built from explicit parts, with no configuration file: the way
// handler tests reach them. Each case runs on SQLite and on the tests' PostgreSQL server.
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "libcommon/core/qxls_exception.h"
#include "qxlinuxserver/core/db/database_postgresql.h"
#include "qxlinuxserver/core/db/database_sqlite.h"
#include "qxlinuxserver/core/db_facade.h"
#include "qxlinuxserver/queues/storage.h"
#include "tests/qxlinuxserver/core/db/pg_database.h"
#include "tests/support/source_path.h"
#include "tests/support/temp_dir.h"

namespace qx {
namespace {

using test::source_path;

bytes b(const std::string& text) { return bytes(text.begin(), text.end()); }

struct backend {
    const char* name;
    const char* connector;
    const char* ddl_dir;  // under data/ddl/
};

void PrintTo(const backend& value, std::ostream* out) { *out << value.name; }

class store_parts_test : public ::testing::TestWithParam<backend> {
protected:
    bool sqlite() const { return std::string(GetParam().connector) == "sqlite"; }

    std::string ddl(const std::string& file) const {
        return source_path(std::string("data/ddl/") + GetParam().ddl_dir + "/" + file);
    }

    // The connection of store `name`: a file of the test's folder or a database of its own.
    std::string place(const std::string& name) {
        if (sqlite()) return dir_.file(name + ".db");
        auto& db = databases_.emplace_back(std::make_unique<test::pg_database>("qx_parts_" + name));
        return db->uri();
    }

    // A back end built directly, as a test that wants no connector lookup does.
    std::unique_ptr<database> backend_for(const std::string& name) {
        if (sqlite()) return std::make_unique<database_sqlite>(place(name));
        return std::make_unique<database_pq>(place(name));
    }

    app_config_unit section(const std::string& name, const std::string& schema) {
        app_config_unit unit{{"connector", std::string(GetParam().connector)},
                             {"schemedb", ddl(schema)},
                             {sqlite() ? "filename" : "connection", place(name)}};
        return unit;
    }

    test::temp_dir dir_{"qx_parts-"};
    std::vector<std::unique_ptr<test::pg_database>> databases_;
};

TEST_P(store_parts_test, entity_and_message_stores_from_a_back_end) {
    auto entities = std::make_shared<entities_db>(backend_for("entities"));
    entities->open();
    entities->load_ddl_file(ddl("entities.sql"));
    auto config = entities->select(db_select::db_config());
    ASSERT_TRUE(config);
    EXPECT_FALSE(config->dbversion().empty());

    auto message_db = std::make_shared<entities_db>(backend_for("messages"));
    // The store opens a back end it is handed closed.
    storage_queue_impl messages(message_db);
    EXPECT_TRUE(message_db->is_open());
    messages.load_ddl_file(ddl("messages.sql"));

    auto sent = std::make_shared<message_storage>(b("st"), b("m1"), b("iv"), b("body"), b("hash"));
    messages.push_agent(sent);
    auto got = messages.pop_agent();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id.get(), sent->id.get());
    EXPECT_EQ(got->message.get(), b("body"));
    EXPECT_TRUE(messages.erase_agent(got->id.get()));
    EXPECT_FALSE(messages.pop_agent());

    db_facade facade({entities, std::make_shared<storage_queue_impl>(message_db), nullptr, nullptr});
    EXPECT_EQ(facade.get_entities(), entities);
    EXPECT_TRUE(facade.get_dfield());
    EXPECT_FALSE(facade.get_notify());
}

TEST_P(store_parts_test, facade_from_settings_built_in_code) {
    db_facade::stores parts = db_facade::open_stores(
        [&] {
            app_config_unit unit = section("entities", "entities.sql");
            unit["maintenancedb"] = std::string();
            return unit;
        }(),
        section("messages", "messages.sql"), section("events", "events.sql"));
    db_facade facade(std::move(parts));

    auto row = facade.get_entities()->select(db_select::db_config());
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->appversion().empty());
    ASSERT_TRUE(facade.get_messages());
    facade.get_messages()->push_mail(std::make_shared<message_storage>(b("st"), b("m"), b("iv"), b("x"), b("h")));
    EXPECT_TRUE(facade.get_messages()->pop_mail(b("st")));
    ASSERT_TRUE(facade.get_notify());
    EXPECT_TRUE(facade.get_notify()->is_table_exist("aws_events"));
}

TEST(store_parts, missing_parts_are_refused) {
    auto code = [](const std::function<void()>& make) {
        try {
            make();
        } catch (const qxls_exception& e) {
            return e.code();
        }
        return -1;
    };
    EXPECT_EQ(code([] { entities_db{std::unique_ptr<database>()}; }), exception_codes::invalid_argument);
    EXPECT_EQ(code([] { storage_queue_impl{entities_db_ptr()}; }), exception_codes::invalid_argument);
    EXPECT_EQ(code([] { db_facade{db_facade::stores{}}; }), exception_codes::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(backends, store_parts_test,
                         ::testing::Values(backend{"sqlite", "sqlite", "sqlite"},
                                           backend{"postgresql", "postgresql", "postgresql"}),
                         [](const ::testing::TestParamInfo<backend>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qx
