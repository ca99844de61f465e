// The audit records of the console's changes, read on /dev/log: built from the stored rows, never
// from the request, and naming the administrator who asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/ext/socket_security.h"
#include "tests/libcommon/syslog_capture.h"
#include "tests/qxlinuxserver/core/console_handler_fixture.h"

namespace {

using namespace qx_console_test;

TEST(console_change_audit, changes_are_recorded_with_the_administrator) {
    std::string login;
    auto result = qx_test::capture_syslog(
        [&] {
            console_env env;
            env.start(sqlite_backend());
            const long long aw = env.add_station("ws1", 1, false, console_env::station_of("ws1"));
            const long long user = env.add_user("alice", aw);
            const long long admin = env.db().select(qx::db_select::admins())[0]->get<long long>("id");
            bool ok = true;
            // Refused at COMMIT: error replies and no change record.
            env.refuse_commits("users", "UPDATE OF UserLiveStatus");
            env.refuse_commits("admins", "UPDATE OF AdminMainSecret");
            env.refuse_commits("aws_config", "INSERT");
            ok &= env.send(R"({"action":258,"data":{"ids":[)" + std::to_string(user) + R"(],"liveStatus":1}})").error() == 13;
            ok &= env.send(R"({"action":259,"data":{"records":[{"id":)" + std::to_string(admin) + R"(,"mainSecret":"AQID"}]}})")
                      .error() == 13;
            ok &= env.send(R"({"action":306,"data":{"records":[{"policy":"refused"}]}})").error() == 13;
            env.allow_commits();
            // The display values a console sends in "log" never reach the record.
            ok &= env.send(R"({"action":258,"data":{"ids":[)" + std::to_string(user) +
                           R"(],"liveStatus":2},"log":{")" + std::to_string(user) + R"(":{"userName":"mallory"}}})")
                      .error() == -1;
            ok &= env.send(R"({"action":259,"data":{"records":[{"id":)" + std::to_string(admin) + R"(,"mainSecret":"AQID"}]}})")
                      .error() == -1;
            ok &= env.send(R"({"action":306,"data":{"records":[{"policy":"p"}]}})").error() == -1;
            env.run_posted();
            return ok;
        },
        6);
    ASSERT_TRUE(result.ok) << result.error;
    int status = 0, secret = 0, policy = 0, refused = 0;
    for (const std::string& r : result.records) {
        SCOPED_TRACE(r);
        EXPECT_EQ(r.find("mallory"), std::string::npos);
        EXPECT_EQ(r.find("AQID"), std::string::npos);
        const bool named = r.find("\"LOGIN\":\"") != std::string::npos && r.find("\"LOGIN\":\"\"") == std::string::npos &&
                           r.find("\"SHOST\":\"127.0.0.1:5000\"") != std::string::npos &&
                           r.find("\"RESULT\":\"success\"") != std::string::npos;
        if (r.find("not committed") != std::string::npos) {
            ++refused;
            EXPECT_EQ(r.find("\"RESULT\":\"success\""), std::string::npos);
        } else if (r.find("User status changed") != std::string::npos) {
            ++status;
            EXPECT_TRUE(named);
            EXPECT_NE(r.find("alice"), std::string::npos);
            EXPECT_NE(r.find("liveStatus 2"), std::string::npos);
            EXPECT_NE(r.find("qxmgr"), std::string::npos);
        } else if (r.find("main secret stored") != std::string::npos) {
            ++secret;
            EXPECT_TRUE(named);
            EXPECT_NE(r.find("qxkey"), std::string::npos);
        } else if (r.find("policy changed") != std::string::npos) {
            ++policy;
            EXPECT_TRUE(named);
            EXPECT_NE(r.find("qxconf"), std::string::npos);
        }
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(secret, 1);
    EXPECT_EQ(policy, 1);
    EXPECT_EQ(refused, 3);
}

// The stored row is read for its record inside the transaction: a store failing right after the
// commit (here: the table gone) neither turns the stored change into an error nor loses its record.
TEST(console_change_audit, a_store_failing_after_the_commit_loses_no_record) {
    auto result = qx_test::capture_syslog(
        [&] {
            console_env env;
            env.start(sqlite_backend());
            const long long admin = env.db().select(qx::db_select::admins())[0]->get<long long>("id");
            bool ok = true;
            const auto after_commit_without = [&](const std::string& Table, const std::string& Command) {
                env.entities_hook().after_commit = [&] { env.db().execute("ALTER TABLE " + Table + " RENAME TO gone;"); };
                const long code = env.send(Command).error();
                env.entities_hook().after_commit = nullptr;
                env.db().execute("ALTER TABLE gone RENAME TO " + Table + ";");
                return code == -1;
            };
            ok &= after_commit_without(
                "admins", R"({"action":259,"data":{"records":[{"id":)" + std::to_string(admin) + R"(,"mainSecret":"AQID"}]}})");
            ok &= after_commit_without("aws_config", R"({"action":306,"data":{"records":[{"policy":"p"}]}})");
            env.run_posted();
            return ok;
        },
        2);
    ASSERT_TRUE(result.ok) << result.error;
    int secret = 0, policy = 0;
    for (const std::string& r : result.records) {
        if (r.find("main secret stored") != std::string::npos) ++secret;
        if (r.find("policy changed") != std::string::npos) ++policy;
    }
    EXPECT_EQ(secret, 1);
    EXPECT_EQ(policy, 1);
}

// Two consoles change one user's status at once: the second commits right after the first, before
// the first writes its record. Each record holds the value its own command stored.
TEST(console_change_audit, each_of_two_concurrent_status_changes_records_its_own_value) {
    struct inline_env : console_env {
        inline_env() { run_inline_ = true; }
    };
    auto result = qx_test::capture_syslog(
        [&] {
            inline_env env;
            env.start(sqlite_backend());
            const long long aw = env.add_station("ws1", 1, false, console_env::station_of("ws1"));
            const long long user = env.add_user("alice", aw);
            const auto change = [&](int Status) {
                return env.send(R"({"action":258,"data":{"ids":[)" + std::to_string(user) + R"(],"liveStatus":)" +
                                std::to_string(Status) + "}}")
                           .error() == -1;
            };
            bool second = false;
            env.entities_hook().after_commit = [&] {
                std::thread other([&] { second = change(2); });
                other.join();
            };
            const bool first = change(1);
            return first && second;
        },
        2);
    ASSERT_TRUE(result.ok) << result.error;
    std::vector<std::string> values;
    for (const std::string& r : result.records) {
        if (r.find("User status changed") == std::string::npos) continue;
        values.push_back(r.find("liveStatus 1,") != std::string::npos ? "1" : r.find("liveStatus 2,") != std::string::npos ? "2" : "?");
    }
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<std::string>{"1", "2"}));
}

