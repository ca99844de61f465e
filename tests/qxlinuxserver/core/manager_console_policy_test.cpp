// Console actions 306 and 307 through the dispatch on SQLite and PostgreSQL: the stored policy
// and its mail to every workstation agent of record type 1.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/core/records/settings.h"
#include "tests/qxlinuxserver/core/console_handler_fixture.h"

namespace {

using namespace qx_console_test;

// Fixture that looks at both effects of storing a policy: policies() reads the rows in the
// database, and told() takes the mails from one station's outbox.
class policy_test : public handler_test {
protected:
    // Returns every row rather than the first, so a second stored policy would show up as an extra
    // element in the comparisons.
    std::vector<std::string> policies() {
        std::vector<std::string> out;
        for (const auto& r : db().select(qx::db_select::agents_configs().all())) out.push_back(r->get<std::string>("policy"));
        return out;
    }
    // The policies a station's outbox holds, oldest first.
    std::vector<std::string> told(const bytes& Station) {
        // The checks in this helper use EXPECT because gtest's ASSERT macros need a function
        // returning void. The test therefore goes on after a mail without records, and the
        // emptiness check below keeps records[0] valid.
        std::vector<std::string> out;
        for (const auto& m : take_mail(Station)) {
            auto message = qx::message_factory::deserialize<qx::agent::message>(bytes(m.body.begin(), m.body.end()));
            EXPECT_EQ(message->action.get(), 1295);
            std::vector<std::shared_ptr<qx::agent::agents_config>> records;
            message->data.records >> records;
            EXPECT_EQ(records.size(), 1u);
            if (!records.empty()) out.push_back(records[0]->policy.get());
        }
        return out;
    }
    // Takes the whole JSON list, brackets included, so that a test can also pass an empty one.
    static std::string store(const std::string& Records) { return R"({"action":306,"data":{"records":)" + Records + "}}"; }
};

// A reachable workstation is added first. Without it, an empty stations_ would prove nothing, as
// there would be nobody to mail.
TEST_P(policy_test, refused_policies_store_and_send_nothing) {
    add_station("ws", 1, false, station_of("ws"));
    // The last case is one character longer than max_policy, the shortest policy that breaks the
    // bound.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no records", R"({"action":306})"},
        {"an empty list", store("[]")},
        {"no policy", store(R"([{"id":4}])")},
        {"an empty policy", store(R"([{"policy":""}])")},
        {"a policy above the bound", store(R"([{"policy":")" + std::string(qx::manager_console::max_policy + 1, 'p') + R"("}])")},
    };
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(send(request).error(), 5);
        EXPECT_TRUE(policies().empty());
        EXPECT_TRUE(stations_.empty());
    }
    // Listing with nothing stored is a success with zero records, not an error.
    const answer none = send(R"({"action":307})");
    EXPECT_EQ(none.error(), -1);
    EXPECT_EQ(none.count(), 0u);
}

TEST_P(policy_test, stored_once_then_updated_and_listed) {
    // Only the first record of a request counts. The next request names id 77, yet it updates the
    // single existing row instead of failing or adding another.
    EXPECT_EQ(send(store(R"([{"policy":"first"},{"policy":"ignored"}])")).error(), -1);
    EXPECT_EQ(policies(), (std::vector<std::string>{"first"}));
    EXPECT_EQ(send(store(R"([{"id":77,"policy":"second"}])")).error(), -1);
    EXPECT_EQ(policies(), (std::vector<std::string>{"second"}));
    const answer all = send(R"({"action":307})");
    ASSERT_EQ(all.error(), -1) << all.text;
    const auto records = all.records<qx::manager::agents_config>();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->policy.get(), "second");
    EXPECT_TRUE(records[0]->id.get_dirty());
    // Unlike event and notification records, a listed policy carries no type field.
    EXPECT_EQ(all.text.find("\"type\""), std::string::npos);
}

