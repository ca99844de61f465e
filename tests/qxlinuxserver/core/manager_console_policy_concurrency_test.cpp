// Console commands that mail agents, run against each other: whatever order they commit in, each
// agent's last mail holds the state stored last.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "libcommon/core/records/settings.h"
#include "libcommon/core/records/users.h"
#include "tests/qxlinuxserver/core/console_handler_fixture.h"

namespace {

using namespace qx_console_test;

// Fixture that reduces a station's outbox to its newest record. The tests compare that record with
// the database after both threads have ended, so they accept any commit order but no stale last
// mail.
class mail_order_concurrency : public handler_test {
protected:
    // The last record of a station's outbox, read as R.
    template <typename R>
    std::shared_ptr<R> last(const bytes& Station) {
        // Stays null if the station got no mail, so callers assert on it first. Each message
        // overwrites the previous record, which relies on take_mail() returning the oldest first.
        std::shared_ptr<R> out;
        for (const auto& m : take_mail(Station)) {
            auto message = qx::message_factory::deserialize<qx::agent::message>(bytes(m.body.begin(), m.body.end()));
            message->data.records >> out;
        }
        return out;
    }
};

TEST_P(mail_order_concurrency, concurrent_pushes_leave_every_agent_with_the_stored_policy) {
    std::vector<bytes> stations;
    for (int i = 0; i < 12; ++i) {
        stations.push_back(station_of("ws" + std::to_string(i)));
        add_station("ws" + std::to_string(i), 1, false, stations.back());
    }
    // Each push stores a distinct text, from a0 to a5 and b0 to b5, so an outdated last mail
    // cannot match the stored policy by chance.
    auto pusher = [&](const std::string& Name) {
        for (int round = 0; round < 6; ++round)
            EXPECT_EQ(send(R"({"action":306,"data":{"records":[{"policy":")" + Name + std::to_string(round) + R"("}]}})").error(), -1);
    };
    std::thread a(pusher, "a"), b(pusher, "b");
    a.join();
    b.join();
    // Read only after both joins, when no push can change the row. Either thread may have stored
    // last, so the expected value comes from the database.
    const std::string stored = db().select(qx::db_select::agents_config().single())->get<std::string>("policy");
    for (const bytes& s : stations) {
        auto policy = last<qx::agent::agents_config>(s);
        ASSERT_TRUE(policy);
        EXPECT_EQ(policy->policy.get(), stored);
    }
}

TEST_P(mail_order_concurrency, concurrent_status_changes_leave_the_agent_with_the_stored_state) {
    // Set before the threads start. This test never calls run_posted(), so the status mails must
    // be sent by tasks that run inline.
    run_inline_ = true;
    const long long aw = add_station("ws", 1, false, station_of("ws"));
    const long long user = add_user("alice", aw);
    // One thread only blocks and the other only unblocks, so the final state depends on which
    // commits last.
    auto changer = [&](bool Blocked) {
        for (int round = 0; round < 10; ++round)
            EXPECT_EQ(send(R"({"action":258,"data":{"ids":[)" + std::to_string(user) + R"(],"isBlocked":)" +
                           (Blocked ? "true" : "false") + "}}")
                          .error(),
                      -1);
    };
    std::thread a(changer, true), b(changer, false);
    a.join();
    b.join();
    const bool stored = db().select(qx::db_select::user(user))->get<bool>("isBlocked");
    auto record = last<qx::agent::user>(station_of("ws"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->blocked.get(), stored);
}

INSTANTIATE_TEST_SUITE_P(backends, mail_order_concurrency, ::testing::Values(sqlite_backend(), pq_backend()), backend_name);

}  // namespace
