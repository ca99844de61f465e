#include "qxlinuxserver/core/db_facade.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "qxlinuxserver/core/server_config.h"
#include "tests/support/catch_qx.h"

#include "qxlinuxserver/pg_test_env.h"
#define QX_TEST_POSTGRESQL 1

namespace {

using qx::db_facade;
namespace fs = std::filesystem;

std::string source_path(const std::string& relative) {
    const char* root = std::getenv("QX_SOURCE_DIR");
    return std::string(root != nullptr ? root : QX_SOURCE_DIR) + "/" + relative;
}

qx::bytes b(const std::string& text) { return qx::bytes(text.begin(), text.end()); }

// Where one back end keeps the three stores of a test.
struct backend {
    const char* name;
    const char* connector;
    const char* ddl_dir;  // under data/ddl/
};

void PrintTo(const backend& value, std::ostream* out) { *out << value.name; }

class db_facade_test : public ::testing::TestWithParam<backend> {
protected:
    void SetUp() override {
        tag_ = std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : tag_)
            if (c == '/') c = '_';
        dir_ = fs::temp_directory_path() / ("qx_db_facade_" + tag_);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        db_facade::destroy();
    }
    void TearDown() override {
        db_facade::destroy();
        fs::remove_all(dir_);
    }

    bool sqlite() const { return std::string(GetParam().connector) == "sqlite"; }

    // The connection of store `store`: a file in its own, not yet existing folder, or a database
    // of the test server.
    std::string place(const std::string& store) const {
        if (sqlite()) return (dir_ / ("dir_" + store) / "sub" / (store + ".db")).string();
#ifdef QX_TEST_POSTGRESQL
        std::string name = "qx_facade_" + store + "_" + tag_;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return qx::test::pg_test_uri(name.substr(0, 60));
#else
        return {};
#endif
    }
    std::string ddl(const std::string& file) const {
        return source_path(std::string("data/ddl/") + GetParam().ddl_dir + "/" + file);
    }

    std::string section(const std::string& store, const std::string& schema, const std::string& extra = {}) const {
        const std::string key = sqlite() ? "filename" : "connection";
        return "{\"connector\": \"" + std::string(GetParam().connector) + "\", \"" + key + "\": \"" + place(store) +
               "\", \"schemedb\": \"" + schema + "\"" + extra + "}";
    }

    // A configuration naming the three stores and loads it into the process-wide object.
    void configure(const std::string& maintenance = {}) {
        const std::string text = "{\"database\": " +
                                 section("entities", ddl("entities.sql"),
                                         ", \"maintenancedb\": \"" + maintenance + "\"") +
                                 ", \"events\": " + section("events", ddl("events.sql")) +
                                 ", \"transport\": {\"agentsocket\": {\"port\": 7000, \"database\": " +
                                 section("messages", ddl("messages.sql")) + "}}}";
        load(text);
    }
    void load(const std::string& text) {
        const fs::path file = dir_ / "qxlsd.conf";
        std::ofstream(file) << text;
        qx::server_config::instance()->load(file.string());
    }

    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name) << text;
        return (dir_ / name).string();
    }

    // The entity database prepared before the first start.
    qx::entities_db_ptr preset_entities() {
        if (sqlite()) fs::create_directories(fs::path(place("entities")).parent_path());
        auto db = qx::entities_creator::create(GetParam().connector, place("entities"));
        db->load_ddl_file(ddl("entities.sql"));
        return db;
    }

    static std::string appversion() {
        auto row = db_facade::instance()->get_entities()->select(qx::db_select::db_config());
        return row ? row->appversion() : std::string("<no row>");
    }

    std::string tag_;
    fs::path dir_;
};

