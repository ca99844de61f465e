#include "libcommon/core/thread_pool.h"

#include <sys/epoll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/os/qxlssyslog.h"
#include "libcommon/syslog_capture.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Waits until Cond holds or the time runs out.
template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = 3000ms) {
    auto end = clock_type::now() + limit;
    while (clock_type::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

TEST(thread_pool, execute_requires_a_started_pool) {
    qx::thread_pool pool;
    std::atomic<int> runs{0};
    for (int round = 0; round < 2; ++round) {
        try {
            pool.execute([&] { ++runs; });
            ADD_FAILURE();
        } catch (const qx::qxls_exception& e) {
            EXPECT_EQ(e.code(), 1);
        }
        EXPECT_THROW(pool.execute([&](int n) { runs += n; }, 5), qx::qxls_exception);
        EXPECT_THROW(pool.add_timer([] {}, 1, false), qx::qxls_exception);
        EXPECT_THROW(pool.add_callback(std::make_shared<qx::event>(false), [] {}, [] {}), qx::qxls_exception);
        if (round == 0) {
            // Nothing was queued before the start.
            pool.start(2);
            auto f = pool.execute([&] { ++runs; });
            EXPECT_TRUE(f.wait(3000ms));
            EXPECT_EQ(runs, 1);
            pool.close();
        }
    }
}

TEST(thread_pool, queued_tasks_run_exactly_once_with_copied_arguments) {
    for (int workers : {1, 4}) {
        qx::thread_pool pool;
        pool.start(workers);
        constexpr int n = 2000;
        std::vector<std::atomic<int>> hits(n);
        std::vector<qx::thread_pool::future> futures;
        for (int i = 0; i < n; ++i) futures.push_back(pool.execute([&hits](int k) { ++hits[k]; }, i));
        std::string text = "copied";
        std::string seen;
        auto f = pool.execute([&seen](const std::string& s, int k) { seen = s + std::to_string(k); }, text, 7);
        text = "changed";
        for (auto& fu : futures) EXPECT_TRUE(fu.wait(5000ms));
        EXPECT_TRUE(f.wait(5000ms));
        pool.close();
        for (int i = 0; i < n; ++i) EXPECT_EQ(hits[i], 1) << i;
        EXPECT_EQ(seen, "copied7");
    }
}

TEST(thread_pool, start_with_no_workers_runs_nothing) {
    qx::thread_pool pool;
    pool.start(0);
    std::atomic<int> runs{0};
    auto f = pool.execute([&] { ++runs; });
    EXPECT_FALSE(f.wait(100ms));
    pool.close();
    EXPECT_EQ(runs, 0);
}

TEST(thread_pool, close_completes_queued_tasks_without_running_them) {
    qx::thread_pool pool;
    pool.start(1);
    qx::event gate(true);
    auto blocker = pool.execute([&] { gate.wait(5000ms); });
    std::atomic<int> runs{0};
    std::vector<qx::thread_pool::future> queued;
    for (int i = 0; i < 5; ++i) queued.push_back(pool.execute([&] { ++runs; }));
    std::thread closer([&] { pool.close(); });
    std::this_thread::sleep_for(50ms);
    gate.signal();
    closer.join();
    EXPECT_TRUE(blocker.is_signal());
    // Whether the worker met the close event or one more task first, no wait without a limit hangs
    // on a task that the closed pool dropped.
    for (auto& f : queued) EXPECT_TRUE(f.wait(0ms));
    EXPECT_LE(runs, 5);
    pool.close();

    // With no worker at all every queued task is dropped unrun, and still completes.
    qx::thread_pool idle;
    idle.start(0);
    std::vector<qx::thread_pool::future> dropped;
    for (int i = 0; i < 3; ++i) dropped.push_back(idle.execute([&] { ++runs; }));
    const int before = runs;
    idle.close();
    for (auto& f : dropped) EXPECT_TRUE(f.wait(0ms));
    EXPECT_EQ(runs, before);
    EXPECT_THROW(pool.execute([] {}), qx::qxls_exception);
    qx::thread_pool::future none;
    EXPECT_FALSE(none.is_signal());
}

TEST(thread_pool, throwing_task_completes_and_the_worker_goes_on) {
    qx::thread_pool pool;
    pool.start(1);
    auto bad_int = pool.execute([] { throw 42; });
    auto bad_std = pool.execute([](int) { throw std::runtime_error("x"); }, 1);
    std::atomic<bool> ran{false};
    auto good = pool.execute([&] { ran = true; });
    EXPECT_TRUE(bad_int.wait(3000ms));
    EXPECT_TRUE(bad_std.wait(3000ms));
    EXPECT_TRUE(good.wait(3000ms));
    EXPECT_TRUE(ran);
}

// The record the worker leaves, as the system log receives it.
TEST(thread_pool, throwing_task_leaves_an_error_audit_record) {
    auto result = qx_test::capture_syslog(
        [] {
            qx::log::pattern p;
            p.set(qx::log::attribute::priority);
            qx::log::sys_logger::update_pattern(p);
            qx::thread_pool pool;
            pool.start(2);
            auto f = pool.execute([] { throw 7; });
            bool done = f.wait(5000ms);
            pool.close();
            return done;
        },
        1);
    ASSERT_TRUE(result.ok) << result.error << " (this test needs root: it mounts a private /dev)";
    ASSERT_EQ(result.records.size(), 1u);
    static const std::regex shape(
        R"re(^<11>.* qxcommon_tests: \{"PRI":"error","ACTION":"Exception:Undefined exception \(thread_pool\.cpp:\d+\)"\}$)re");
    EXPECT_TRUE(std::regex_match(result.records[0], shape)) << result.records[0];
}

TEST(thread_pool, timers_first_run_and_never_overlap_their_own_run) {
    qx::thread_pool pool;
    pool.start(4);
    const auto t0 = clock_type::now();
    std::mutex m;
    std::vector<std::pair<clock_type::time_point, clock_type::time_point>> runs;  // start, end
    std::atomic<int> inside{0}, overlap{0};
    pool.add_timer(
        [&] {
            auto start = clock_type::now();
            if (++inside > 1) ++overlap;
            std::this_thread::sleep_for(1200ms);
            --inside;
            std::lock_guard lock(m);
            runs.emplace_back(start, clock_type::now());
        },
        1, true);
    std::atomic<int> late_runs{0};
    std::atomic<clock_type::time_point::rep> late_first{0};
    pool.add_timer(
        [&] {
            if (late_runs++ == 0) late_first = (clock_type::now() - t0).count();
        },
        2, false);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return runs.size() >= 2;
    }, 6000ms));
    pool.close();
    std::lock_guard lock(m);
    EXPECT_EQ(overlap, 0);
    // With Signal the first run is immediate.
    EXPECT_LT(runs[0].first - t0, 500ms);
    // The next run starts within one period after the previous one ended.
    auto gap = runs[1].first - runs[0].second;
    EXPECT_GE(gap, 0ms);
    EXPECT_LT(gap, 1100ms);
    // Without Signal the first run waits one period in whole seconds of the boot clock: more
    // than one second of a two-second period, never at once.
    ASSERT_GT(late_runs, 0);
    EXPECT_GE(std::chrono::nanoseconds(late_first.load()), 950ms);
    EXPECT_LE(std::chrono::nanoseconds(late_first.load()), 2100ms);
}

