/*
 * Checks how a JSON configuration file turns into typed sections: the defaults, what load makes of
 * a file, and how it fails on bad input. Most load cases are rows of a table; the fixture writes a
 * row's text to a file, a new configuration object loads it, and the row's check reads the
 * sections back through the getters. Sections map a key to a std::any, so the stored type is
 * tested along with the value. The remaining cases cover repeated loads on one object, exact error
 * texts, the shared instance, version strings and key names.
 */
#include "qxlinuxserver/core/server_config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <any>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "qxlinuxserver/core/app_version.h"

namespace {

using qx::app_config_unit;
using qx::server_config;

// A configuration object of its own for each case; the process-wide one is left alone.
struct fresh_config : server_config {};

// Gives each test a directory of its own, made before the body runs and removed with its contents
// afterwards, also when an assertion in the body has failed.
class server_config_test : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id separates test binaries running at the same time, and the test name
        // separates the tests of one process. In process 812 the test
        // load_reads_the_path_it_is_given would use
        // qx_server_config_812_load_reads_the_path_it_is_given.
        dir_ = std::filesystem::temp_directory_path() /
               ("qx_server_config_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Opening the stream truncates the file, so one test can load several texts in turn from the
    // same path. The stream is a temporary that closes at the end of its statement, so the text is
    // flushed before the caller gets the path.
    std::string write(const std::string& text) {
        auto path = dir_ / "qxlsd.conf";
        std::ofstream(path) << text;
        return path.string();
    }

    std::filesystem::path dir_;
};

// These three readers throw std::out_of_range for an absent key and std::bad_any_cast unless the
// stored type matches exactly. No conversion takes place: a bool read through int_of throws rather
// than giving 0 or 1.
std::string text_of(const app_config_unit& unit, const std::string& key) {
    return std::any_cast<std::string>(unit.at(key));
}
int int_of(const app_config_unit& unit, const std::string& key) { return std::any_cast<int>(unit.at(key)); }
bool bool_of(const app_config_unit& unit, const std::string& key) { return std::any_cast<bool>(unit.at(key)); }

// Same keys, same stored types, same values.
void expect_same(const app_config_unit& actual, const app_config_unit& expected, const char* what) {
    // Equal sizes, together with finding each expected key below, prove that actual holds no extra
    // key. A failed ASSERT returns from this helper only; the calling test goes on to its next
    // section.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (const auto& [key, value] : expected) {
        ASSERT_TRUE(actual.count(key)) << what << ": " << key;
        const std::any& got = actual.at(key);
        // Compared before the casts so that none of them can throw. The last branch takes whatever
        // is neither int nor bool for a std::string, so a further stored type would need its own
        // branch.
        ASSERT_EQ(got.type(), value.type()) << what << ": " << key;
        if (value.type() == typeid(int))
            EXPECT_EQ(std::any_cast<int>(got), std::any_cast<int>(value)) << what << ": " << key;
        else if (value.type() == typeid(bool))
            EXPECT_EQ(std::any_cast<bool>(got), std::any_cast<bool>(value)) << what << ": " << key;
        else
            EXPECT_EQ(std::any_cast<std::string>(got), std::any_cast<std::string>(value)) << what << ": " << key;
    }
}

// The literals fix the types as well as the values: 2 must be stored as int and false as bool.
// Empty texts are written std::string() because a bare literal would go into std::any as const
// char* and fail the type comparison.
TEST(server_config_defaults, every_key_of_every_section) {
    expect_same(server_config::default_core(),
                {{"pool_thread", 2}, {"pool_vantora", 2}, {"log", std::string()}, {"dump", std::string()},
                 {"serverkey", std::string()}},
                "core");
    expect_same(server_config::default_database(),
                {{"filename", std::string()}, {"connector", std::string()}, {"connection", std::string()},
                 {"maintenancedb", std::string()}, {"schemedb", std::string()}, {"agents_config", std::string()}},
                "database");
    expect_same(server_config::default_events(),
                {{"filename", std::string()}, {"connector", std::string()}, {"connection", std::string()},
                 {"maintenancedb", std::string()}, {"schemedb", std::string()}},
                "events");
    expect_same(server_config::default_agent_db_socket(),
                {{"filename", std::string()}, {"connector", std::string()}, {"connection", std::string()},
                 {"schemedb", std::string()}},
                "agent database");
    expect_same(server_config::default_socket(),
                {{"interface", std::string()}, {"port", 0}, {"pool_thread", 2}, {"backlog", 10}, {"ipv6", false},
                 {"linger", 10}, {"rwbuffer", 10}, {"ctimeout", 60000}, {"rwtimeout", 1000}, {"active", false},
                 {"maxsize", 64 << 20}, {"keylifetime", 86400}},
                "socket");
    expect_same(server_config::default_amqp(),
                {{"host", std::string()}, {"port", 0}, {"user", std::string()}, {"password", std::string()},
                 {"active", false}},
                "amqp");
    expect_same(server_config::default_consumer(),
                {{"vhost", std::string()}, {"queue_name", std::string()}, {"max_frame", 0}, {"channel", 0},
                 {"pool_thread", 0}, {"exchange", std::string()}, {"exchange_type", std::string()},
                 {"server_routekey", std::string()}, {"exchange_autodelete", false}, {"exchange_durable", false},
                 {"exchange_passive", false}, {"queue_autodelete", false}, {"queue_durable", false},
                 {"queue_passive", false}},
                "consumer");
    expect_same(server_config::default_agents(),
                {{"vhost", std::string()}, {"exchange", std::string()}, {"max_frame", 0}, {"channel", 0},
                 {"pool_thread", 2}, {"try_publish", 0}, {"server_routekey", std::string()}},
                "agents");
}