// The loop runs 250 times and number 50 gets no key container, which leaves 249 workstations to be
// told. ws51 to ws249 are added after the keyless one, so they are reached only if its failure
// does not end the push.
TEST_P(policy_test, every_workstation_agent_is_told_once_past_a_keyless_one) {
    std::vector<bytes> told_ones;
    long long keyless = 0;
    for (int i = 0; i < 250; ++i) {
        if (i == 50) {
            keyless = add_keyless_station("keyless", 1);
            continue;
        }
        const bytes s = station_of("ws" + std::to_string(i));
        add_station("ws" + std::to_string(i), 1, false, s);
        told_ones.push_back(s);
        // These two stand among the workstations but must get no mail: the first is a file-system
        // agent, and the second has record type 3 instead of 1.
        if (i == 120) add_station("fs", 1, true, station_of("fs"));
        if (i == 130) add_station("!Agents", 3, false, station_of("system"));
    }
    const answer a = send(store(R"([{"policy":"p1"}])"));
    // The keyless workstation is reported; everyone else got the policy.
    EXPECT_EQ(a.error(), 8) << a.text;
    // The error's from field must contain the id of the keyless workstation, so an administrator
    // can see which one was missed.
    EXPECT_NE(a.reply->error.from.get().find(std::to_string(keyless)), std::string::npos) << a.text;
    EXPECT_EQ(policies(), (std::vector<std::string>{"p1"}));
    // One entry per told workstation, 249 in all. A repeated mail or one to any other station
    // would change the size.
    EXPECT_EQ(stations_.size(), told_ones.size());
    for (const bytes& s : told_ones) EXPECT_EQ(told(s), (std::vector<std::string>{"p1"}));
    EXPECT_TRUE(told(station_of("fs")).empty());
    EXPECT_TRUE(told(station_of("system")).empty());
}

// Mail must wait for the commit, or the agent would hold a policy the database never kept. After
// commits are allowed again, the outbox holds "kept" alone, so nothing of the refused push was
// left behind.
TEST_P(policy_test, a_refused_commit_stores_and_sends_nothing) {
    add_station("ws", 1, false, station_of("ws"));
    refuse_commits("aws_config", "INSERT");
    EXPECT_EQ(send(store(R"([{"policy":"refused"}])")).error(), 13);
    EXPECT_TRUE(policies().empty());
    EXPECT_TRUE(stations_.empty());
    allow_commits();
    EXPECT_EQ(send(store(R"([{"policy":"kept"}])")).error(), -1);
    EXPECT_EQ(told(station_of("ws")), (std::vector<std::string>{"kept"}));
}

// A mail the outbox refuses is not a workstation without a key container: the push ends with the
// outbox's own error, and the policy stays stored.
TEST_P(policy_test, a_mail_the_outbox_refuses_ends_the_push_with_its_error) {
    add_station("ws", 1, false, station_of("ws"));
    // The outbox is in a different database from the policy, so the trigger needs a connection of
    // its own. Mail inserts then fail while the policy's commit still succeeds.
    auto outbox = qx::entities_creator::create(GetParam().connector,
                                               sqlite() ? stores_->dir.file("messages.sqlite") : stores_->pg[1]->uri());
    if (sqlite())
        outbox->execute("CREATE TRIGGER refuse_mail BEFORE INSERT ON messages_mail BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    else
        outbox->execute("CREATE FUNCTION refuse_mail_fn() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ "
                        "LANGUAGE plpgsql; CREATE TRIGGER refuse_mail BEFORE INSERT ON messages_mail FOR EACH ROW "
                        "EXECUTE FUNCTION refuse_mail_fn();");
    const answer a = send(store(R"([{"policy":"p"}])"));
    // Code 13 with the trigger's text, in contrast to the 8 that reports a keyless workstation.
    EXPECT_EQ(a.error(), 13) << a.text;
    EXPECT_NE(a.text.find("refused"), std::string::npos) << a.text;
    EXPECT_EQ(policies(), (std::vector<std::string>{"p"}));
}

// With only a file-system agent present, the policy is still stored and the reply is a success,
// but no station is mailed.
TEST_P(policy_test, no_workstation_stores_and_sends_nothing) {
    add_station("fs", 1, true, station_of("fs"));
    EXPECT_EQ(send(store(R"([{"policy":"alone"}])")).error(), -1);
    EXPECT_EQ(policies(), (std::vector<std::string>{"alone"}));
    EXPECT_TRUE(stations_.empty());
}

INSTANTIATE_TEST_SUITE_P(backends, policy_test, ::testing::Values(sqlite_backend(), pq_backend()), backend_name);

}  // namespace
