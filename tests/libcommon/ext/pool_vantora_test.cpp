#include "libcommon/ext/pool_vantora.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/crypto_test_util.h"

namespace {

using namespace std::chrono_literals;
using qx::bytes;

constexpr const char* password = "pool password";

const bytes& server_kkp() {
    static const bytes kkp = qx_test::make_kkp(password);
    return kkp;
}

qx::thread_pool_ptr started_pool() {
    auto pool = std::make_shared<qx::thread_pool>();
    pool->start(2);
    return pool;
}

struct fixture {
    qx::thread_pool_ptr threads = started_pool();
    qx::pool_vantora pool;

    explicit fixture(std::size_t count) {
        pool.init(threads, server_kkp(), qx::secure_string(password), count);
        EXPECT_TRUE(pool.wait_refill(10s));
    }
    ~fixture() {
        pool.close();
        threads->close();
    }
};

TEST(PoolVantora, FirstFillHoldsOneMoreThanTheTarget) {
    for (std::size_t count : {0u, 1u, 2u, 5u}) {
        fixture f(count);
        EXPECT_EQ(f.pool.size(), count + 1) << count;
        EXPECT_EQ(f.pool.refill_count(), 1u) << count;
    }
}

// Takes instances one by one and notes after which takes a refill was queued; each queued
// refill is waited for, so it always finds the previous one ended.
TEST(PoolVantora, RefillThresholds) {
    const struct {
        std::size_t count;
        std::size_t takes;
        std::vector<std::size_t> refill_after;  // 1-based take numbers
    } cases[] = {
        {0, 4, {}},
        {1, 5, {}},
        {2, 7, {3, 6}},
        {10, 9, {7}},
    };
    for (const auto& c : cases) {
        fixture f(c.count);
        std::vector<std::size_t> refills;
        for (std::size_t take = 1; take <= c.takes; ++take) {
            const std::size_t before = f.pool.size();
            const std::size_t queued = f.pool.refill_count();
            auto dh = f.pool.get_diffyhellman();
            ASSERT_TRUE(dh) << c.count;
            if (f.pool.refill_count() != queued) {
                refills.push_back(take);
                ASSERT_TRUE(f.pool.wait_refill(10s));
                EXPECT_EQ(f.pool.size(), c.count + 1) << c.count << " take " << take;
            } else {
                EXPECT_EQ(f.pool.size(), before == 0 ? 0 : before - 1) << c.count << " take " << take;
            }
        }
        EXPECT_EQ(refills, c.refill_after) << c.count;
    }
}

TEST(PoolVantora, TargetTenRefillsWhenFourRemain) {
    fixture f(10);
    std::vector<qx::pool_vantora::algorithm_ptr> taken;
    while (f.pool.size() > 5) taken.push_back(f.pool.get_diffyhellman());
    EXPECT_EQ(f.pool.size(), 5u);
    EXPECT_EQ(f.pool.refill_count(), 1u);
    taken.push_back(f.pool.get_diffyhellman());
    EXPECT_EQ(f.pool.refill_count(), 2u);
    ASSERT_TRUE(f.pool.wait_refill(10s));
    EXPECT_EQ(f.pool.size(), 11u);
}

TEST(PoolVantora, InstancesHoldTheServerContainer) {
    fixture f(2);
    qx::basecrypt_ptr context = qx::crypto::build_context();
    DiffieHellman own(qx::crypto::get_lib()->libHandle, context->get_cryptoContext(), DiffieHellmanAlgDef::Vantora, true);
    own.init();
    std::int32_t error = -1;
    own.DiffieHellman_importByPass(own.diffHellInst, server_kkp().data(), static_cast<std::uint32_t>(server_kkp().size()), password,
                                   &error);
    ASSERT_EQ(error, 0);
    const bytes expected = qx_test::key_parameter(own);
    std::vector<qx::pool_vantora::algorithm_ptr> taken;
    for (int i = 0; i < 5; ++i) {
        taken.push_back(f.pool.get_diffyhellman());
        EXPECT_NE(taken.back()->diffHellInst, nullptr);
        EXPECT_EQ(qx_test::key_parameter(*taken.back()), expected);
    }
    EXPECT_NE(taken[0], taken[1]);
}

TEST(PoolVantora, TakeDuringARefillQueuesNoSecond) {
    fixture f(2);
    auto a = f.pool.get_diffyhellman();
    auto b = f.pool.get_diffyhellman();
    {
        // The refill waits for the plug-in lock held here.
        auto lock = qx::crypto::lock_operations();
        auto c = f.pool.get_diffyhellman();
        EXPECT_EQ(f.pool.refill_count(), 2u);
        for (int i = 0; i < 3; ++i) {
            auto own = f.pool.get_diffyhellman();  // built here, on the same lock
            EXPECT_TRUE(own);
        }
        EXPECT_EQ(f.pool.refill_count(), 2u);
        EXPECT_FALSE(f.pool.wait_refill(50ms));
    }
    ASSERT_TRUE(f.pool.wait_refill(10s));
    EXPECT_EQ(f.pool.size(), 3u);
    EXPECT_EQ(f.pool.refill_count(), 2u);
}

TEST(PoolVantora, CloseWaitsForTheRunningRefill) {
    auto threads = started_pool();
    qx::pool_vantora pool;
    std::future<void> closed;
    {
        auto lock = qx::crypto::lock_operations();
        pool.init(threads, server_kkp(), qx::secure_string(password), 2);
        closed = std::async(std::launch::async, [&] { pool.close(); });
        EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout);
    }
    EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(pool.wait_refill(0ms + 1ms));
    EXPECT_EQ(pool.size(), 0u);
    // Taking after close still builds an instance but queues nothing.
    EXPECT_TRUE(pool.get_diffyhellman());
    EXPECT_EQ(pool.refill_count(), 1u);
    threads->close();
}

