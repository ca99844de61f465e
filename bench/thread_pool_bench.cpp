// Queued tasks executed per second by the thread pool with 1, 4 and 8 workers, beside a plain
// mutex and condition-variable pool of std::function tasks fed the same way: the ratio of the two
// is the pool's cost for its futures and its descriptor work. The side-by-side rows feed both
// pools batch by batch in one run and give that ratio; the scaling rows compare the pool with
// itself at 1, 4 and 8 workers the same way.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "libcommon/core/thread_pool.h"

namespace {

constexpr int batch = 10000;

// The reference: one queue, one lock, one condition variable.
class reference_pool {
public:
    explicit reference_pool(int workers) {
        for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
    }
    ~reference_pool() {
        {
            std::lock_guard lock(lock_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void execute(std::function<void()> f) {
        {
            std::lock_guard lock(lock_);
            queue_.push_back(std::move(f));
        }
        cv_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> f;
            {
                std::unique_lock lock(lock_);
                cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (stop_) return;
                f = std::move(queue_.front());
                queue_.pop_front();
            }
            f();
        }
    }

    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// The counter has a cache line of its own: on the feeder's stack beside its locals, each task's
// decrement would take the line the feeder writes next (for either pool alike).
struct alignas(64) count_down {
    std::atomic<int> left{batch};
};

// Seconds for one batch of tasks that count down one shared counter, each holding Done (what
// the last one signals) by value.
template <typename Pool, typename Done>
double seconds_of_count_down(Pool& pool, Done done) {
    auto counter = std::make_unique<count_down>();
    std::atomic<int>& left = counter->left;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i)
        pool.execute([&left, done] {
            if (--left == 0) done->signal();
        });
    // Tasks still queued would count down a counter that is gone.
    if (!done->wait(std::chrono::milliseconds(60000))) std::abort();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Tasks that own a share of the event, as tasks owning their session do: too large for
// std::function's inline buffer, so the reference allocates each.
template <typename Pool>
double seconds_of_batch(Pool& pool) {
    return seconds_of_count_down(pool, std::make_shared<qx::event>(false));
}

// Tasks of two pointers, which std::function keeps inline. The event lives for the run: the last
// task may still be inside signal() when the wait returns.
template <typename Pool>
double seconds_of_inline_batch(Pool& pool) {
    static qx::event done(false);
    return seconds_of_count_down(pool, &done);
}

template <typename Pool>
void feed(benchmark::State& state, Pool& pool) {
    for (auto _ : state) seconds_of_batch(pool);
    state.SetItemsProcessed(state.iterations() * batch);
}

void thread_pool_execute(benchmark::State& state) {
    qx::thread_pool pool;
    pool.start(static_cast<int>(state.range(0)));
    feed(state, pool);
    pool.close();
}
BENCHMARK(thread_pool_execute)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Batches fed in turn to pools of 1, 4 and 8 workers that all stand ready in the same run, so the
// machine's drift falls on each alike; a ratio is that pool's throughput over the one-worker pool's.
// A second one-worker pool gives the ratio where the pools differ only in where the host placed
// their threads (x1_vs_1): the spread a ratio has before the pool makes any difference.
template <typename Feed>
void pool_scaling(benchmark::State& state, Feed batch_seconds) {
    qx::thread_pool one, again, four, eight;
    one.start(1);
    again.start(1);
    four.start(4);
    eight.start(8);
    qx::thread_pool* pools[] = {&one, &again, &four, &eight};
    constexpr int count = 4;
    double seconds[count] = {};
    long round = 0;
    for (auto _ : state) {
        for (int k = 0; k < count; ++k) {
            const int i = static_cast<int>((round + k) % count);
            seconds[i] += batch_seconds(*pools[i]);
        }
        ++round;
    }
    state.counters["x1_vs_1"] = seconds[0] / seconds[1];
    state.counters["x4_vs_1"] = seconds[0] / seconds[2];
    state.counters["x8_vs_1"] = seconds[0] / seconds[3];
    state.counters["us_per_task_1"] = seconds[0] / static_cast<double>(state.iterations() * batch) * 1e6;
    for (auto* p : pools) p->close();
}

struct alignas(64) slot {
    std::atomic<bool> done{false};
};

// Seconds for one batch of tasks that each run work(i), then set a mark of their own (a cache
// line each); the feeder waits for every mark.
template <typename Work>
double seconds_of_marked_batch(qx::thread_pool& pool, Work work) {
    std::vector<slot> slots(batch);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i)
        pool.execute([s = &slots[i], i, work] {
            work(i);
            s->done.store(true, std::memory_order_release);
        });
    for (auto& s : slots)
        while (!s.done.load(std::memory_order_acquire)) std::this_thread::yield();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Tasks that share nothing: what slows with more workers is the pool, not a shared counter.
double seconds_of_independent_batch(qx::thread_pool& pool) {
    return seconds_of_marked_batch(pool, [](int) {});
}

// Tasks that each compute for a while: Rounds of xorshift.
double seconds_of_busy_batch(qx::thread_pool& pool, int Rounds) {
    return seconds_of_marked_batch(pool, [Rounds](int i) {
        std::uint64_t x = static_cast<std::uint64_t>(i) + 1;
        for (int r = 0; r < Rounds; ++r) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
        }
        benchmark::DoNotOptimize(x);
    });
}

void thread_pool_scaling(benchmark::State& state) { pool_scaling(state, seconds_of_batch<qx::thread_pool>); }
BENCHMARK(thread_pool_scaling)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

void thread_pool_scaling_independent(benchmark::State& state) { pool_scaling(state, seconds_of_independent_batch); }
BENCHMARK(thread_pool_scaling_independent)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

// Tasks of about a quarter of a microsecond and of a few microseconds.
void thread_pool_scaling_busy(benchmark::State& state) {
    const int rounds = static_cast<int>(state.range(0));
    pool_scaling(state, [rounds](qx::thread_pool& pool) { return seconds_of_busy_batch(pool, rounds); });
}
BENCHMARK(thread_pool_scaling_busy)->Arg(100)->Arg(2000)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

// The pool and the reference with as many workers, both standing ready and fed batch by batch in
// turn; the ratio is the pool's throughput over the reference's.
void side_by_side(benchmark::State& state, double (*ours_batch)(qx::thread_pool&),
                  double (*theirs_batch)(reference_pool&)) {
    const int workers = static_cast<int>(state.range(0));
    qx::thread_pool ours;
    ours.start(workers);
    reference_pool theirs(workers);
    double seconds_ours = 0, seconds_theirs = 0;
    long round = 0;
    for (auto _ : state) {
        if (round++ % 2 == 0) {
            seconds_ours += ours_batch(ours);
            seconds_theirs += theirs_batch(theirs);
        } else {
            seconds_theirs += theirs_batch(theirs);
            seconds_ours += ours_batch(ours);
        }
    }
    state.counters["throughput_vs_reference"] = seconds_theirs / seconds_ours;
    const double tasks = static_cast<double>(state.iterations() * batch);
    state.counters["ns_per_task"] = seconds_ours / tasks * 1e9;
    state.counters["ns_per_task_reference"] = seconds_theirs / tasks * 1e9;
    ours.close();
}

void thread_pool_vs_reference(benchmark::State& state) {
    side_by_side(state, seconds_of_batch<qx::thread_pool>, seconds_of_batch<reference_pool>);
}
BENCHMARK(thread_pool_vs_reference)->Arg(1)->Arg(4)->Arg(8)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void thread_pool_vs_reference_inline(benchmark::State& state) {
    side_by_side(state, seconds_of_inline_batch<qx::thread_pool>, seconds_of_inline_batch<reference_pool>);
}
BENCHMARK(thread_pool_vs_reference_inline)->Arg(1)->Arg(4)->Arg(8)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void reference_pool_execute(benchmark::State& state) {
    reference_pool pool(static_cast<int>(state.range(0)));
    feed(state, pool);
}
BENCHMARK(reference_pool_execute)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