// A file and what its sections must hold after load.
struct load_case {
    const char* name;
    // The JSON text itself, not a path; the test writes it to disk before loading.
    const char* file;
    std::function<void(const server_config&)> check;
};

// Built on the first call and kept until the process ends, so the returned reference stays valid.
const std::vector<load_case>& load_cases() {
    static const std::vector<load_case> cases = {
        {"empty object: three sections emptied, the rest defaults", "{}",
         [](const server_config& c) {
             // An absent socket section ends up with no keys at all, not with default values. The
             // is_queue checks further down must therefore answer false on an empty section
             // instead of throwing for the missing active key.
             EXPECT_TRUE(c.get_agent_socket().empty());
             EXPECT_TRUE(c.get_manager_socket().empty());
             EXPECT_TRUE(c.get_agent_db_socket().empty());
             expect_same(c.get_core(), server_config::default_core(), "core");
             expect_same(c.get_database(), server_config::default_database(), "database");
             expect_same(c.get_events(), server_config::default_events(), "events");
             expect_same(c.get_amqp(), server_config::default_amqp(), "amqp");
             expect_same(c.get_consumer(), server_config::default_consumer(), "consumer");
             expect_same(c.get_agents(), server_config::default_agents(), "agents");
             EXPECT_FALSE(c.is_queue_agent());
             EXPECT_FALSE(c.is_queue_manager());
             EXPECT_FALSE(c.is_amqp());
         }},
        {"only a managersocket", R"({"transport": {"managersocket": {"active": true, "port": 7001}}})",
         [](const server_config& c) {
             EXPECT_TRUE(c.get_agent_socket().empty());
             EXPECT_FALSE(c.is_queue_agent());
             EXPECT_TRUE(c.is_queue_manager());
             // Starting from the defaults and changing two keys means the comparison also proves
             // that the other ten socket keys are present and untouched.
             auto expected = server_config::default_socket();
             expected["active"] = true;
             expected["port"] = 7001;
             expect_same(c.get_manager_socket(), expected, "manager socket");
             EXPECT_TRUE(c.get_agent_db_socket().empty());
         }},
        {"amqp outside transport keeps the broker defaults",
         R"({"amqp": {"active": true, "host": "h", "consumer": {"vhost": "v"}, "agents": {"try_publish": 3}}})",
         [](const server_config& c) {
             // The amqp object counts only below transport. At the top level its values, nested
             // ones included, leave all three broker sections at their defaults, so active: true
             // there does not switch amqp on.
             expect_same(c.get_amqp(), server_config::default_amqp(), "amqp");
             expect_same(c.get_consumer(), server_config::default_consumer(), "consumer");
             expect_same(c.get_agents(), server_config::default_agents(), "agents");
             EXPECT_FALSE(c.is_amqp());
         }},
        {"amqp with its two members",
         R"({"transport": {"amqp": {"active": true, "host": "broker", "port": 5672,
                                    "consumer": {"vhost": "/", "queue_durable": true, "channel": 4},
                                    "agents": {"try_publish": 3, "server_routekey": "k"}}}})",
         [](const server_config& c) {
             EXPECT_TRUE(c.is_amqp());
             EXPECT_EQ(text_of(c.get_amqp(), "host"), "broker");
             EXPECT_EQ(int_of(c.get_amqp(), "port"), 5672);
             // The file nests consumer and agents inside amqp, but each is stored as a section of
             // its own with its own getter.
             EXPECT_EQ(text_of(c.get_consumer(), "vhost"), "/");
             EXPECT_TRUE(bool_of(c.get_consumer(), "queue_durable"));
             EXPECT_EQ(int_of(c.get_consumer(), "channel"), 4);
             EXPECT_EQ(int_of(c.get_agents(), "try_publish"), 3);
             EXPECT_EQ(text_of(c.get_agents(), "server_routekey"), "k");
             // The file gives no pool_thread here, so the value is the default of the agents
             // section, 2, and not that of the consumer section, 0.
             EXPECT_EQ(int_of(c.get_agents(), "pool_thread"), 2);
             // amqp does not make the socket sections appear
             EXPECT_TRUE(c.get_agent_socket().empty());
             EXPECT_TRUE(c.get_manager_socket().empty());
         }},
        {"a float pool_thread is ignored", R"({"core": {"pool_thread": 4.5, "pool_vantora": 8}})",
         [](const server_config& c) {
             // 4.5 is neither rounded nor stored, so the default 2 stays. The neighbouring
             // pool_vantora is still taken: one unusable value does not discard its section.
             EXPECT_EQ(int_of(c.get_core(), "pool_thread"), 2);
             EXPECT_EQ(int_of(c.get_core(), "pool_vantora"), 8);
         }},
        {"unknown keys are never stored", R"({"core": {"log": "/var/log/q.log", "colour": "red", "x": 1}})",
         [](const server_config& c) {
             EXPECT_EQ(text_of(c.get_core(), "log"), "/var/log/q.log");
             EXPECT_EQ(c.get_core().count("colour"), 0u);
             EXPECT_EQ(c.get_core().count("x"), 0u);
             // The size catches any stray key beyond the two looked up by name.
             EXPECT_EQ(c.get_core().size(), server_config::default_core().size());
         }},
        {"the JSON kind decides the stored type",
         R"({"transport": {"agentsocket": {"port": "5000", "ipv6": 1, "active": "yes", "backlog": null,
                                           "linger": [1], "rwbuffer": {"a": 1}, "ctimeout": 4294967297}}})",
         [](const server_config& c) {
             // A JSON text is stored as std::string and a whole number as int, whatever type the
             // default had: ipv6 starts as the bool false and becomes the int 1. Null, an array
             // and an object store nothing, so those three keys keep their default 10.
             const auto& s = c.get_agent_socket();
             EXPECT_EQ(text_of(s, "port"), "5000");
             EXPECT_EQ(int_of(s, "ipv6"), 1);
             EXPECT_EQ(text_of(s, "active"), "yes");
             EXPECT_FALSE(c.is_queue_agent());  // active is not a bool: no failure, false
             EXPECT_EQ(int_of(s, "backlog"), 10);
             EXPECT_EQ(int_of(s, "linger"), 10);
             EXPECT_EQ(int_of(s, "rwbuffer"), 10);
             // 4294967297 is 2^32 + 1, so keeping the low 32 bits leaves 1. A number too large for
             // int is thus cut down, not refused and not replaced by the default 60000.
             EXPECT_EQ(int_of(s, "ctimeout"), 1);  // low 32 bits
             // load accepts a port given as text, so the mismatch first shows when a reader asks
             // for an int. Code reading a section has to expect this exception for values that
             // come from a file.
             EXPECT_THROW(static_cast<void>(std::any_cast<int>(s.at("port"))), std::bad_any_cast);
             EXPECT_THROW(static_cast<void>(s.at("nokey")), std::out_of_range);
         }},
        {"connector sub-object is laid over last",
         R"({"database": {"connector": "sqlite", "filename": "/a.db", "schemedb": "/s.sql",
                          "sqlite": {"filename": "/b.db"}, "postgresql": {"connection": "postgresql:///x"}}})",
         [](const server_config& c) {
             // The connector value names the sub-object to apply. With sqlite chosen, /b.db
             // replaces /a.db, the postgresql connection is left out, and schemedb survives
             // because the chosen sub-object does not mention it.
             EXPECT_EQ(text_of(c.get_database(), "filename"), "/b.db");
             EXPECT_EQ(text_of(c.get_database(), "connection"), "");
             EXPECT_EQ(text_of(c.get_database(), "schemedb"), "/s.sql");
         }},
        {"connector inside the sub-object replaces it but picks no other",
         R"({"events": {"connector": "a", "a": {"connector": "b", "filename": "/a.db"},
                        "b": {"filename": "/b.db"}}})",
         [](const server_config& c) {
             // The choice is made once, from the outer connector a. Laying that sub-object over
             // the section then changes connector to b, but the b sub-object is not applied, so
             // filename stays /a.db and does not become /b.db.
             EXPECT_EQ(text_of(c.get_events(), "connector"), "b");
             EXPECT_EQ(text_of(c.get_events(), "filename"), "/a.db");
         }},
        {"message store section with its own sub-object",
         R"({"transport": {"agentsocket": {"active": true, "port": 7000,
                           "database": {"connector": "postgresql", "schemedb": "/m.sql",
                                        "postgresql": {"connection": "postgresql://h/m"},
                                        "sqlite": {"filename": "/m.db"}}}}})",
         [](const server_config& c) {
             EXPECT_TRUE(c.is_queue_agent());
             EXPECT_FALSE(c.is_queue_manager());
             EXPECT_TRUE(c.get_manager_socket().empty());
             EXPECT_EQ(int_of(c.get_agent_socket(), "port"), 7000);
             // The database object inside agentsocket becomes a section of its own, following the
             // same connector rule as the top-level database.
             const auto& db = c.get_agent_db_socket();
             // Four keys are the whole default set of this section; the sub-objects postgresql and
             // sqlite are not stored as keys.
             EXPECT_EQ(db.size(), 4u);
             EXPECT_EQ(text_of(db, "connector"), "postgresql");
             EXPECT_EQ(text_of(db, "connection"), "postgresql://h/m");
             EXPECT_EQ(text_of(db, "filename"), "");
             EXPECT_EQ(text_of(db, "schemedb"), "/m.sql");
         }},
        {"agentsocket without database empties the message store section",
         R"({"transport": {"agentsocket": {"port": 1}}})",
         [](const server_config& c) {
             EXPECT_EQ(int_of(c.get_agent_socket(), "port"), 1);
             // An agentsocket being present is not enough to fill this section with defaults. A
             // reader has to allow for it being empty, since at would throw for each key.
             EXPECT_TRUE(c.get_agent_db_socket().empty());
         }},
        {"events and core from the file",
         R"({"core": {"serverkey": "/k", "dump": "/d"}, "events": {"connector": "sqlite", "filename": "/e.db",
             "maintenancedb": "/em.sql"}})",
         [](const server_config& c) {
             EXPECT_EQ(text_of(c.get_core(), "serverkey"), "/k");
             EXPECT_EQ(text_of(c.get_core(), "dump"), "/d");
             EXPECT_EQ(text_of(c.get_events(), "filename"), "/e.db");
             EXPECT_EQ(text_of(c.get_events(), "maintenancedb"), "/em.sql");
             // events and database are independent: a connector and filename given for one do not
             // reach the other.
             expect_same(c.get_database(), server_config::default_database(), "database");
         }},
    };
    return cases;
}

