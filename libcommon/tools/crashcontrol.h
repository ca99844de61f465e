// Crash control: symbolised backtraces for crashes, uncaught exceptions and exception objects.
// Addresses are mapped to their loaded object and resolved to file:line and function with libbfd.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

namespace qx {

class crashcontrol {
public:
    using handler_sigaction = void (*)(int, siginfo_t*, void*);

    // Return addresses of interest, innermost first: drops StacktraceDepth innermost and
    // StacktraceStart outermost entries of a raw backtrace.
    class StacktraceAddr {
    public:
        StacktraceAddr(void* const* Stacktrace, int Size, int StacktraceStart, int StacktraceDepth);
        void* get_address(std::size_t index) const { return buffer_.at(index); }
        std::size_t get_size() const { return buffer_.size(); }

    private:
        std::vector<void*> buffer_;
    };

    // Raw backtraces hold at most this many entries.
    static constexpr int max_frames = 20;

    // Installs the SIGSEGV handler and the terminate handler; ends the process when that fails.
    static bool set_crash_monitoring();
    // Installs handler for each signal given; 0 or the first failing sigaction result.
    template <typename... Signals>
    static int reg_backtrace(handler_sigaction handler, int signal, Signals... more) {
        int rc = reg_one(handler, signal);
        if constexpr (sizeof...(more) > 0)
            if (rc == 0) rc = reg_backtrace(handler, more...);
        return rc;
    }
    static void crash_handler(int signal, siginfo_t* info, void* context);
    [[noreturn]] static void terminate_handler();
    static void backtrace_stderr();
    static void backtrace_exception();
    // Backtrace text of the calling point, dropping Depth innermost and Start outermost frames.
    static std::string backtrace(int Start, int Depth);
    // Symbolised text of raw return addresses; each address's line is worked out once per process.
    static std::string stacktrace2str(StacktraceAddr&& addresses);
    // One backtrace line for an address relative to the load base of the object in path; lines of
    // objects that could be read are remembered.
    static std::string addr2str(const std::string& path, unsigned long address);
    static std::string demangle_function_name(const std::string& name);

private:
    static int reg_one(handler_sigaction handler, int signal);
};

}  // namespace qx