// The status task posted by 258 runs after the reply, off the command's thread: a user whose
// workstation cannot be mailed is reported in an error record that still names the administrator,
// with the failure's own reason when it is not a missing workstation.
TEST(console_change_audit, a_failed_status_mail_names_the_administrator_and_its_reason) {
    struct status_case {
        const char* name;
        bool keyed;             // the workstation has a key container
        std::string breaks;     // run before the task: the store fails
        std::string reason;     // in the error record
        std::string not_there;  // never in it
    };
    const std::vector<status_case> cases = {
        {"a workstation without a key container", false, "", "not found", "mail not stored"},
        {"a store failure", true, "ALTER TABLE users RENAME TO users_gone;", "no such table", "not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = qx_test::capture_syslog(
            [&] {
                console_env env;
                env.start(sqlite_backend());
                const long long aw = c.keyed ? env.add_station("ws1", 1, false, console_env::station_of("ws1"))
                                             : env.add_keyless_station("ws-nokey", 1);
                const long long user = env.add_user("bob", aw);
                const bool ok =
                    env.send(R"({"action":258,"data":{"ids":[)" + std::to_string(user) + R"(],"liveStatus":2}})").error() ==
                    -1;
                if (!c.breaks.empty()) env.db().execute(c.breaks);
                env.run_posted();
                return ok;
            },
            2);
        ASSERT_TRUE(result.ok) << result.error;
        int failures = 0;
        for (const std::string& r : result.records) {
            SCOPED_TRACE(r);
            if (r.find(c.reason) == std::string::npos) continue;
            ++failures;
            EXPECT_EQ(r.find(c.not_there), std::string::npos);
            EXPECT_NE(r.find("\"LOGIN\":\""), std::string::npos);
            EXPECT_EQ(r.find("\"LOGIN\":\"\""), std::string::npos);
            EXPECT_NE(r.find("\"SHOST\":\"127.0.0.1:5000\""), std::string::npos);
        }
        EXPECT_EQ(failures, 1);
    }
}

}  // namespace