TEST(thread_pool, callbacks_run_once_per_signal_one_at_a_time) {
    qx::thread_pool pool;
    pool.start(4);
    auto ev = std::make_shared<qx::event>(false);
    std::atomic<int> runs{0}, completes{0}, inside{0}, overlap{0};
    pool.add_callback(
        ev,
        [&] {
            if (++inside > 1) ++overlap;
            std::this_thread::sleep_for(20ms);
            --inside;
            ++runs;
        },
        [&] { ++completes; });
    for (int i = 0; i < 5; ++i) ev->signal();
    EXPECT_TRUE(eventually([&] { return completes == 5; }));
    EXPECT_EQ(runs, 5);
    EXPECT_EQ(overlap, 0);

    // A second callback for the same event is discarded; its registration fails.
    std::atomic<int> other{0};
    EXPECT_THROW(pool.add_callback(ev, [&] { ++other; }, [] {}), qx::qxls_exception);
    ev->signal();
    EXPECT_TRUE(eventually([&] { return completes == 6; }));
    EXPECT_EQ(other, 0);

    pool.remove_callback(ev->get_handle());
    ev->signal();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runs, 6);
    EXPECT_THROW(pool.remove_callback(ev->get_handle()), qx::qxls_exception);
    pool.close();
}

TEST(thread_pool, failing_completion_stops_the_callback) {
    qx::thread_pool pool;
    pool.start(2);
    auto ev = std::make_shared<qx::event>(false);
    std::atomic<int> runs{0};
    pool.add_callback(ev, [&] { ++runs; }, [] { throw std::runtime_error("complete failed"); });
    ev->signal();
    EXPECT_TRUE(eventually([&] { return runs == 1; }));
    ev->signal();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runs, 1);
    pool.close();
}

