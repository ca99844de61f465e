// The qxlsd program started as a child in a private mount namespace: /etc is an overlay whose
// private upper layer holds the given /etc/qxlsd.conf, /dev is a private tmpfs with the few
// devices the server uses, the host's /dev/shm and, bind-mounted at /dev/log, a datagram socket
// of the caller's.
// Needs root. Shared by the daemon's end-to-end tests and its benchmarks.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qx::test {

struct daemon_options {
    std::string program;               // the qxlsd binary
    std::vector<std::string> args;     // its options; none: daemon mode
    std::string config;                // the text of /etc/qxlsd.conf
    std::string ns_dir;                // an empty folder for the namespace's private mounts
    std::string syslog_socket;         // bound by the caller; empty: no /dev/log
    std::string output;                // standard output and error go to this file
    std::vector<std::string> env = {};  // NAME=VALUE entries that replace the inherited ones
};

// Starts the child; returns its pid (or -1).
inline pid_t spawn_daemon(const daemon_options& O) {
    const std::string upper = O.ns_dir + "/upper", work = O.ns_dir + "/work", conf = upper + "/qxlsd.conf";
    const std::string overlay = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    std::vector<std::string> args{O.program};
    args.insert(args.end(), O.args.begin(), O.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = O.env;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        const std::string name(*e, eq ? static_cast<std::size_t>(eq - *e) : std::strlen(*e));
        bool replaced = false;
        for (const auto& mine : O.env) replaced = replaced || mine.rfind(name + "=", 0) == 0;
        if (!replaced) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    auto fail = [](const char* what) {
        const int e = errno;
        (void)!::write(2, what, std::strlen(what));
        (void)!::write(2, ": ", 2);
        (void)!::write(2, std::strerror(e), std::strlen(std::strerror(e)));
        (void)!::write(2, "\n", 1);
        ::_exit(127);
    };
    const int fd = ::open(O.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("open output");
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null, 0);
    if (::setsid() < 0) fail("setsid");
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make-rprivate");
    if (::mount("qxtest", O.ns_dir.c_str(), "tmpfs", 0, "mode=0700") != 0) fail("tmpfs");
    if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0700) != 0) fail("mkdir");
    const int cf = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (cf < 0) fail("open configuration");
    if (::write(cf, O.config.data(), O.config.size()) != static_cast<ssize_t>(O.config.size())) fail("write");
    ::close(cf);
    if (::mount("overlay", "/etc", "overlay", 0, overlay.c_str()) != 0) fail("overlay on /etc");
    // The host's /dev/shm stays reachable in the private /dev (benchmarks keep their stores there).
    const int shm = ::open("/dev/shm", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (::mount("qxdev", "/dev", "tmpfs", 0, "mode=0755") != 0) fail("tmpfs on /dev");
    if (shm >= 0) {
        const std::string from = "/proc/self/fd/" + std::to_string(shm);
        if (::mkdir("/dev/shm", 01777) != 0 || ::mount(from.c_str(), "/dev/shm", nullptr, MS_BIND | MS_REC, nullptr) != 0)
            fail("/dev/shm");
        ::close(shm);
    }
    if (::mknod("/dev/null", S_IFCHR | 0666, ::makedev(1, 3)) != 0) fail("mknod /dev/null");
    if (::mknod("/dev/random", S_IFCHR | 0666, ::makedev(1, 8)) != 0) fail("mknod /dev/random");
    if (::mknod("/dev/urandom", S_IFCHR | 0666, ::makedev(1, 9)) != 0) fail("mknod /dev/urandom");
    if (!O.syslog_socket.empty()) {
        const int lf = ::open("/dev/log", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (lf < 0) fail("/dev/log");
        ::close(lf);
        if (::mount(O.syslog_socket.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0) fail("bind /dev/log");
    }
    ::execve(argv[0], argv.data(), envp.data());
    fail("execve");
    return -1;
}

// Exit status; -1 when it ended by a signal, or did not end within Limit (it is then killed).
inline int wait_daemon(pid_t Pid, std::chrono::milliseconds Limit) {
    const auto end = std::chrono::steady_clock::now() + Limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(Pid, &status, WNOHANG);
        if (done == Pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(Pid, SIGKILL);
    ::waitpid(Pid, &status, 0);
    return -1;
}

inline bool daemon_alive(pid_t Pid) {
    int status = 0;
    return ::waitpid(Pid, &status, WNOHANG) == 0;
}

}  // namespace qx::test
