// The console actions end to end over the console port on 127.0.0.1: an administrator's console
// lists workstations and users, blocks a user, and the user's workstation finds the change in its
// outbox; several consoles page at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/core/records/stations.h"
#include "libcommon/core/records/users.h"
#include "tests/client/session.h"
#include "tests/qxlinuxserver/core/console_handler_fixture.h"

namespace {

using namespace qx_console_test;

// Copies the reply's text into bytes, the form the factory reads, so every console command below
// can be checked on typed fields.
qx::manager::response_ptr reply_of(const std::string& Text) {
    return qx::message_factory::deserialize<qx::manager::response>(bytes(Text.begin(), Text.end()));
}

TEST(console_actions_concurrency, an_administrator_works_over_the_console_port) {
    qx_channel::dh_pool dh;
    console_env env;
    env.crypto_pool = [&dh] { return dh.pool; };
    env.start(sqlite_backend());
    env.run_inline_ = true;
    std::vector<long long> aws;
    // Ids are collected in the order the rows are made, so aws is also the list each console must
    // read back. The user added next sits on aws[7], which is the station named ws7.
    for (int i = 0; i < 30; ++i) aws.push_back(env.add_station("ws" + std::to_string(i), 1, false, console_env::station_of("ws" + std::to_string(i))));
    const long long user = env.add_user("alice", aws[7]);
    auto unit = qx_channel::socket_unit();
    unit["active"] = true;
    env.console_->run(console_pass, unit);
    const auto port = static_cast<std::uint16_t>(env.console_->local_port());
    ASSERT_NE(port, 0);

    // Three consoles page through the workstations at once; each sees every one exactly once.
    std::atomic<int> complete{0};
    std::vector<std::thread> consoles;
    for (int t = 0; t < 3; ++t)
        consoles.emplace_back([&] {
            qx::test_client::session c;
            c.connect("127.0.0.1", port, env.admin_station_, qx_channel::server_container().kparam);
            std::vector<long long> seen;
            // Offsets run 0, 7, 14, 21, 28, 35. With 30 rows the page at 28 holds two and the page
            // at 35 none, so a short and an empty page are both covered.
            for (int offset = 0; offset < 40; offset += 7) {
                auto r = reply_of(c.command(R"({"action":16,"data":{"offset":)" + std::to_string(offset) + R"(,"limit":7}})"));
                std::vector<std::shared_ptr<qx::manager::aw>> page;
                r->data.records >> page;
                for (const auto& w : page) seen.push_back(w->id.get());
            }
            // Comparing whole vectors catches a missing row, a repeated row and a wrong order at
            // once. The counter is atomic because three threads raise it.
            if (seen == aws) ++complete;
        });
    for (auto& t : consoles) t.join();
    EXPECT_EQ(complete.load(), 3);

    qx::test_client::session c;
    c.connect("127.0.0.1", port, env.admin_station_, qx_channel::server_container().kparam);
    auto users = reply_of(c.command(R"({"action":256})"));
    ASSERT_EQ(users->data.totalCount.get(), 1);
    // The block must answer status code 0 and give back actionId "b", which ties the reply to this
    // request.
    auto blocked = reply_of(c.command(R"({"action":258,"actionId":"b","data":{"ids":[)" + std::to_string(user) + R"(],"isBlocked":true}})"));
    EXPECT_EQ(blocked->status.code.get(), 0);
    EXPECT_EQ(blocked->data.actionId.get(), "b");
    // The mail is looked for under ws7's station id because alice was placed on aws[7]. One block
    // leaves exactly one message, and its single record carries the new blocked flag.
    const auto mails = env.take_mail(console_env::station_of("ws7"));
    ASSERT_EQ(mails.size(), 1u);
    auto message = qx::message_factory::deserialize<qx::agent::message>(bytes(mails[0].body.begin(), mails[0].body.end()));
    std::shared_ptr<qx::agent::user> record;
    message->data.records >> record;
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->blocked.get());
    EXPECT_EQ(record->userName.get(), "alice");
    env.console_->close();
}

}  // namespace
