#include "libcommon/core/log/logger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "libcommon/os/qxlssyslog.h"
#include "libcommon/syslog_capture.h"

namespace {

using namespace qx::log;

// Keeps records instead of sending them.
struct capture_writer : writer<capture_writer> {
    inline static std::vector<std::pair<int, std::string>> records;
    void write_impl(const std::string& text, int Priority) { records.emplace_back(Priority, text); }
};
using test_logger = logger<capture_writer, json_formatter>;

const std::string action_id_key = "\xD0\x90\xD0\xA1\xD0\xA2IONID";

std::string expected_user() {
    passwd* pw = ::getpwuid(::getuid());
    return std::string(pw ? pw->pw_name : "(none)") + "[" + std::to_string(::getuid()) + "]";
}

std::string expected_dhost() {
    auto d = detail::process_dhost();
    return d ? d->value : "(none)";
}

std::string head(const char* level) {
    return "{\"USER\":\"" + expected_user() + "\",\"DHOST\":\"" + expected_dhost() + "\",\"PRI\":\"" + level + "\"";
}

class logger_test : public ::testing::Test {
protected:
    void SetUp() override {
        capture_writer::records.clear();
        test_logger::update_pattern(pattern{});
    }
};

TEST_F(logger_test, levels_names_and_priorities) {
    pattern p;
    p.set(attribute::priority);
    test_logger::update_pattern(p);
    const std::vector<std::pair<level, const char*>> table = {
        {level::emerg, "emergency"}, {level::alert, "alert"},     {level::critical, "critical"},
        {level::error, "error"},     {level::warning, "warning"}, {level::notice, "notice"},
        {level::info, "info"},       {level::debug, "debug"},
    };
    for (const auto& [lv, name] : table) test_logger::log(lv);
    ASSERT_EQ(capture_writer::records.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Every record goes under the user facility (8).
        EXPECT_EQ(capture_writer::records[i].first, static_cast<int>(table[i].first) | 8);
        EXPECT_EQ(capture_writer::records[i].second, std::string("{\"PRI\":\"") + table[i].second + "\"}");
    }
    EXPECT_EQ(stringify(static_cast<level>(8)), "unknown");
}

TEST_F(logger_test, head_order_is_fixed_whatever_the_set_order) {
    for (auto order : {std::vector{attribute::priority, attribute::dhost, attribute::user},
                       std::vector{attribute::user, attribute::priority, attribute::dhost},
                       std::vector{attribute::dhost, attribute::user, attribute::priority}}) {
        capture_writer::records.clear();
        pattern p;
        for (auto a : order) p.set(a);
        test_logger::update_pattern(p);
        test_logger::notice();
        ASSERT_EQ(capture_writer::records.size(), 1u);
        EXPECT_EQ(capture_writer::records[0].second, head("notice") + "}");
    }
}

TEST_F(logger_test, members_follow_the_head_in_streaming_order) {
    pattern p;
    p.set(attribute::priority, attribute::dhost, attribute::user);
    test_logger::update_pattern(p);
    test_logger::notice() << attribute_value<attribute::result>{true} << action_id{qxauth} << action{"login"}
                          << login{"ivanov"} << shost{"10.1.2.3"};
    test_logger::error() << attribute_value<attribute::result>{false} << action_id{static_cast<action_type>(42)}
                         << admin{true} << dhost{"h"} << user{"u"};
    test_logger::info() << admin{false} << action{"quote \" and \\ back"};
    ASSERT_EQ(capture_writer::records.size(), 3u);
    EXPECT_EQ(capture_writer::records[0].second,
              head("notice") + ",\"RESULT\":\"success\",\"" + action_id_key +
                  "\":\"qxauth\",\"ACTION\":\"login\",\"LOGIN\":\"ivanov\",\"SHOST\":\"10.1.2.3\"}");
    // A streamed member with a head member's name replaces its value in place (one JSON object, no
    // duplicate names).
    EXPECT_EQ(capture_writer::records[1].second,
              "{\"USER\":\"u\",\"DHOST\":\"h\",\"PRI\":\"error\",\"RESULT\":\"failure\",\"" + action_id_key +
                  "\":\"unknown\",\"ADMIN\":\"yes\"}");
    EXPECT_EQ(capture_writer::records[2].second,
              head("info") + ",\"ADMIN\":\"no\",\"ACTION\":\"quote \\\" and \\\\ back\"}");
    // The action-id key: three Cyrillic capitals, then ASCII; eleven bytes.
    EXPECT_EQ(action_id_key.size(), 11u);
    EXPECT_EQ(action_id::name(), action_id_key);
}

// JSON-GLib's generator leaves 0x1f raw, which no JSON reader takes.
TEST_F(logger_test, control_characters_are_escaped_in_the_record) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {std::string("a\x1f" "b"), "{\"ACTION\":\"a\\u001fb\"}"},
        {std::string("\x1f\x1f"), "{\"ACTION\":\"\\u001f\\u001f\"}"},
        {std::string("a\nb\x01\x7f"), "{\"ACTION\":\"a\\nb\\u0001\\u007f\"}"},
    };
    for (const auto& row : table) test_logger::info() << action{row.first};
    ASSERT_EQ(capture_writer::records.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(capture_writer::records[i].second, table[i].second);
}

