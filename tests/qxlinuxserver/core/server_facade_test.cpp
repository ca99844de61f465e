#include "qxlinuxserver/core/server_facade.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/catch_qx.h"

namespace {

using namespace std::chrono_literals;

TEST(server_facade, instance_is_one_object_for_racing_first_callers) {
    constexpr int callers = 8;
    std::vector<qx::server_facade*> seen(callers, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) threads.emplace_back([&seen, i] { seen[i] = qx::server_facade::instance(); });
    for (auto& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(qx::server_facade::instance(), seen[0]);
}

TEST(server_facade, accessors_hand_out_the_same_members) {
    auto* facade = qx::server_facade::instance();
    auto pool = facade->get_pool();
    auto crypto = facade->get_crypto_pool();
    auto close = facade->get_close();
    ASSERT_TRUE(pool && crypto && close);
    EXPECT_EQ(pool, facade->get_pool());
    EXPECT_EQ(crypto, facade->get_crypto_pool());
    EXPECT_EQ(close, facade->get_close());
    // Each call is a new reference: the facade's own plus the ones held here.
    EXPECT_GE(pool.use_count(), 2);

    // Before shutdown: the close event is manual and not signalled, the pool has no workers and
    // refuses work that needs its epoll descriptor, the Diffie-Hellman pool is empty.
    EXPECT_TRUE(close->is_manual());
    EXPECT_FALSE(close->wait(10ms));
    EXPECT_EQ(qx::test::catch_qx([&] { pool->execute([] {}); }).code(), qx::exception_codes::undefined);
    EXPECT_EQ(crypto->size(), 0u);
}

}  // namespace