TEST(PoolVantora, StoppedThreadPoolIsCodeOne) {
    qx::pool_vantora idle;
    auto never_started = std::make_shared<qx::thread_pool>();
    try {
        idle.init(never_started, server_kkp(), qx::secure_string(password), 2);
        FAIL() << "no exception";
    } catch (const qx::qxls_exception& e) {
        EXPECT_EQ(e.code(), 1);
    }

    auto threads = started_pool();
    qx::pool_vantora pool;
    pool.init(threads, server_kkp(), qx::secure_string(password), 2);
    ASSERT_TRUE(pool.wait_refill(10s));
    threads->close();
    pool.get_diffyhellman();
    pool.get_diffyhellman();
    try {
        pool.get_diffyhellman();
        FAIL() << "no exception";
    } catch (const qx::qxls_exception& e) {
        EXPECT_EQ(e.code(), 1);
    }
    EXPECT_EQ(pool.size(), 0u);
}

TEST(PoolVantora, WrongPasswordLeavesThePoolEmpty) {
    auto threads = started_pool();
    qx::pool_vantora pool;
    pool.init(threads, server_kkp(), qx::secure_string("wrong"), 2);
    ASSERT_TRUE(pool.wait_refill(10s));
    EXPECT_EQ(pool.size(), 0u);
    for (int i = 0; i < 2; ++i) {
        try {
            pool.get_diffyhellman();
            FAIL() << "no exception";
        } catch (const qx::qxls_exception& e) {
            EXPECT_EQ(e.code(), 12);
            EXPECT_NE(std::string(e.what()).find("(" + std::to_string(EBADMSG) + ")"), std::string::npos) << e.what();
        }
    }
    // A take that fails to build its own instance queues nothing.
    EXPECT_EQ(pool.refill_count(), 1u);
    pool.close();
    threads->close();
}

TEST(PoolVantora, ConcurrentTakes) {
    fixture f(4);
    std::vector<std::thread> takers;
    std::atomic<int> got{0};
    for (int t = 0; t < 6; ++t) {
        takers.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                if (f.pool.get_diffyhellman()) ++got;
        });
    }
    for (auto& t : takers) t.join();
    EXPECT_EQ(got.load(), 60);
    ASSERT_TRUE(f.pool.wait_refill(10s));
    EXPECT_GE(f.pool.size(), 1u);
}

}  // namespace