TEST_P(db_facade_test, first_start_creates_the_three_stores) {
    configure(write("maintenance.sql", "CREATE TABLE maintenance_probe (x INTEGER);"));
    db_facade* facade = db_facade::instance();
    ASSERT_NE(facade, nullptr);
    EXPECT_EQ(db_facade::instance(), facade);

    if (sqlite()) {
        for (const char* store : {"entities", "messages", "events"}) {
            const fs::path file = place(store);
            EXPECT_TRUE(fs::is_directory(file.parent_path())) << store;
            EXPECT_TRUE(fs::exists(file)) << store;
            struct stat st{};
            ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << store;
        }
    }
    EXPECT_EQ(appversion(), "2.3.0");
    EXPECT_TRUE(facade->get_entities()->is_table_exist("maintenance_probe"));
    EXPECT_FALSE(fs::exists(dir_ / "maintenance.sql"));  // runs once

    ASSERT_NE(facade->get_notify(), nullptr);
    EXPECT_TRUE(facade->get_notify()->is_table_exist("aws_events"));
    ASSERT_NE(facade->get_dfield(), nullptr);

    auto messages = facade->get_messages();
    ASSERT_NE(messages, nullptr);
    auto m = std::make_shared<qx::message_storage>(b("st"), b("id"), b("iv"), b("{}"), b("h"));
    messages->push_agent(m);
    auto got = messages->pop_agent();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->id.get(), m->id.get());
    EXPECT_TRUE(messages->erase_agent(m->id.get()));
}

TEST_P(db_facade_test, later_start_keeps_what_is_there) {
    configure();
    db_facade::instance();
    EXPECT_EQ(appversion(), "2.3.0");
    db_facade::instance()->get_entities()->execute("UPDATE config SET CfgAppVersion = '2.2.9';");
    db_facade::destroy();

    // A maintenance script found at a later start runs then.
    configure(write("maintenance.sql", "CREATE TABLE maintenance_again (x INTEGER);"));
    db_facade::instance();
    EXPECT_EQ(appversion(), "2.2.9");
    EXPECT_TRUE(db_facade::instance()->get_entities()->is_table_exist("maintenance_again"));
    EXPECT_FALSE(fs::exists(dir_ / "maintenance.sql"));
}

TEST_P(db_facade_test, preset_appversion_is_kept) {
    preset_entities()->execute("UPDATE config SET CfgAppVersion = '1.0.0';");
    configure();
    db_facade::instance();
    EXPECT_EQ(appversion(), "1.0.0");
}

// A config table that the start refuses, and the error it gives.
struct refusal {
    const char* name;
    const char* sql;
    const char* text;
};

TEST_P(db_facade_test, refuses_a_wrong_config_table) {
    for (const refusal& r : std::vector<refusal>{
             {"empty table", "DELETE FROM config;", "Internal:Database is not correct(-1)"},
             {"empty version", "UPDATE config SET CfgDbVersion = '';", "Internal:Version is not correct(-1)"},
         }) {
        SCOPED_TRACE(r.name);
        auto db = preset_entities();
        db->execute(r.sql);
        configure();
        try {
            db_facade::instance();
            ADD_FAILURE() << "the start did not fail";
        } catch (const qx::qxls_exception& e) {
            EXPECT_EQ(e.code(), qx::exception_codes::db_error);
            EXPECT_EQ(std::string(e.what()).rfind(r.text, 0), 0u) << e.what();
            EXPECT_TRUE(e.backtrace().empty());
        }
        // No facade was left behind: mending the table lets the next start succeed.
        db->execute("DELETE FROM config;");
        db->execute("INSERT INTO config (CfgID, CfgDbVersion) VALUES (1, '2.3.0');");
        EXPECT_NO_THROW(db_facade::instance());
        EXPECT_EQ(appversion(), "2.3.0");
        db_facade::destroy();
    }
}

TEST_P(db_facade_test, get_entities_reopens_a_closed_connection) {
    configure();
    auto entities = db_facade::instance()->get_entities();
    entities->close();
    EXPECT_FALSE(entities->is_open());
    auto again = db_facade::instance()->get_entities();
    EXPECT_EQ(again, entities);
    EXPECT_TRUE(again->is_open());
    EXPECT_EQ(appversion(), "2.3.0");
}

