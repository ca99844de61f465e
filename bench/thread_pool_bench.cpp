// Queued tasks executed per second by the thread pool with 1, 4 and 8 workers, beside a plain
// mutex and condition-variable pool of std::function tasks fed the same way in the same run: the
// ratio of the two is the pool's cost for its futures and its descriptor work.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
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

template <typename Pool>
void feed(benchmark::State& state, Pool& pool) {
    auto done = std::make_shared<qx::event>(false);
    std::atomic<int> left{0};
    for (auto _ : state) {
        left = batch;
        for (int i = 0; i < batch; ++i)
            pool.execute([&left, done] {
                if (--left == 0) done->signal();
            });
        done->wait(std::chrono::milliseconds(60000));
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void thread_pool_execute(benchmark::State& state) {
    qx::thread_pool pool;
    pool.start(static_cast<int>(state.range(0)));
    feed(state, pool);
    pool.close();
}
BENCHMARK(thread_pool_execute)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void reference_pool_execute(benchmark::State& state) {
    reference_pool pool(static_cast<int>(state.range(0)));
    feed(state, pool);
}
BENCHMARK(reference_pool_execute)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