TEST(thread_pool, event_driven_tasks_run_per_signal) {
    qx::thread_pool pool;
    pool.start(3);
    auto ev = std::make_shared<qx::event>(false);
    std::atomic<int> sum{0};
    pool.add_task(ev, [&](int k) { sum += k; }, 10);
    for (int i = 0; i < 4; ++i) ev->signal();
    EXPECT_TRUE(eventually([&] { return sum == 40; }));
    pool.close();
}

// Reaches the worker's steps directly, to play the race in which another reader takes the unit.
struct stepping_pool : qx::thread_pool {
    int wait_one(int ms) {
        epoll_event ev{};
        return ::epoll_wait(epool_, &ev, 1, ms) == 1 ? ev.data.fd : -1;
    }
    using thread_pool::run_descriptor;
};

TEST(thread_pool, one_shot_callback_is_rearmed_when_its_unit_was_taken) {
    stepping_pool pool;
    pool.start(0);
    auto ev = std::make_shared<qx::event>(false);
    std::atomic<int> runs{0};
    pool.add_callback(ev, [&] { ++runs; }, [] {});
    ev->signal();
    ASSERT_EQ(pool.wait_one(100), ev->get_handle());  // delivered once, now disarmed
    ASSERT_TRUE(ev->is_signal());                     // somebody else takes the unit
    pool.run_descriptor(ev->get_handle());            // the worker's read fails
    EXPECT_EQ(runs, 0);
    ev->signal();
    EXPECT_EQ(pool.wait_one(100), ev->get_handle());  // armed again
    pool.run_descriptor(ev->get_handle());
    EXPECT_EQ(runs, 1);
    ev->signal();
    EXPECT_EQ(pool.wait_one(100), ev->get_handle());
    pool.close();
}

}  // namespace

namespace {

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The count before a test starts its threads. One thread is started and joined first: a sanitizer
// runtime starts a background thread of its own with the first thread of the process.
std::size_t thread_count_before() {
    std::thread([] {}).join();
    return thread_count();
}

// A task may close its own pool: the worker that ran it is detached and must then end, not spin
// on the closed epoll descriptor.
TEST(thread_pool, worker_that_closed_its_own_pool_ends) {
    const std::size_t before = thread_count_before();
    qx::thread_pool pool;
    pool.start(2);
    std::atomic<bool> closed{false};
    pool.execute([&] {
        pool.close();
        closed = true;
    });
    ASSERT_TRUE(eventually([&] { return closed.load(); }));
    EXPECT_TRUE(eventually([&] { return thread_count() == before; })) << thread_count() << " threads, " << before
                                                                       << " before";
    EXPECT_THROW(pool.execute([] {}), qx::qxls_exception);
}

}  // namespace

namespace {

// A task closes its own pool and the owner then releases the pool while that task is still on its
// worker: the detached worker must not touch the released pool (AddressSanitizer watches).
TEST(thread_pool, owner_may_release_a_pool_its_own_task_closed) {
    const std::size_t before = thread_count_before();
    for (int workers : {1, 3}) {
        auto pool = std::make_unique<qx::thread_pool>();
        pool->start(workers);
        qx::thread_pool* raw = pool.get();
        auto closed = std::make_shared<qx::event>(true);
        auto released = std::make_shared<qx::event>(true);
        auto finished = std::make_shared<std::atomic<bool>>(false);
        raw->execute([raw, closed, released, finished] {
            raw->close();
            closed->signal();
            // The owner releases the pool now; this worker then goes back to its loop.
            released->wait(std::chrono::milliseconds(5000));
            *finished = true;
        });
        ASSERT_TRUE(closed->wait(5000ms));
        pool.reset();
        released->signal();
        EXPECT_TRUE(eventually([&] { return finished->load(); }));
        EXPECT_TRUE(eventually([&] { return thread_count() == before; })) << thread_count() << " threads, " << before
                                                                           << " before";
    }
}

// Every future completes, queued tasks and descriptor work share the workers, and the pool takes
// tasks from several producers at once.
TEST(thread_pool, every_future_completes_beside_timers_and_callbacks) {
    for (int workers : {1, 2, 8}) {
        qx::thread_pool pool;
        pool.start(workers);
        std::atomic<int> ticks{0}, callbacks{0}, done{0};
        pool.add_timer([&] { ++ticks; }, 1, true);
        auto ev = std::make_shared<qx::event>(false);
        pool.add_callback(ev, [&] { ++callbacks; }, [] {});
        constexpr int producers = 4, per_producer = 2000;
        std::vector<std::vector<qx::thread_pool::future>> futures(producers);
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([&, p] {
                for (int i = 0; i < per_producer; ++i) {
                    futures[p].push_back(pool.execute([&] { ++done; }));
                    if (p == 0 && i % 500 == 0) ev->signal();
                }
            });
        for (auto& t : threads) t.join();
        for (auto& list : futures)
            for (auto& f : list) ASSERT_TRUE(f.wait(5000ms)) << workers << " workers";
        EXPECT_EQ(done, producers * per_producer);
        EXPECT_TRUE(eventually([&] { return callbacks == per_producer / 500 && ticks >= 1; }))
            << callbacks << " callbacks, " << ticks << " ticks";
        pool.close();
    }
}

}  // namespace