TEST_F(server_config_test, sections_from_files) {
    for (const auto& row : load_cases()) {
        SCOPED_TRACE(row.name);
        // A new object for each row, so no row can pass or fail because of what an earlier one
        // loaded.
        fresh_config config;
        ASSERT_NO_THROW(config.load(write(row.file)));
        row.check(config);
    }
}

// Loading twice on one object must give the same result as loading the second file alone. The
// second file has no core, so pool_thread goes from 9 back to 2, and no agentsocket, so that
// section is emptied and the agent is off again.
TEST_F(server_config_test, load_starts_over_from_the_defaults) {
    fresh_config config;
    config.load(write(R"({"core": {"pool_thread": 9}, "transport": {"agentsocket": {"active": true}}})"));
    EXPECT_EQ(int_of(config.get_core(), "pool_thread"), 9);
    EXPECT_TRUE(config.is_queue_agent());
    config.load(write(R"({"transport": {"managersocket": {}}})"));
    EXPECT_EQ(int_of(config.get_core(), "pool_thread"), 2);
    EXPECT_FALSE(config.is_queue_agent());
    EXPECT_TRUE(config.get_agent_socket().empty());
    // An empty managersocket object still counts as present and gets the full socket defaults,
    // whereas a missing one leaves the section empty.
    expect_same(config.get_manager_socket(), server_config::default_socket(), "manager socket");
}

