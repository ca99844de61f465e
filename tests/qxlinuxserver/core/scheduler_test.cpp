#include "qxlinuxserver/core/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/os/qxlssyslog.h"
#include "libcommon/syslog_capture.h"
#include "qxlinuxserver/core/server_facade.h"
#include "support/catch_qx.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = 5000ms) {
    const auto end = clock_type::now() + limit;
    while (clock_type::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return cond();
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A station whose handling of a message is the test's function. Messages carry their sequence
// number as their size.
class probe_station : public qx::agent_station {
public:
    using body = std::function<void(long)>;
    probe_station(unsigned char Id, body Body) : agent_station(qx::bytes{Id, 0x5a}, false), body_(std::move(Body)) {}

    void post(long Number) {
        auto m = std::make_shared<qx::message_storage>();
        m->message_size = Number;
        add_message(std::move(m));
    }

    // The scheduler's own boundary is under test: failures leave this work_queue.
    void work_queue() override {
        if (auto m = take_message()) body_(m->message_size.get());
    }

private:
    body body_;
};

std::shared_ptr<probe_station> counting_station(unsigned char Id, std::atomic<int>& Runs) {
    return std::make_shared<probe_station>(Id, [&Runs](long) { ++Runs; });
}

struct started_pool {
    explicit started_pool(int Workers) : pool(std::make_shared<qx::thread_pool>()) { pool->start(Workers); }
    ~started_pool() { pool->close(); }
    qx::thread_pool_ptr pool;
};

TEST(scheduler_concurrency, one_station_runs_its_messages_strictly_one_after_another) {
    started_pool p(4);
    qx::scheduler sched(p.pool);
    constexpr long n = 60;
    std::atomic<int> inside{0}, overlap{0}, done{0};
    std::mutex m;
    std::vector<long> order;
    auto station = std::make_shared<probe_station>(1, [&](long number) {
        if (++inside > 1) ++overlap;
        std::this_thread::sleep_for(200us);
        {
            std::lock_guard lock(m);
            order.push_back(number);
        }
        --inside;
        ++done;
    });
    sched.registration(station);
    // Queued faster than one worker handles them: all four workers are free to take the event.
    for (long i = 0; i < n; ++i) station->post(i);
    ASSERT_TRUE(eventually([&] { return done == n; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(done, n);  // n signals, n runs, no more
    EXPECT_EQ(overlap, 0);
    std::lock_guard lock(m);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(station->queued(), 0u);
}

TEST(scheduler_concurrency, different_stations_run_at_the_same_time) {
    started_pool p(4);
    qx::scheduler sched(p.pool);
    constexpr int stations = 3;
    std::atomic<int> inside{0}, peak{0}, done{0};
    std::vector<std::shared_ptr<probe_station>> list;
    for (int i = 0; i < stations; ++i) {
        list.push_back(std::make_shared<probe_station>(static_cast<unsigned char>(i), [&](long) {
            const int now = ++inside;
            int seen = peak;
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            // Each run stays until all stations are inside at once (or the time runs out).
            eventually([&] { return inside.load() >= stations; }, 3000ms);
            ++done;
            std::this_thread::sleep_for(20ms);
            --inside;
        }));
        sched.registration(list.back());
    }
    for (auto& s : list) s->post(0);
    ASSERT_TRUE(eventually([&] { return done == stations; }));
    EXPECT_EQ(peak, stations);
}

TEST(scheduler_concurrency, registration_keeps_the_map_in_step_with_the_pool) {
    auto pool = std::make_shared<qx::thread_pool>();
    qx::scheduler sched(pool);
    std::atomic<int> runs{0};
    auto station = counting_station(7, runs);

    // The pool is not started: refused with code 1, and the station is not left in the map.
    EXPECT_EQ(qx::test::catch_qx([&] { sched.registration(station); }).code(), qx::exception_codes::undefined);
    EXPECT_EQ(sched.size(), 0u);

    pool->start(2);
    sched.registration(station);
    EXPECT_EQ(sched.size(), 1u);
    // The same station again: epoll refuses its descriptor a second time; the first stays.
    EXPECT_EQ(qx::test::catch_qx([&] { sched.registration(station); }).code(), EEXIST);
    EXPECT_EQ(sched.size(), 1u);
    station->post(0);
    station->post(1);
    ASSERT_TRUE(eventually([&] { return runs == 2; }));

    // Racing registrations of one new station: exactly one wins, and it runs once per message.
    std::atomic<int> raced_runs{0}, won{0}, refused{0};
    auto raced = counting_station(8, raced_runs);
    std::vector<std::thread> racers;
    for (int i = 0; i < 6; ++i)
        racers.emplace_back([&] {
            try {
                sched.registration(raced);
                ++won;
            } catch (const qx::qxls_exception& e) {
                if (e.code() == EEXIST) ++refused;
            }
        });
    for (auto& t : racers) t.join();
    EXPECT_EQ(won, 1);
    EXPECT_EQ(refused, 5);
    EXPECT_EQ(sched.size(), 2u);
    raced->post(0);
    ASSERT_TRUE(eventually([&] { return raced_runs == 1; }));

    // A station without a schedule event, or none at all, is an invalid argument.
    EXPECT_EQ(qx::test::catch_qx([&] { sched.registration(std::make_shared<qx::agent_station>()); }).code(),
              qx::exception_codes::invalid_argument);
    EXPECT_EQ(qx::test::catch_qx([&] { sched.registration(nullptr); }).code(), qx::exception_codes::invalid_argument);
    EXPECT_EQ(sched.size(), 2u);
    sched.close();
    pool->close();
}

TEST(scheduler_concurrency, after_close_nothing_runs_and_nothing_registers) {
    started_pool p(2);
    qx::scheduler sched(p.pool);
    std::atomic<int> runs{0};
    auto station = counting_station(1, runs);
    sched.registration(station);
    station->post(0);
    ASSERT_TRUE(eventually([&] { return runs == 1; }));
    sched.close();
    EXPECT_EQ(sched.size(), 0u);

    station->post(1);
    // A descriptor that still fires finds no station.
    sched.exe_work(station->get_schedule_event());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runs, 1);

    std::atomic<int> late_runs{0};
    EXPECT_EQ(qx::test::catch_qx([&] { sched.registration(counting_station(2, late_runs)); }).code(),
              qx::exception_codes::undefined);
    EXPECT_EQ(sched.size(), 0u);
    sched.close();  // a second close is harmless
}

TEST(scheduler_concurrency, close_waits_for_station_work_in_flight) {
    started_pool p(2);
    qx::scheduler sched(p.pool);
    std::atomic<bool> started{false}, finished{false};
    auto station = std::make_shared<probe_station>(1, [&](long) {
        started = true;
        std::this_thread::sleep_for(300ms);
        finished = true;
    });
    sched.registration(station);
    station->post(0);
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    sched.close();
    EXPECT_TRUE(finished);
}

TEST(scheduler_concurrency, close_from_inside_station_work_does_not_wait_for_itself) {
    started_pool p(2);
    auto sched = std::make_unique<qx::scheduler>(p.pool);
    qx::scheduler* raw = sched.get();
    std::atomic<bool> closed{false};
    auto station = std::make_shared<probe_station>(1, [&closed, raw](long) {
        raw->close();
        closed = true;
        // Still inside the run when the scheduler is released: it must wait for the run's end.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    sched->registration(station);
    station->post(0);
    EXPECT_TRUE(eventually([&] { return closed.load(); }));
    sched.reset();
}

// The pool refuses every removal once it is closed: each failure is logged, the map still empties.
TEST(scheduler_concurrency, failed_removal_is_logged_and_close_goes_on) {
    qx::test::temp_dir dir("qxsched-");
    const std::string path = dir.file("server.log");
    qx::log_server::open(path);
    auto pool = std::make_shared<qx::thread_pool>();
    pool->start(1);
    qx::scheduler sched(pool);
    std::atomic<int> runs{0};
    auto a = counting_station(1, runs);
    auto b = counting_station(2, runs);
    sched.registration(a);
    sched.registration(b);
    pool->close();
    EXPECT_NO_THROW(sched.close());
    EXPECT_EQ(sched.size(), 0u);
    qx::log_server::flush();
    qx::log_server::close();
    const std::string text = slurp(path);
    const std::string expected = std::string("] ") + std::strerror(EBADF);
    std::size_t count = 0;
    for (std::size_t pos = text.find(expected); pos != std::string::npos; pos = text.find(expected, pos + 1)) ++count;
    EXPECT_EQ(count, 2u) << text;
}

// Runs in a child with its own /dev/log, over a started pool as the server's main pool.
TEST(scheduler_concurrency, failing_work_is_reported_to_audit_and_text_log_and_the_station_goes_on) {
    qx::test::temp_dir dir("qxsched-");
    const std::string path = dir.file("server.log");
    auto result = qx_test::capture_syslog(
        [&] {
            qx::log::pattern pattern;
            pattern.set(qx::log::attribute::priority);
            qx::log::sys_logger::update_pattern(pattern);
            qx::log_server::open(path);
            auto pool = std::make_shared<qx::thread_pool>();
            pool->start(2);
            std::atomic<int> runs{0};
            auto station = std::make_shared<probe_station>(9, [&runs](long number) {
                ++runs;
                if (number == 0)
                    qx::qxls_exception::throw_exception(qx::e_internal, qx::exception_codes::undefined_behavior, true,
                                                        QX_FILE, __LINE__);
                if (number == 1) throw std::runtime_error("station runtime failure");
                if (number == 2) throw 42;
            });
            qx::scheduler sched(pool);
            sched.registration(station);
            for (long i = 0; i < 4; ++i) station->post(i);
            // A backtrace is resolved from debug information on first use: slow in a sanitizer build.
            const bool all = eventually([&] { return runs == 4; }, 60000ms);
            sched.close();
            pool->close();
            qx::log_server::flush();
            qx::log_server::close();
            return all;
        },
        3);
    ASSERT_TRUE(result.ok) << result.error << " (this test needs root: it mounts a private /dev)";
    const std::string qx_what = R"(Internal:Undefined behavior \(scheduler_test\.cpp:\d+\))";
    ASSERT_EQ(result.records.size(), 3u);
    const auto action = [](const std::string& record) {
        static const std::regex shape(R"re(^<11>.* qxserver_tests: \{"PRI":"error","ACTION":"(.*)"\}$)re");
        std::smatch m;
        return std::regex_match(record, m, shape) ? m[1].str() : "unmatched: " + record;
    };
    EXPECT_TRUE(std::regex_match(action(result.records[0]), std::regex(qx_what))) << result.records[0];
    EXPECT_EQ(action(result.records[1]), "station runtime failure");
    EXPECT_TRUE(std::regex_match(action(result.records[2]),
                                 std::regex(R"re(Exception:Undefined exception \(scheduler\.cpp:\d+\))re")))
        << result.records[2];

    const std::string text = slurp(path);
    // With a backtrace: "Exception:" text, a line break, then the backtrace's lines.
    EXPECT_TRUE(std::regex_search(text, std::regex("\\] Exception:" + qx_what + "\n.+"))) << text;
    EXPECT_NE(text.find("] station runtime failure\n"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"re(\] Exception:Undefined exception \(scheduler\.cpp:\d+\)\n)re"))) << text;
}

TEST(agent_station, queue_event_and_online_time) {
    qx::agent_station station(qx::bytes{1, 2, 3}, false);
    EXPECT_EQ(station.get_id(), (qx::bytes{1, 2, 3}));
    EXPECT_FALSE(station.is_default());
    EXPECT_FALSE(station.get_online());
    auto ev = station.get_schedule_event();
    ASSERT_TRUE(ev);
    EXPECT_FALSE(ev->is_manual());
    station.add_message(std::make_shared<qx::message_storage>());
    station.add_message(std::make_shared<qx::message_storage>());
    EXPECT_TRUE(station.get_online());
    EXPECT_EQ(station.queued(), 2u);
    // One signal per message: two waits succeed, the third finds none.
    EXPECT_TRUE(ev->wait(10ms));
    EXPECT_TRUE(ev->wait(10ms));
    EXPECT_FALSE(ev->wait(10ms));

    qx::agent_station empty;
    EXPECT_FALSE(empty.is_default());
    EXPECT_FALSE(empty.get_schedule_event());
    EXPECT_NO_THROW(empty.work_queue());
}

}  // namespace
