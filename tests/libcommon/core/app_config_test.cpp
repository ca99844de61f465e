#include "libcommon/core/app_config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "libcommon/core/qxls_exception.h"

namespace {

using qx::app_config;
using qx::app_config_unit;

class app_config_test : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("qx_app_config_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& text, const std::string& name = "qxlsd.conf") {
        auto path = dir_ / name;
        std::ofstream(path) << text;
        return path.string();
    }

    std::filesystem::path dir_;
};

const char* const sample = R"({
  "core": {"port": "10", "threads": 10.5, "debug": true, "name": "srv", "big": 4294967301,
           "nested": {"x": 1}, "after": 7, "unknown": 1, "nul": null},
  "transport": {"agentsocket": {"port": 5000, "database": {"type": "sqlite"}}, "managersocket": 3}
})";

app_config_unit core_defaults() {
    return {{"port", 10}, {"threads", 10}, {"debug", false}, {"name", std::string("x")}, {"big", 1},
            {"nested", std::string("keep")}, {"after", 0}, {"missing", 42}, {"nul", 3}};
}

TEST_F(app_config_test, overlay_kinds_follow_the_file) {
    app_config config;
    config.load(write(sample));
    auto section = config.get_path("$.core");
    ASSERT_TRUE(section);
    auto unit = core_defaults();
    EXPECT_TRUE(section.get_values_member(unit));

    EXPECT_EQ(std::any_cast<std::string>(unit["port"]), "10");  // a string over an int default
    EXPECT_EQ(std::any_cast<int>(unit["threads"]), 10);         // a float is ignored
    EXPECT_EQ(std::any_cast<bool>(unit["debug"]), true);
    EXPECT_EQ(std::any_cast<std::string>(unit["name"]), "srv");
    EXPECT_EQ(std::any_cast<int>(unit["big"]), 5);  // low 32 bits of 2^32 + 5
    EXPECT_EQ(std::any_cast<std::string>(unit["nested"]), "keep");
    EXPECT_EQ(std::any_cast<int>(unit["after"]), 7);  // read after the object member
    EXPECT_EQ(std::any_cast<int>(unit["missing"]), 42);
    EXPECT_EQ(std::any_cast<int>(unit["nul"]), 3);
    EXPECT_EQ(unit.count("unknown"), 0u);  // keys the unit lacks are not added
    EXPECT_EQ(unit.size(), core_defaults().size());
}

TEST_F(app_config_test, sections_and_sub_sections) {
    app_config config;
    config.load(write(sample));

    auto transport = config.get_path("$.transport");
    app_config_unit agent = {{"port", 1}, {"host", std::string("0.0.0.0")}};
    EXPECT_TRUE(transport.get_values_member("agentsocket", agent));
    EXPECT_EQ(std::any_cast<int>(agent["port"]), 5000);
    EXPECT_EQ(std::any_cast<std::string>(agent["host"]), "0.0.0.0");

    app_config_unit other = {{"port", 1}};
    EXPECT_FALSE(transport.get_values_member("absent", other));
    EXPECT_EQ(std::any_cast<int>(other["port"]), 1);
    // A named member that is no object changes nothing but still counts.
    EXPECT_TRUE(transport.get_values_member("managersocket", other));
    EXPECT_EQ(std::any_cast<int>(other["port"]), 1);

    auto db = config.get_path("$.transport.agentsocket.database");
    app_config_unit dbunit = {{"type", std::string("pgsql")}};
    EXPECT_TRUE(db.get_values_member(dbunit));
    EXPECT_EQ(std::any_cast<std::string>(dbunit["type"]), "sqlite");

    auto none = config.get_path("$.events");
    ASSERT_TRUE(none);  // an empty match array, not a failed query
    app_config_unit events = {{"type", std::string("sqlite")}};
    EXPECT_FALSE(none.get_values_member(events));
    EXPECT_FALSE(none.get_values_member("x", events));
    EXPECT_EQ(std::any_cast<std::string>(events["type"]), "sqlite");

    auto core = config.get_path("$.core");
    EXPECT_EQ(std::any_cast<int>(core["after"].get_value()), 7);
    EXPECT_EQ(std::any_cast<std::string>(core["port"].get_value()), "10");
    EXPECT_FALSE(core["threads"].get_value().has_value());
    app_config::app_config_type value;
    EXPECT_TRUE(core.get_member("debug", value));
    EXPECT_FALSE(core.get_member("nope", value));

    EXPECT_NE(config.get_data().find("\"agentsocket\""), std::string::npos);
}