TEST_F(server_config_test, load_reads_the_path_it_is_given) {
    fresh_config config;
    config.load(write(R"({"core": {"log": "/here.log"}})"));
    EXPECT_EQ(text_of(config.get_core(), "log"), "/here.log");
    // get_data must also reflect the file just loaded, here by containing the value written into
    // it.
    EXPECT_NE(config.get_data().find("/here.log"), std::string::npos);
}

TEST_F(server_config_test, non_text_connector_names_key_and_section) {
    struct row {
        const char* file;
        const char* text;
    };
    // The rows cover two wrong JSON kinds, each with its own wording, and a nested section, which
    // the message names by its full dotted path. Adjacent literals join into one text, so the
    // split in the last row adds nothing to it.
    for (const row& r : {row{R"({"database": {"connector": 5}})",
                             "Internal:The key \"connector\" of the configuration section \"database\" must be a text, not a number"},
                         row{R"({"events": {"connector": true}})",
                             "Internal:The key \"connector\" of the configuration section \"events\" must be a text, not true or false"},
                         row{R"({"transport": {"agentsocket": {"database": {"connector": 1}}}})",
                             "Internal:The key \"connector\" of the configuration section \"transport.agentsocket.database\" must be a "
                             "text, not a number"}}) {
        SCOPED_TRACE(r.file);
        fresh_config config;
        try {
            config.load(write(r.file));
            // Reached when load does not throw; without it such a row would pass silently, as the
            // checks sit in the catch block.
            ADD_FAILURE() << "loaded";
        } catch (const qx::qxls_exception& e) {
            EXPECT_EQ(e.code(), qx::exception_codes::invalid_argument);
            // Compares the whole message, prefix included, so any change of wording in load has to
            // be made here too.
            EXPECT_EQ(std::string(e.what()), r.text);
        }
    }
}

