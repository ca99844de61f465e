#include "libcommon/os/event.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "libcommon/core/qxls_exception.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(event, reset_semantics_by_kind) {
    qx::event automatic(false);
    automatic.signal();
    automatic.signal();
    EXPECT_TRUE(automatic.wait(10ms));
    EXPECT_TRUE(automatic.wait(10ms));
    EXPECT_FALSE(automatic.wait(10ms));

    automatic.signal();
    EXPECT_EQ(automatic.reset(), 0u);  // untouched: still signalled
    EXPECT_TRUE(automatic.is_signal());
    EXPECT_FALSE(automatic.is_signal());

    qx::event manual(true);
    EXPECT_EQ(manual.reset(), 0u);
    manual.signal();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(manual.wait(10ms));
    EXPECT_TRUE(manual.is_signal());
    EXPECT_EQ(manual.reset(), 1u);
    EXPECT_FALSE(manual.wait(10ms));

    manual.signal();
    manual.signal();
    EXPECT_EQ(manual.reset(), 1u);
    EXPECT_TRUE(manual.is_signal());
    EXPECT_EQ(manual.reset(), 1u);
    EXPECT_FALSE(manual.is_signal());
    EXPECT_TRUE(manual.is_manual());
    EXPECT_FALSE(automatic.is_manual());
}

TEST(event, wait_limit) {
    for (bool manual : {true, false}) {
        qx::event e(manual);
        e.signal();
        try {
            e.wait(60001ms);
            ADD_FAILURE();
        } catch (const qx::qxls_exception& ex) {
            EXPECT_EQ(ex.code(), 1);
            EXPECT_EQ(std::string(ex.what()).rfind("Internal:", 0), 0u) << ex.what();
        }
        EXPECT_TRUE(e.wait(60000ms));
    }
}

TEST(event, zero_and_negative_waits_have_no_limit) {
    for (auto timeout : {0ms, -5ms}) {
        qx::event e(false);
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            EXPECT_TRUE(e.wait(timeout));
            done = true;
        });
        std::this_thread::sleep_for(150ms);
        EXPECT_FALSE(done);
        e.signal();
        waiter.join();
        EXPECT_TRUE(done);
    }
}

TEST(event, each_signal_releases_one_waiter) {
    qx::event e(false);
    constexpr int waiters = 8, signals = 5;
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i)
        threads.emplace_back([&] {
            if (e.wait(400ms)) ++released;
        });
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < signals; ++i) e.signal();
    for (auto& t : threads) t.join();
    EXPECT_EQ(released, signals);
}

TEST(event, multi_wait_zero_is_a_pure_test) {
    auto a = std::make_shared<qx::event>(false);
    auto b = std::make_shared<qx::event>(true);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qx::event::multi_wait({a, b}, 0ms), nullptr);
    EXPECT_FALSE(qx::event::multi_wait({std::ref(*a), std::ref(*b)}, 0ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);

    b->signal();
    EXPECT_EQ(qx::event::multi_wait({a, b}, 0ms), b);
    EXPECT_TRUE(b->is_signal());  // a manual event keeps its signal
    b->reset();

    a->signal();
    auto found = qx::event::multi_wait({std::ref(*b), std::ref(*a)}, 0ms);
    ASSERT_TRUE(found);
    EXPECT_EQ(&found->get(), a.get());
    EXPECT_FALSE(a->is_signal());  // the automatic event's signal was taken
}

TEST(event, multi_wait_takes_only_the_returned_signal) {
    auto a = std::make_shared<qx::event>(false);
    auto b = std::make_shared<qx::event>(false);
    a->signal();
    b->signal();
    auto first = qx::event::multi_wait({a, b}, 100ms);
    ASSERT_NE(first, nullptr);
    auto other = first == a ? b : a;
    EXPECT_FALSE(first->is_signal());
    EXPECT_TRUE(other->is_signal());
}

TEST(event, multi_wait_waits_and_limits) {
    auto a = std::make_shared<qx::event>(false);
    auto b = std::make_shared<qx::event>(false);
    auto waiter = std::async(std::launch::async, [&] { return qx::event::multi_wait({a, b}, -1ms); });
    std::this_thread::sleep_for(50ms);
    b->signal();
    EXPECT_EQ(waiter.get(), b);
    EXPECT_EQ(qx::event::multi_wait({a, b}, 30ms), nullptr);
    EXPECT_THROW(qx::event::multi_wait({a, b}, 60001ms), qx::qxls_exception);
    EXPECT_THROW(qx::event::multi_wait({std::ref(*a)}, 60001ms), qx::qxls_exception);
}

// Without descriptors left the constructor raises instead of leaving an event on -1.
TEST(event, creation_failure_raises) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Build one exception first: a sanitizer's first type check of it needs descriptors.
        try {
            qx::qxls_exception::throw_exception(EMFILE, false, "x", 1);
        } catch (const qx::qxls_exception&) {
        }
        // The lowest free descriptor is above the limit, so eventfd fails with EMFILE.
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = 0;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        try {
            qx::event e(false);
            ::_exit(1);
        } catch (const qx::qxls_exception& ex) {
            ::_exit(ex.code() == EMFILE ? 0 : 2);
        } catch (...) {
            ::_exit(3);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