namespace {

// More tasks wait than the queue's ring holds: one worker still runs them in the order queued,
// tasks queued by a task follow them, and a close with the backlog still queued completes every
// future without running the rest.
// Work queued behind tasks that block runs on the workers still free, however the tasks arrive:
// in one burst, or one at a time while the workers before them already run.
TEST(thread_pool, work_queued_behind_blocking_tasks_runs_on_a_free_worker) {
    constexpr int workers = 4;
    qx::thread_pool pool;
    pool.start(workers);
    for (const bool burst : {true, false}) {
        SCOPED_TRACE(burst ? "in one burst" : "one at a time");
        for (int round = 0; round < 10; ++round) {
            qx::event gate(true);
            std::atomic<int> blocked{0};
            std::vector<qx::thread_pool::future> blockers;
            for (int i = 0; i < workers - 1; ++i) {
                blockers.push_back(pool.execute([&] {
                    ++blocked;
                    gate.wait(10000ms);
                }));
                if (!burst) {
                    ASSERT_TRUE(eventually([&] { return blocked == i + 1; }));
                }
            }
            std::atomic<bool> ran{false};
            auto quick = pool.execute([&] { ran = true; });
            EXPECT_TRUE(quick.wait(3000ms));
            EXPECT_TRUE(ran.load());
            EXPECT_EQ(blocked.load(), workers - 1) << "every blocking task has a worker of its own";
            gate.signal();
            for (auto& f : blockers) ASSERT_TRUE(f.wait(5000ms));
        }
    }
    pool.close();
}

TEST(thread_pool, a_long_backlog_keeps_its_order_and_completes_on_close) {
    static constexpr int n = 10000;
    {
        qx::thread_pool pool;
        pool.start(1);
        qx::event gate(true);
        auto blocker = pool.execute([&] { gate.wait(5000ms); });
        std::vector<int> order;  // written by the one worker only
        order.reserve(n + 1);
        std::vector<qx::thread_pool::future> futures;
        for (int i = 0; i < n; ++i) futures.push_back(pool.execute([&order](int k) { order.push_back(k); }, i));
        qx::thread_pool::future inner;
        qx::event queued(true);
        auto outer = pool.execute([&] {
            inner = pool.execute([&order] { order.push_back(n); });
            queued.signal();
        });
        gate.signal();
        for (auto& f : futures) ASSERT_TRUE(f.wait(5000ms));
        ASSERT_TRUE(outer.wait(5000ms));
        ASSERT_TRUE(queued.wait(5000ms));
        ASSERT_TRUE(inner.wait(5000ms));
        pool.close();
        ASSERT_EQ(order.size(), static_cast<std::size_t>(n + 1));
        for (int i = 0; i <= n; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
    }
    {
        qx::thread_pool pool;
        pool.start(1);
        qx::event gate(true);
        auto blocker = pool.execute([&] { gate.wait(5000ms); });
        std::atomic<int> runs{0};
        std::vector<qx::thread_pool::future> futures;
        for (int i = 0; i < n; ++i) futures.push_back(pool.execute([&] { ++runs; }));
        std::thread closer([&] { pool.close(); });
        std::this_thread::sleep_for(50ms);
        gate.signal();
        closer.join();
        for (auto& f : futures) ASSERT_TRUE(f.wait(0ms));
        EXPECT_LE(runs, 1);
    }
}

}  // namespace