TEST_F(server_config_test, unreadable_files_fail_with_the_readers_error) {
    // An empty file, an unclosed object, a key without a value and an unclosed array. An empty
    // file is an error, unlike the empty object {}, which loads as defaults.
    for (const char* file : {"", "{", "{\"core\": }", "[1, 2"}) {
        SCOPED_TRACE(file);
        fresh_config config;
        EXPECT_THROW(config.load(write(file)), qx::qxls_exception);
    }
    fresh_config config;
    // The directory exists and the file does not, so this covers a failed open rather than failed
    // parsing.
    EXPECT_THROW(config.load((dir_ / "absent.conf").string()), qx::qxls_exception);
}

TEST(server_config_instance, one_object) {
    server_config* first = server_config::instance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(server_config::instance(), first);
}

TEST(server_config_version, short_and_long_forms) {
    EXPECT_EQ(server_config::get_version(false), "2.3.0");
    const std::string full = server_config::get_version(true);
    EXPECT_EQ(full, "2.3.0(608) 2026-09-28 17:40:18");
    // 5 for the version, 5 for the bracketed build number, 10 for the date, 8 for the time and 2
    // spaces make 30.
    EXPECT_EQ(full.size(), 30u);
}

// Older, equal, newer and unparsable versions must all give true, the empty text included.
TEST(server_config_version, every_database_version_is_accepted) {
    for (const char* text : {"", "0.0.0", "2.3.0", "9.9.9", "1.0", "junk"})
        EXPECT_TRUE(server_config::verify_db_version(qx::app_version(text))) << text;
}

// The rows fit a search for digit, separator, digit, separator, digit anywhere in the text, with
// one digit per part. In 12.3.4 the match cannot start at 1, because a digit follows where the
// separator should be, so it starts at 2 and gives 2, 3, 4. Without a match, as in 2.3, all three
// parts are 0.
TEST(app_version, parse_by_search) {
    struct row {
        const char* text;
        int major, minor, build;
    };
    for (const row& r : std::vector<row>{{"2.3.0", 2, 3, 0},
                                         {"v2.3.0-beta", 2, 3, 0},
                                         {"12.3.4", 2, 3, 4},
                                         {"2-3_9", 2, 3, 9},
                                         {"2.3", 0, 0, 0},
                                         {"", 0, 0, 0},
                                         {"abc", 0, 0, 0}}) {
        qx::app_version v(r.text);
        EXPECT_EQ(v.major_, r.major) << r.text;
        EXPECT_EQ(v.minor_, r.minor) << r.text;
        EXPECT_EQ(v.build_, r.build) << r.text;
    }
}

// The constants must spell the keys used in the file and the sections, and some differ from their
// own names: logfilename is log and dumpdirname is dump. A changed text would make lookups through
// the constant miss.
TEST(config_const, key_names) {
    EXPECT_STREQ(qx::config_const::dumpdirname, "dump");
    EXPECT_STREQ(qx::config_const::logfilename, "log");
    EXPECT_STREQ(qx::config_const::amqp_password, "password");
    EXPECT_STREQ(qx::config_const::amqp_user, "user");
    EXPECT_STREQ(qx::config_const::amqp_host, "host");
    EXPECT_STREQ(qx::config_const::maintenancedb, "maintenancedb");
    EXPECT_STREQ(qx::config_const::serverkey, "serverkey");
}

}  // namespace