TEST_F(logger_test, action_type_texts) {
    const char* names[] = {"qxauth", "qxres", "qxses", "qxmgr", "qxacl", "qxkey", "qxconf", "qxproc"};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(stringify(static_cast<action_type>(i)), names[i]);
    EXPECT_EQ(stringify(static_cast<action_type>(-1)), "unknown");
    EXPECT_EQ(stringify(static_cast<action_type>(8)), "unknown");
}

TEST_F(logger_test, empty_record_without_pattern) {
    test_logger::debug();
    ASSERT_EQ(capture_writer::records.size(), 1u);
    EXPECT_EQ(capture_writer::records[0], std::make_pair(7 | 8, std::string("{}")));
}

TEST_F(logger_test, context_members_come_after_the_head) {
    pattern p;
    p.set(attribute::priority);
    test_logger::update_pattern(p);
    context c;
    c.set(login{"ctx"});
    test_logger::push_context(c);
    test_logger::warning() << action{"a"};
    test_logger::pop_context();
    test_logger::warning();
    ASSERT_EQ(capture_writer::records.size(), 2u);
    EXPECT_EQ(capture_writer::records[0].second, "{\"PRI\":\"warning\",\"LOGIN\":\"ctx\",\"ACTION\":\"a\"}");
    EXPECT_EQ(capture_writer::records[1].second, "{\"PRI\":\"warning\"}");
}

TEST_F(logger_test, pattern_accepts_only_its_three_attributes) {
    pattern p;
    for (auto a : {attribute::action, attribute::action_id, attribute::admin, attribute::login, attribute::message,
                   attribute::result, attribute::shost}) {
        try {
            p.set(a);
            ADD_FAILURE() << static_cast<int>(a);
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Unsupported attribute");
        }
    }
    EXPECT_TRUE(p.empty());
    p.set(attribute::user);
    p.set(attribute::user);
    EXPECT_FALSE(p.get_cache(attribute::user));
    auto values = p.process(level::info);
    ASSERT_EQ(values.size(), 1u);
    ASSERT_TRUE(p.get_cache(attribute::user));
    EXPECT_EQ(std::get<user>(*p.get_cache(attribute::user)).value, expected_user());
}

// A fabricated interface list for the host-address choice.
struct fake_if {
    sockaddr_storage storage{};
    ifaddrs entry{};
};

std::vector<fake_if> make_list(const std::vector<std::pair<int, const char*>>& addrs) {
    std::vector<fake_if> list(addrs.size());
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        auto& f = list[i];
        f.entry.ifa_name = const_cast<char*>("if");
        if (addrs[i].first == AF_INET) {
            sockaddr_in in{};
            in.sin_family = AF_INET;
            ::inet_pton(AF_INET, addrs[i].second, &in.sin_addr);
            std::memcpy(&f.storage, &in, sizeof in);
            f.entry.ifa_addr = reinterpret_cast<sockaddr*>(&f.storage);
        } else if (addrs[i].first == AF_INET6) {
            sockaddr_in6 in6{};
            in6.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, addrs[i].second, &in6.sin6_addr);
            std::memcpy(&f.storage, &in6, sizeof in6);
            f.entry.ifa_addr = reinterpret_cast<sockaddr*>(&f.storage);
        }
    }
    for (std::size_t i = 0; i + 1 < list.size(); ++i) list[i].entry.ifa_next = &list[i + 1].entry;
    return list;
}

