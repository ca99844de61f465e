// Queued tasks executed per second by a thread pool with 1, 2, 4 and 8 workers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "libcommon/core/thread_pool.h"

namespace {

void BM_thread_pool_execute(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    constexpr int batch = 10000;
    qx::thread_pool pool;
    pool.start(workers);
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
    pool.close();
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_thread_pool_execute)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
