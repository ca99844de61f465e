/*
 * Checks that the watchdog keeps its timing and its loop when signals interrupt it. Threads race
 * for the singleton, a one-second sleep is hit by SIGUSR1, and a forked child runs the worker
 * under the same signal until it is killed. The two signal tests share one counting handler, which
 * each process must install before SIGUSR1 arrives, since the default action ends the process.
 */
#include "qxlinuxserver/core/watchdog.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::atomic<int> interruptions{0};
void count_signal(int) { ++interruptions; }

// A handler without SA_RESTART, so nanosleep really returns EINTR.
void install_handler() {
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, nullptr), 0);
}

TEST(watchdog, racing_first_callers_get_one_object) {
    constexpr int callers = 8;
    // Sized up front, so each thread writes its own element without a lock; the joins make the
    // writes visible.
    std::vector<qx::watchdog*> seen(callers, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) threads.emplace_back([&seen, i] { seen[i] = &qx::watchdog::instance(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    qx::watchdog::instance().init();
}

TEST(watchdog, a_sleep_interrupted_by_signals_still_lasts_its_whole_time) {
    install_handler();
    interruptions = 0;
    std::atomic<bool> done{false};
    // Plain variables suffice here, as they are read only after join.
    std::chrono::steady_clock::duration slept{};
    bool ok = false;
    std::thread sleeper([&] {
        const auto start = std::chrono::steady_clock::now();
        ok = qx::watchdog::sleep_through({1, 0});
        slept = std::chrono::steady_clock::now() - start;
        done = true;
    });
    const pthread_t handle = sleeper.native_handle();
    // Signals land about 100 ms apart, so a sleep that gave up on the first EINTR would last near
    // 0.1 s, not 1 s.
    for (int i = 0; i < 5 && !done; ++i) {
        std::this_thread::sleep_for(100ms);
        if (!done) ::pthread_kill(handle, SIGUSR1);
    }
    sleeper.join();
    EXPECT_TRUE(ok);
    EXPECT_GE(interruptions, 1);
    EXPECT_GE(slept, 1s);
}

TEST(watchdog, worker_never_returns_through_signals) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct sigaction sa {};
        sa.sa_handler = count_signal;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGUSR1, &sa, nullptr);
        qx::watchdog::instance().worker();
    }
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(100ms);
        ::kill(child, SIGUSR1);
    }
    int status = 0;
    // With WNOHANG, 0 means the child is still running; its pid would mean it had ended.
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the worker ended";
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
