// Station work items per second through the scheduler with 10, 1,000 and 100,000 registered
// stations on a pool of 4 workers, beside the same work queued directly on the same pool in the
// same iterations. Counters: "ratio" is the scheduler's time per item over the direct pool's (goal
// at most 1.5, flat across station counts); "fds" the descriptors the registered stations hold.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libcommon/core/thread_pool.h"
#include "qxlinuxserver/core/agent_station.h"
#include "qxlinuxserver/core/scheduler.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int workers = 4;
constexpr int batch = 10000;  // work items per iteration

// One work item: the same for both paths.
struct work_sink {
    std::atomic<int> left{0};
    qx::event_ptr done = std::make_shared<qx::event>(false);
    void item(const qx::message_storage_ptr& Message) {
        benchmark::DoNotOptimize(Message->message_size.get());
        if (--left == 0) done->signal();
    }
    void arm(int n) { left = n; }
    void wait() { done->wait(std::chrono::milliseconds(60000)); }
};

class bench_station : public qx::agent_station {
public:
    bench_station(int Id, work_sink& Sink)
        : agent_station(qx::bytes{static_cast<unsigned char>(Id), static_cast<unsigned char>(Id >> 8),
                                  static_cast<unsigned char>(Id >> 16)},
                        false),
          sink_(Sink) {}

protected:
    void handle(const qx::message_storage_ptr& Message) override { sink_.item(Message); }

private:
    work_sink& sink_;
};

long open_descriptors() {
    long n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Raises the open-file limit to at least Needed; false when the hard limit cannot be raised.
bool allow_descriptors(rlim_t Needed) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    if (files.rlim_cur >= Needed) return true;
    if (files.rlim_max < Needed) files.rlim_max = Needed;  // needs CAP_SYS_RESOURCE
    files.rlim_cur = Needed;
    return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

qx::message_storage_ptr message(long Number) {
    auto m = std::make_shared<qx::message_storage>();
    m->message_size = Number;
    return m;
}

void BM_scheduler_stations(benchmark::State& state) {
    const int stations = static_cast<int>(state.range(0));
    if (!allow_descriptors(static_cast<rlim_t>(stations) + 1024)) {
        state.SkipWithError("RLIMIT_NOFILE too low for this many stations (see docs/operations-limits.md)");
        return;
    }
    auto pool = std::make_shared<qx::thread_pool>();
    pool->start(workers);
    work_sink sink;
    const long before = open_descriptors();
    std::vector<std::shared_ptr<bench_station>> list;
    list.reserve(static_cast<std::size_t>(stations));
    {
        qx::scheduler sched(pool);
        for (int i = 0; i < stations; ++i) {
            list.push_back(std::make_shared<bench_station>(i, sink));
            sched.registration(list.back());
        }
        const long fds = open_descriptors() - before;

        clock_type::duration scheduled{}, direct{};
        int next = 0;
        for (auto _ : state) {
            // Through the scheduler: the batch goes to consecutive stations, wrapping round.
            sink.arm(batch);
            auto start = clock_type::now();
            for (int i = 0; i < batch; ++i) {
                list[static_cast<std::size_t>(next)]->add_message(message(i));
                if (++next == stations) next = 0;
            }
            sink.wait();
            const auto through = clock_type::now() - start;
            scheduled += through;

            // The same work queued directly on the same pool.
            sink.arm(batch);
            start = clock_type::now();
            for (int i = 0; i < batch; ++i) pool->execute([&sink, m = message(i)] { sink.item(m); });
            sink.wait();
            direct += clock_type::now() - start;

            state.SetIterationTime(std::chrono::duration<double>(through).count());
        }
        state.counters["ratio"] = std::chrono::duration<double>(scheduled).count() /
                                  std::chrono::duration<double>(direct).count();
        state.counters["direct_items/s"] =
            benchmark::Counter(static_cast<double>(state.iterations()) * batch / std::chrono::duration<double>(direct).count());
        state.counters["fds"] = static_cast<double>(fds);
        sched.close();
    }
    pool->close();
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_scheduler_stations)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(16000)  // fits a hard limit of 20,000, common in containers
    ->Arg(100000)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