const backend sqlite_backend{"sqlite", "sqlite", "sqlite"};
#ifdef QX_TEST_POSTGRESQL
const backend postgresql_backend{"postgresql", "postgresql", "postgresql"};
INSTANTIATE_TEST_SUITE_P(backends, db_facade_test, ::testing::Values(sqlite_backend, postgresql_backend),
                         [](const auto& param_info) { return std::string(param_info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(backends, db_facade_test, ::testing::Values(sqlite_backend),
                         [](const auto& param_info) { return std::string(param_info.param.name); });
#endif

// ---- start-up failures and helpers, on SQLite

class db_facade_sqlite_test : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("qx_db_facade_s_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        db_facade::destroy();
    }
    void TearDown() override {
        db_facade::destroy();
        fs::remove_all(dir_);
    }
    void load(const std::string& text) {
        const fs::path file = dir_ / "qxlsd.conf";
        std::ofstream(file) << text;
        qx::server_config::instance()->load(file.string());
    }
    std::string sqlite_section(const std::string& file, const std::string& ddl) const {
        return R"({"connector": "sqlite", "filename": ")" + (dir_ / file).string() + R"(", "schemedb": ")" +
               source_path("data/ddl/sqlite/" + ddl) + "\"}";
    }
    std::string full(const std::string& database) const {
        return "{\"database\": " + database + ", \"events\": " + sqlite_section("e/events.db", "events.sql") +
               ", \"transport\": {\"agentsocket\": {\"database\": " +
               sqlite_section("m/messages.db", "messages.sql") + "}}}";
    }
    fs::path dir_;
};

TEST_F(db_facade_sqlite_test, start_failures) {
    struct row {
        const char* name;
        std::string file;
        std::function<void()> expect;
    };
    const std::string entities = sqlite_section("d/entities.db", "entities.sql");
    const std::vector<row> rows = {
        {"bare file name", full(R"({"connector": "sqlite", "filename": "entities.db"})"),
         [] {
             try {
                 db_facade::instance();
                 ADD_FAILURE() << "no failure";
             } catch (const qx::qxls_exception& e) {
                 EXPECT_EQ(e.code(), EINVAL);
                 EXPECT_EQ(std::string(e.what()), std::string(g_strerror(EINVAL)) + " (22)");
             }
         }},
        {"unknown connector", full(R"({"connector": "oracle", "connection": "x"})"),
         [] {
             try {
                 db_facade::instance();
                 ADD_FAILURE() << "no failure";
             } catch (const qx::qxls_exception& e) {
                 EXPECT_EQ(e.code(), qx::exception_codes::undefined);
                 EXPECT_EQ(std::string(e.what()),
                           "Internal:The connector \"oracle\" is unknown; accepted values are \"sqlite\" and \"postgresql\"");
             }
         }},
        {"empty file: every store defaults to no connector", "{}",
         [] { EXPECT_THROW(db_facade::instance(), qx::qxls_exception); }},
        {"empty connector", full(R"({"connection": "x"})"),
         [] { EXPECT_THROW(db_facade::instance(), qx::qxls_exception); }},
        {"no message store section",
         "{\"database\": " + entities + ", \"events\": " + sqlite_section("e/events.db", "events.sql") + "}",
         [] {
             const qx::qxls_exception e = qx::test::catch_qx([] { db_facade::instance(); });
             EXPECT_EQ(e.code(), qx::exception_codes::db_field);
             EXPECT_EQ(std::string(e.what()),
                       "Internal:The key \"connector\" is missing from the configuration section \"transport.agentsocket.database\"");
         }},
        {"schema file missing: no config table",
         full(R"({"connector": "sqlite", "filename": ")" + (dir_ / "x/entities.db").string() +
              R"(", "schemedb": "/nonexistent/entities.sql"})"),
         [] { EXPECT_THROW(db_facade::instance(), qx::qxls_exception); }},
        {"non-text filename", full(R"({"connector": "sqlite", "filename": 5})"),
         [] {
             const qx::qxls_exception e = qx::test::catch_qx([] { db_facade::instance(); });
             EXPECT_EQ(e.code(), qx::exception_codes::invalid_argument);
             EXPECT_EQ(std::string(e.what()),
                       "Internal:The key \"filename\" of the configuration section \"database\" must be a text, not a number");
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        load(r.file);
        r.expect();
        // Nothing half-made stays: the next call starts over and fails the same way.
        r.expect();
    }
    // And a good configuration then starts.
    load(full(entities));
    EXPECT_NO_THROW(db_facade::instance());
}

TEST_F(db_facade_sqlite_test, destroy_without_or_twice) {
    EXPECT_NO_THROW(db_facade::destroy());
    load(full(sqlite_section("d/entities.db", "entities.sql")));
    auto messages = db_facade::instance()->get_messages();
    db_facade::destroy();
    EXPECT_NO_THROW(db_facade::destroy());
    // A holder keeps its store alive after the facade went.
    auto m = std::make_shared<qx::message_storage>(b("st"), b("id"), b("iv"), b("{}"), b("h"));
    EXPECT_NO_THROW(messages->push_mail(m));
}

// The shipped sample configuration, its paths rebased: the state folder into a temporary one,
// the installed DDL scripts onto the source tree.
TEST_F(db_facade_sqlite_test, sample_configuration_starts) {
    std::ifstream in(source_path("data/qxlsd.conf.sample"));
    ASSERT_TRUE(in);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto replace_all = [&text](const std::string& from, const std::string& to) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    replace_all("\"/var/lib/qxlsd/", "\"" + (dir_ / "run").string() + "/");
    replace_all("\"/usr/share/qxlsd/ddl/", "\"" + source_path("data/ddl/"));
    load(text);

    const auto* config = qx::server_config::instance();
    EXPECT_TRUE(config->is_queue_agent());
    EXPECT_TRUE(config->is_queue_manager());
    EXPECT_EQ(std::any_cast<std::string>(config->get_database().at("filename")), (dir_ / "run/db/entities.db").string());
    EXPECT_EQ(std::any_cast<std::string>(config->get_agent_db_socket().at("schemedb")),
              source_path("data/ddl/sqlite/messages.sql"));

    db_facade* facade = db_facade::instance();
    EXPECT_TRUE(fs::exists(dir_ / "run/db/entities.db"));
    EXPECT_TRUE(fs::exists(dir_ / "run/db/messages.db"));
    EXPECT_TRUE(fs::exists(dir_ / "run/db/events.db"));
    EXPECT_TRUE(facade->get_notify()->is_table_exist("aws_events"));
    auto row = facade->get_entities()->select(qx::db_select::db_config());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->appversion(), "2.3.0");
}

