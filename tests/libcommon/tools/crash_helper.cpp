// Child program for the crash-report tests: arms crash monitoring, then fails as argv[1] asks.
// Built with debug information and without inlining so that its own frames show in backtraces.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/tools/crashcontrol.h"

namespace qx_test {

int* volatile null_target = nullptr;

__attribute__((noinline)) void fault_here(int* target) { *target = 42; }

__attribute__((noinline)) void throw_runtime_error() { throw std::runtime_error("x"); }

__attribute__((noinline)) void throw_int() { throw 42; }

__attribute__((noinline)) void throw_with_backtrace() {
    qx::qxls_exception::throw_exception(qx::e_internal, qx::exception_codes::undefined, true, QX_FILE, __LINE__);
}

}  // namespace qx_test

int main(int argc, char** argv) {
    qx::crashcontrol::set_crash_monitoring();
    // A crashed process must end without running exit handlers or static destructors.
    std::atexit([] { std::fputs("exit handler ran\n", stderr); });
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "segv") == 0) qx_test::fault_here(qx_test::null_target);
    if (std::strcmp(mode, "segv_threads") == 0) {
        // Several threads fault at once: one report, then the process ends.
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([] { qx_test::fault_here(qx_test::null_target); });
        for (auto& t : threads) t.join();
    }
    if (std::strcmp(mode, "segv_stderr_locked") == 0) {
        // Another thread holds stderr's lock for ever: the report cannot be written.
        std::atomic<bool> held{false};
        std::thread([&held] {
            ::flockfile(stderr);
            held = true;
            for (;;) ::pause();
        }).detach();
        while (!held) std::this_thread::yield();
        qx_test::fault_here(qx_test::null_target);
    }
    if (std::strcmp(mode, "runtime_error") == 0) qx_test::throw_runtime_error();
    if (std::strcmp(mode, "int") == 0) qx_test::throw_int();
    if (std::strcmp(mode, "terminate") == 0) std::terminate();
    if (std::strcmp(mode, "backtrace") == 0) {
        try {
            qx_test::throw_with_backtrace();
        } catch (const qx::qxls_exception& e) {
            std::fputs(e.backtrace().c_str(), stdout);
            return 0;
        }
    }
    return 2;
}
