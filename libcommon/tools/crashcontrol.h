// Crash control: symbolised backtraces for crashes, uncaught exceptions and exception objects.
#pragma once

#include <csignal>
#include <string>
#include <vector>

namespace qx {

class crashcontrol {
public:
    using handler_sigaction = void (*)(int, siginfo_t*, void*);

    // Return addresses of interest, innermost first.
    class StacktraceAddr {
    public:
        StacktraceAddr(void* const* Stacktrace, int Size, int StacktraceStart, int StacktraceDepth);
        void* get_address(std::size_t index) const { return buffer_.at(index); }
        std::size_t get_size() const { return buffer_.size(); }

    private:
        std::vector<void*> buffer_;
    };

    static bool set_crash_monitoring();
    static int reg_backtrace(handler_sigaction handler, int signal);
    static void crash_handler(int signal, siginfo_t* info, void* context);
    static void terminate_handler();
    static void backtrace_stderr();
    static void backtrace_exception();
    // Backtrace text of the calling point, dropping Depth innermost and Start outermost frames.
    static std::string backtrace(int Start, int Depth);
    static std::string stacktrace2str(StacktraceAddr&& addresses);
    static std::string addr2str(const std::string& path, unsigned long address);
    static std::string demangle_function_name(const std::string& name);
};

}  // namespace qx
