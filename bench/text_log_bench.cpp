// Text-log throughput: lines buffered per second through log_client::write, and lines per second
// collected from the buffers into the file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "libcommon/os/qxlssyslog.h"

namespace {

std::string bench_dir() {
    return (std::filesystem::temp_directory_path() / ("qx_text_log_bench_" + std::to_string(::getpid()))).string();
}

void BM_log_client_write(benchmark::State& state) {
    auto log = qx::log_server::get_client();
    long n = 0;
    for (auto _ : state) {
        log->write("station %s sent %d bytes", "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b", static_cast<int>(n++));
        // Keep the buffer from filling up: drain it every so often outside the timing.
        if ((n & 0xffff) == 0) {
            state.PauseTiming();
            qx::log_client::log_data drained;
            log->get_data(drained);
            state.ResumeTiming();
        }
    }
    qx::log_client::log_data drained;
    log->get_data(drained);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_log_client_write)->ThreadRange(1, 8)->UseRealTime();

void BM_log_collect_to_file(benchmark::State& state) {
    const long lines = state.range(0);
    const std::string dir = bench_dir();
    std::filesystem::create_directories(dir);
    qx::log_server::open(dir + "/bench.log");
    auto log = qx::log_server::get_client();
    for (auto _ : state) {
        state.PauseTiming();
        for (long i = 0; i < lines; ++i) log->write("collected line number %d of the batch", static_cast<int>(i));
        state.ResumeTiming();
        qx::log_server::flush();
    }
    qx::log_server::close();
    std::filesystem::remove_all(dir);
    state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_log_collect_to_file)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