TEST_F(app_config_test, rejected_expression_keeps_error_and_throws_on_use) {
    app_config config;
    config.load(write(sample));
    auto bad = config.get_path("$.");
    EXPECT_FALSE(bad);
    ASSERT_NE(config.get_lasterror(), nullptr);
    app_config_unit unit = {{"a", 1}};
    struct row {
        std::function<void()> call;
        std::string what;
    };
    const row rows[] = {
        {[&] { bad.get_values_member(unit); }, "Internal:Undefined (app_config.cpp:179)"},
        {[&] { bad.get_values_member("a", unit); }, "Internal:Undefined (app_config.cpp:121)"},
        {[&] {
             app_config::app_config_type v;
             bad.get_member("a", v);
         },
         "Internal:Undefined (app_config.cpp:243)"},
        {[&] { bad["a"].get_value(); }, "Internal:Undefined (app_config.cpp:90)"},
    };
    for (const auto& r : rows) {
        try {
            r.call();
            ADD_FAILURE() << r.what;
        } catch (const qx::qxls_exception& e) {
            EXPECT_EQ(e.code(), 1);
            EXPECT_EQ(std::string(e.what()), r.what);
        }
    }
    EXPECT_EQ(std::any_cast<int>(unit["a"]), 1);
}

TEST_F(app_config_test, load_failures) {
    const auto missing = (dir_ / "absent.conf").string();
    // What is not a regular file is refused at once: no wait on a FIFO, no endless read.
    const auto fifo = (dir_ / "fifo.conf").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto zero = (dir_ / "zero.conf").string();
    std::filesystem::create_symlink("/dev/zero", zero);
    std::filesystem::create_directory(dir_ / "folder.conf");
    const std::string big = write("{\"a\": \"" + std::string(app_config::max_file_size, 'x') + "\"}", "big.conf");
    struct row {
        std::string path;
        std::string contains;
    };
    const row rows[] = {
        {missing, "absent.conf: No such file or directory"},
        {fifo, "fifo.conf: not a regular file"},
        {zero, "zero.conf: not a regular file"},
        {(dir_ / "folder.conf").string(), "folder.conf: not a regular file"},
        {big, "big.conf: larger than 1048576 bytes"},
        {write("{", "brace.conf"), "brace.conf:1:1: Parse error"},
        {write("", "empty.conf"), "empty document"},
        {write(std::string(1000, '[') + std::string(1000, ']'), "deep.conf"), "too deep"},
        {write("/* \" */ " + std::string(1000, '[') + std::string(1000, ']'), "comment.conf"), "too deep"},
        {write("{\"a\": \"\\uD800\", \"b\": 1}", "escape.conf"), "escape.conf: JSON string with a malformed"},
        // An octal escape ends the nesting check: what nests after it was never counted.
        {write("{\"a\": \"\\1\", \"b\": " + std::string(1000, '[') + std::string(1000, ']') + "}", "octal.conf"),
         "octal.conf: JSON string with an octal"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.contains);
        app_config config;
        try {
            config.load(r.path);
            ADD_FAILURE() << "loaded";
        } catch (const qx::qxls_exception& e) {
            EXPECT_EQ(e.code(), 1);
            EXPECT_NE(std::string(e.what()).find(r.contains), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("(app_config.cpp:42)"), std::string::npos) << e.what();
        }
    }
}

}  // namespace

namespace {

TEST(config_value, names_the_key_and_the_section) {
    const app_config_unit unit{{"port", std::string("7000")}, {"active", true}, {"name", std::string("x")}, {"count", 3}};
    EXPECT_EQ(qx::config_value<int>(unit, "s", "count"), 3);
    EXPECT_TRUE(qx::config_value<bool>(unit, "s", "active"));
    EXPECT_EQ(qx::config_value<std::string>(unit, "s", "name"), "x");
    struct row {
        std::function<void()> call;
        int code;
        std::string text;
    };
    const std::vector<row> rows = {
        {[&] { qx::config_value<int>(unit, "transport.agentsocket", "port"); }, 5,
         "Internal:The key \"port\" of the configuration section \"transport.agentsocket\" must be a number, not a text"},
        {[&] { qx::config_value<std::string>(unit, "database", "count"); }, 5,
         "Internal:The key \"count\" of the configuration section \"database\" must be a text, not a number"},
        {[&] { qx::config_value<bool>(unit, "core", "name"); }, 5,
         "Internal:The key \"name\" of the configuration section \"core\" must be true or false, not a text"},
        {[&] { qx::config_value<int>(unit, "events", "absent"); }, 18,
         "Internal:The key \"absent\" is missing from the configuration section \"events\""},
    };
    for (const auto& r : rows) {
        try {
            r.call();
            ADD_FAILURE() << r.text;
        } catch (const qx::qxls_exception& e) {
            EXPECT_EQ(e.code(), r.code);
            EXPECT_EQ(std::string(e.what()), r.text);
        }
    }
}

}  // namespace