TEST(log_pattern, host_address_choice) {
    const struct {
        std::vector<std::pair<int, const char*>> addrs;
        const char* expected;
    } cases[] = {
        {{}, ""},
        {{{AF_INET, "127.0.0.1"}}, ""},
        {{{AF_INET, "127.0.0.1"}, {0, nullptr}, {AF_INET6, "fe80::1"}, {AF_INET, "127.0.0.2"}, {AF_INET, "10.0.0.5"}},
         "127.0.0.2"},
        {{{AF_INET6, "::1"}, {AF_INET, "192.168.1.20"}, {AF_INET, "10.0.0.5"}}, "192.168.1.20"},
    };
    for (const auto& c : cases) {
        auto list = make_list(c.addrs);
        EXPECT_EQ(detail::select_dhost(list.empty() ? nullptr : &list[0].entry), c.expected);
    }
}

TEST(log_syslog_front, console_prints_the_text_and_a_newline) {
    ::testing::internal::CaptureStdout();
    qx::syslog::write(qx::Console, "%s=%d", "value", 7);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "value=7\n");
}

// Matches one datagram of the C library's syslog: "<PRI>Mmm dd hh:mm:ss ident: message".
std::string message_of(const std::string& datagram, int pri) {
    std::smatch m;
    static const std::regex shape(R"(^<(\d+)>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d ([^:\[]+): (.*)$)");
    if (!std::regex_match(datagram, m, shape)) return "bad datagram: " + datagram;
    if (std::stoi(m[1]) != pri) return "priority " + m[1].str();
    if (m[2] != "qxcommon_tests") return "ident " + m[2].str();
    return m[3];
}

// The real writer: openlog/syslog into a /dev/log socket of our own.
TEST(log_syslog_writer, records_reach_dev_log_as_compact_json) {
    auto result = qx_test::capture_syslog(
        [] {
            pattern p;
            p.set(attribute::priority, attribute::dhost, attribute::user);
            sys_logger::update_pattern(p);
            qx::syslog::write(qx::Console, "not a record");
            qx::syslog::write(qx::JornalError, "%s", "disk \"full\"");
            qx::syslog::notice() << attribute_value<attribute::result>{true} << action_id{qxauth}
                                 << action{"auth"} << login{"admin"} << shost{"10.0.0.9"};
            qx::syslog::write(qx::JornalDebug, "d%d", 1);
            qx::syslog::write(qx::JornalInfo, "i");
            qx::syslog::write(qx::JornalNotice, "n");
            return true;
        },
        5);
    ASSERT_TRUE(result.ok) << result.error << " (this test needs root: it mounts a private /dev)";
    ASSERT_EQ(result.records.size(), 5u);
    EXPECT_EQ(message_of(result.records[0], 3 | 8), head("error") + ",\"ACTION\":\"disk \\\"full\\\"\"}");
    EXPECT_EQ(message_of(result.records[1], 5 | 8),
              head("notice") + ",\"RESULT\":\"success\",\"" + action_id_key +
                  "\":\"qxauth\",\"ACTION\":\"auth\",\"LOGIN\":\"admin\",\"SHOST\":\"10.0.0.9\"}");
    EXPECT_EQ(message_of(result.records[2], 7 | 8), head("debug") + ",\"ACTION\":\"d1\"}");
    EXPECT_EQ(message_of(result.records[3], 6 | 8), head("info") + ",\"ACTION\":\"i\"}");
    EXPECT_EQ(message_of(result.records[4], 5 | 8), head("notice") + ",\"ACTION\":\"n\"}");
}

}  // namespace
