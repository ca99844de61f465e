#include "libcommon/tools/crashcontrol.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#ifndef QX_EXTRA_FRAMES
#define QX_EXTRA_FRAMES 0
#endif

namespace {

using qx::crashcontrol;

// Frames that a sanitizer runtime inserts between the handler and the code of interest.
constexpr int extra_frames = QX_EXTRA_FRAMES;

struct child_result {
    std::string out;
    std::string err;
    int status = 0;
};

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Runs the crash helper with one mode; stdout and stderr are captured through files so that
// neither pipe can fill up while the other is read.
child_result run_helper(const std::string& mode) {
    const char* env = std::getenv("QX_CRASH_HELPER");
    std::string helper = env != nullptr ? env : QX_CRASH_HELPER;
    char out_name[] = "/tmp/qx_crash_out_XXXXXX";
    char err_name[] = "/tmp/qx_crash_err_XXXXXX";
    int out_fd = ::mkstemp(out_name);
    int err_fd = ::mkstemp(err_name);
    child_result result;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        ::execl(helper.c_str(), helper.c_str(), mode.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // A child that hangs is killed after two minutes: its status then tells a signal, not an exit.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (::waitpid(pid, &result.status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &result.status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::lseek(out_fd, 0, SEEK_SET);
    ::lseek(err_fd, 0, SEEK_SET);
    result.out = read_all(out_fd);
    result.err = read_all(err_fd);
    ::close(out_fd);
    ::close(err_fd);
    ::unlink(out_name);
    ::unlink(err_name);
    return result;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

// Index of the first line matching re, or -1.
int find_line(const std::vector<std::string>& lines, const std::string& re) {
    std::regex pattern(re);
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (std::regex_match(lines[i], pattern)) return static_cast<int>(i);
    return -1;
}

TEST(crashcontrol, segmentation_fault_report) {
    child_result r = run_helper("segv");
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    auto lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Signal: Segmentation fault(11)");
    // The faulting function first, then its caller; plain symbols like main get "()".
    int fault = find_line(lines, R"(File crash_helper\.cpp:\d+, in qx_test::fault_here\(int\*\))");
    int caller = find_line(lines, R"(File crash_helper\.cpp:\d+, in main\(\))");
    EXPECT_EQ(fault, 1 + extra_frames) << r.err;
    EXPECT_GT(caller, fault) << r.err;
    EXPECT_LE(lines.size(), 1u + 20u);
    EXPECT_EQ(r.err.find("exit handler ran"), std::string::npos) << r.err;
}

// A report that cannot be written (stderr's lock held by another thread for ever) still ends the
// process with status 1, once its deadline has passed.
TEST(crashcontrol, a_report_that_cannot_finish_still_ends_the_process) {
    child_result r = run_helper("segv_stderr_locked");
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_EQ(r.err.find("exit handler ran"), std::string::npos) << r.err;
}

TEST(crashcontrol, faults_on_several_threads_give_one_report) {
    child_result r = run_helper("segv_threads");
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_EQ(r.err.rfind("Signal: Segmentation fault(11)\n", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("Signal:", 1), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("in qx_test::fault_here(int*)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("exit handler ran"), std::string::npos) << r.err;
}

TEST(crashcontrol, uncaught_exception_reports) {
    struct row {
        const char* mode;
        std::string head;      // exact start of stderr
        const char* thrower;   // a backtrace line that must follow
    };
    const row rows[] = {
        {"runtime_error",
         "Terminate handler:\nTerminating with uncaught exception of type std::runtime_error with: x\n",
         R"(File crash_helper\.cpp:\d+, in qx_test::throw_runtime_error\(\))"},
        // No line break after the text for a type not derived from std::exception.
        {"int", "Terminate handler:\nTerminating with uncaught exception of type int undefined exceptionFile ",
         R"(File crash_helper\.cpp:\d+, in qx_test::throw_int\(\))"},
        {"terminate", "Terminate handler:\nFile ", R"(File crash_helper\.cpp:\d+, in main\(\))"},
    };
    for (const auto& r : rows) {
        child_result c = run_helper(r.mode);
        EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGABRT) << r.mode << " status " << c.status;
        EXPECT_EQ(c.err.substr(0, r.head.size()), r.head) << r.mode << "\n" << c.err;
        EXPECT_GE(find_line(lines_of(c.err), r.thrower), 0) << r.mode << "\n" << c.err;
    }
}

TEST(crashcontrol, exception_backtrace_starts_at_throw_site) {
    child_result r = run_helper("backtrace");
    ASSERT_TRUE(WIFEXITED(r.status));
    ASSERT_EQ(WEXITSTATUS(r.status), 0) << r.err;
    // An ordinary exit runs the helper's exit handler (the crash tests check it stays silent).
    EXPECT_NE(r.err.find("exit handler ran"), std::string::npos) << r.err;
    auto lines = lines_of(r.out);
    if (extra_frames > 0 && !lines.empty()) lines.erase(lines.begin(), lines.begin() + extra_frames);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(File crash_helper\.cpp:\d+, in qx_test::throw_with_backtrace\(\))")))
        << r.out;
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(File crash_helper\.cpp:\d+, in main\(\))"))) << r.out;
}

TEST(crashcontrol, address_cuts) {
    void* raw[8];
    for (int i = 0; i < 8; ++i) raw[i] = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x1000 + i));
    struct row {
        int size, start, depth;
        std::vector<int> kept;
    };
    const row rows[] = {
        {8, 3, 2, {2, 3, 4}},
        {8, 3, 3, {3, 4}},
        {5, 3, 2, {}},  // 5 entries or fewer leave nothing with start 3 and depth 2
        {6, 3, 2, {2}},
        {6, 3, 3, {}},
        {8, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
        {8, 0, -1, {}},
        {0, 0, 0, {}},
    };
    for (const auto& r : rows) {
        crashcontrol::StacktraceAddr cut(raw, r.size, r.start, r.depth);
        ASSERT_EQ(cut.get_size(), r.kept.size()) << r.size << "/" << r.start << "/" << r.depth;
        for (std::size_t i = 0; i < r.kept.size(); ++i) EXPECT_EQ(cut.get_address(i), raw[r.kept[i]]);
    }
    EXPECT_EQ(crashcontrol::stacktrace2str(crashcontrol::StacktraceAddr(raw, 0, 0, 0)), "");
}

TEST(crashcontrol, unmapped_address_replaces_the_text) {
    void* raw[] = {reinterpret_cast<void*>(&crashcontrol::backtrace_stderr), reinterpret_cast<void*>(static_cast<std::uintptr_t>(16))};
    EXPECT_EQ(crashcontrol::stacktrace2str(crashcontrol::StacktraceAddr(raw, 2, 0, 0)),
              "dl_iterate_phdr() didn't find a match\n");
}

TEST(crashcontrol, function_names) {
    struct row {
        std::string raw, shown;
    };
    const row rows[] = {
        {"", "??"},
        {"main", "main()"},
        {"_ZN2qx12crashcontrol16backtrace_stderrEv", "qx::crashcontrol::backtrace_stderr()"},
        {"_ZN7qx_test10fault_hereEPi", "qx_test::fault_here(int*)"},
        // Demangled text ending in const: raw name and "()".
        {"_ZNK2qx4uuid7is_nullEv", "_ZNK2qx4uuid7is_nullEv()"},
        // Not a function: a demangled data symbol has no parameter list.
        {"_ZN7qx_test11null_targetE", "_ZN7qx_test11null_targetE()"},
    };
    for (const auto& r : rows) EXPECT_EQ(crashcontrol::demangle_function_name(r.raw), r.shown) << r.raw;
}

TEST(crashcontrol, object_file_failures_are_lines) {
    const std::string build = std::getenv("QX_BUILD_DIR") != nullptr ? std::getenv("QX_BUILD_DIR") : "";
    const std::string source = std::getenv("QX_SOURCE_DIR") != nullptr ? std::getenv("QX_SOURCE_DIR") : QX_SOURCE_DIR;
    const std::string missing = "/nonexistent/qx_object";
    const std::string text = source + "/tests/libcommon/tools/crashcontrol_test.cpp";
    EXPECT_EQ(crashcontrol::addr2str(missing, 0x10), "Cannot open the binary file '" + missing + "'\n");
    EXPECT_EQ(crashcontrol::addr2str(text, 0x10), "Unknown format of the binary file '" + text + "'\n");
    if (!build.empty()) {
        const std::string archive = build + "/libcommon/libqxcommon.a";
        EXPECT_EQ(crashcontrol::addr2str(archive, 0x10), "Cannot get addresses from the archive '" + archive + "'\n");
    }
    // An address in no section of a real object: no line information.
    EXPECT_EQ(crashcontrol::addr2str("/proc/self/exe", 0x7fffffff0000ul), "File unknown, address: 0x7fffffff0000\n");
}

TEST(crashcontrol, backtrace_from_several_threads) {
    std::vector<std::string> texts(4);
    std::vector<std::thread> threads;
    for (auto& t : texts) threads.emplace_back([&t] { t = crashcontrol::backtrace(0, 0); });
    for (auto& t : threads) t.join();
    for (const auto& t : texts) {
        EXPECT_FALSE(t.empty());
        EXPECT_EQ(t.find("Cannot"), std::string::npos) << t;
        EXPECT_EQ(t.find("didn't find"), std::string::npos) << t;
    }
}

}  // namespace
