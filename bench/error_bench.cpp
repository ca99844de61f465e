// A coded error with a backtrace, thrown and caught a few frames down, beside std::runtime_error
// thrown and caught the same way, on 1 and 4 threads: the ratio of the two is what the error
// path costs above the language's own exceptions. The backtrace is recorded, never printed, as
// for an error caused by client input that only becomes a reply code.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "libcommon/core/qxls_exception.h"

namespace {

[[gnu::noinline]] void raise_coded(int depth) {
    if (depth > 0) {
        raise_coded(depth - 1);
        benchmark::ClobberMemory();
        return;
    }
    qx::qxls_exception::throw_exception(qx::e_internal, qx::exception_codes::filter, true, QX_FILE, __LINE__);
}

[[gnu::noinline]] void raise_std(int depth) {
    if (depth > 0) {
        raise_std(depth - 1);
        benchmark::ClobberMemory();
        return;
    }
    throw std::runtime_error("Internal:" + qx::exception_codes::get_message(qx::exception_codes::filter));
}

constexpr int depth = 4;

void error_coded(benchmark::State& state) {
    for (auto _ : state) {
        try {
            raise_coded(depth);
        } catch (const qx::qxls_exception& e) {
            benchmark::DoNotOptimize(e.code());
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(error_coded)->Threads(1)->Threads(4)->UseRealTime();

void error_runtime_error(benchmark::State& state) {
    for (auto _ : state) {
        try {
            raise_std(depth);
        } catch (const std::runtime_error& e) {
            benchmark::DoNotOptimize(e.what());
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(error_runtime_error)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