TEST(db_facade_paths, parent_dir) {
    struct row {
        const char* path;
        const char* parent;
    };
    for (const row& r : std::vector<row>{{"/var/lib/qxlsd/entities.db", "/var/lib/qxlsd"},
                                         {"data/e.db", "data"},
                                         {"e.db", ""},
                                         {"/e.db", "/"},
                                         {"", ""}})
        EXPECT_EQ(db_facade::get_parent_dir(r.path), r.parent) << r.path;
}

TEST(db_facade_paths, create_parent_dir) {
    const fs::path dir = fs::temp_directory_path() / ("qx_db_facade_p_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string deep = (dir / "a" / "b" / "c" / "x.db").string();
    EXPECT_TRUE(db_facade::create_parent_dir(deep));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    EXPECT_FALSE(db_facade::create_parent_dir(deep));

    std::ofstream(dir / "plain") << "x";
    try {
        db_facade::create_parent_dir((dir / "plain" / "x.db").string());
        ADD_FAILURE() << "no failure";
    } catch (const qx::qxls_exception& e) {
        EXPECT_EQ(e.code(), ENOTDIR);
        EXPECT_EQ(std::string(e.what()), std::string(g_strerror(ENOTDIR)) + " (" + std::to_string(ENOTDIR) + ")");
    }
    EXPECT_THROW(db_facade::create_parent_dir("x.db"), qx::qxls_exception);
    fs::remove_all(dir);
}

}  // namespace
