// Receives what the process sends to the system log, as a syslog daemon would: the body runs in a
// forked child inside a private mount namespace whose /dev/log is a datagram socket of the child.
// Needs root (CAP_SYS_ADMIN); without it the capture fails loudly.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qx_test {

struct syslog_capture_result {
    bool ok = false;
    std::string error;                 // why the capture itself failed
    std::vector<std::string> records;  // datagrams in arrival order
};

namespace detail {

inline void put_frame(int fd, const std::string& text) {
    std::uint32_t n = static_cast<std::uint32_t>(text.size());
    [[maybe_unused]] ssize_t a = ::write(fd, &n, sizeof n);
    [[maybe_unused]] ssize_t b = ::write(fd, text.data(), text.size());
}

[[noreturn]] inline void child_fail(int fd, const std::string& why) {
    put_frame(fd, "!" + why + ": " + std::strerror(errno));
    ::_exit(2);
}

}  // namespace detail

// Runs Body in the child and collects up to Expected records, while it runs and then until 3 s
// pass without one.
// Body's false result is reported as a failure.
inline syslog_capture_result capture_syslog(const std::function<bool()>& Body, std::size_t Expected) {
    syslog_capture_result out;
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
        out.error = "pipe";
        return out;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        out.error = "fork";
        return out;
    }
    if (pid == 0) {
        ::close(pipefd[0]);
        const int w = pipefd[1];
        if (::unshare(CLONE_NEWNS) != 0) detail::child_fail(w, "unshare(CLONE_NEWNS) needs root");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) detail::child_fail(w, "mount private");
        if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755,size=1m") != 0) detail::child_fail(w, "mount tmpfs");
        int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) detail::child_fail(w, "socket");
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) detail::child_fail(w, "bind /dev/log");
        // A connection inherited from the parent would still point at the old /dev/log.
        ::closelog();
        // Records are taken while the body runs: the socket queues only a few datagrams
        // (net.unix.max_dgram_qlen), and a full queue would block the body's syslog().
        std::mutex frames;
        std::atomic<bool> body_done{false};
        std::thread reader([&] {
            std::size_t got = 0;
            std::chrono::steady_clock::time_point quiet_since{};
            while (got < Expected) {
                pollfd p{s, POLLIN, 0};
                const int ready = ::poll(&p, 1, 50);
                if (ready < 0 && errno != EINTR) break;
                const auto now = std::chrono::steady_clock::now();
                if (ready <= 0) {
                    if (!body_done) continue;
                    if (quiet_since == std::chrono::steady_clock::time_point{}) quiet_since = now;
                    if (now - quiet_since > std::chrono::seconds(3)) break;
                    continue;
                }
                quiet_since = {};
                char buffer[8192];
                ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                std::lock_guard lock(frames);
                detail::put_frame(w, "=" + std::string(buffer, static_cast<std::size_t>(n)));
                ++got;
            }
        });
        // A failed expectation inside the body is recorded in this process only; one the test
        // recorded before the fork is not the body's.
        const bool failed_before = ::testing::Test::HasFailure();
        if (!Body() || (!failed_before && ::testing::Test::HasFailure())) {
            std::lock_guard lock(frames);
            detail::put_frame(w, "!body failed");
            ::_exit(3);
        }
        body_done = true;
        reader.join();
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string data;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(pipefd[0], chunk, sizeof chunk);
        if (n <= 0) break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::size_t pos = 0;
    while (pos + 4 <= data.size()) {
        std::uint32_t n;
        std::memcpy(&n, data.data() + pos, 4);
        pos += 4;
        std::string frame = data.substr(pos, n);
        pos += n;
        if (!frame.empty() && frame[0] == '!')
            out.error += frame.substr(1);
        else if (!frame.empty())
            out.records.push_back(frame.substr(1));
    }
    out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.error.empty();
    if (!out.ok && out.error.empty()) out.error = "child status " + std::to_string(status);
    return out;
}

// Every captured record and the text log at LogFile show Present and nothing of Absent.
inline void expect_logs_show_without(const syslog_capture_result& Result, const std::string& LogFile,
                                     const std::string& Present, const std::string& Absent) {
    for (const std::string& r : Result.records) {
        EXPECT_NE(r.find(Present), std::string::npos) << r;
        EXPECT_EQ(r.find(Absent), std::string::npos) << r;
    }
    std::ifstream in(LogFile);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(Present), std::string::npos) << text;
    EXPECT_EQ(text.find(Absent), std::string::npos) << text;
}

}  // namespace qx_test
