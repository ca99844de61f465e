// Loopback echo of 1 KiB frames through the socket service with 1 and 4 workers, beside a bare
// epoll echo loop written here, with the same clients in the same run; the ratio of the two is
// the service's overhead (goal: at most 1.3). Also connections accepted per second.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/ext/socket_async.h"
#include "libcommon/ext/socket_server.h"
#include "tests/support/loopback.h"

namespace {

constexpr std::size_t frame = 1024;
constexpr int clients = 8;
constexpr int round_trips = 200;  // per client and iteration

// Frames per second of each run, by name, for the ratios printed at the end.
std::mutex results_lock;
std::map<std::string, double> results;

int connect_loopback(int port) { return qx::test::loopback_connect(static_cast<std::uint16_t>(port), true); }

int port_of(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

bool exchange(int fd, const unsigned char* out, unsigned char* in) {
    std::size_t off = 0;
    while (off < frame) {
        const ssize_t n = ::send(fd, out + off, frame - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    off = 0;
    while (off < frame) {
        const ssize_t n = ::recv(fd, in + off, frame - off, 0);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// The same clients for both servers: each connection does its round trips in its own thread.
struct client_set {
    std::vector<int> fds;
    explicit client_set(int port) {
        for (int i = 0; i < clients; ++i) fds.push_back(connect_loopback(port));
    }
    ~client_set() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    bool run() {
        std::atomic<bool> ok{true};
        std::vector<std::thread> threads;
        for (int fd : fds) {
            threads.emplace_back([fd, &ok] {
                unsigned char out[frame], in[frame];
                for (std::size_t i = 0; i < frame; ++i) out[i] = static_cast<unsigned char>(i);
                for (int r = 0; r < round_trips; ++r)
                    if (fd < 0 || !exchange(fd, out, in)) {
                        ok = false;
                        return;
                    }
            });
        }
        for (auto& t : threads) t.join();
        return ok;
    }
};

// The reference: one thread, one epoll set, read and write back at once.
class bare_echo {
public:
    bare_echo() {
        std::uint16_t p = 0;
        listener_ = qx::test::loopback_listener(128, p, SOCK_NONBLOCK);
        port = p;
        epool_ = ::epoll_create1(EPOLL_CLOEXEC);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        add(listener_);
        add(stop_);
        thread_ = std::thread([this] { loop(); });
    }
    int port = 0;

    ~bare_echo() {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(stop_, &one, sizeof one);
        thread_.join();
        for (int fd : open_) ::close(fd);
        ::close(listener_);
        ::close(stop_);
        ::close(epool_);
    }

private:
    void add(int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(epool_, EPOLL_CTL_ADD, fd, &ev);
    }
    void loop() {
        unsigned char buffer[64 * 1024];
        for (;;) {
            epoll_event ev[64];
            const int n = ::epoll_wait(epool_, ev, 64, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = ev[i].data.fd;
                if (fd == stop_) return;
                if (fd == listener_) {
                    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c >= 0) {
                        const int one = 1;
                        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                        open_.push_back(c);
                        add(c);
                    }
                    continue;
                }
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    ::epoll_ctl(epool_, EPOLL_CTL_DEL, fd, nullptr);
                    continue;
                }
                std::size_t off = 0;
                while (off < static_cast<std::size_t>(got)) {
                    const ssize_t s = ::send(fd, buffer + off, static_cast<std::size_t>(got) - off, MSG_NOSIGNAL);
                    if (s <= 0) break;
                    off += static_cast<std::size_t>(s);
                }
            }
        }
    }

    int listener_ = -1, epool_ = -1, stop_ = -1;
    std::vector<int> open_;
    std::thread thread_;
};

// An echo connection of the service.
class echo_socket : public qx::socket_async {
public:
    explicit echo_socket(qx::domain d) : socket_async(d, qx::e_tcp) {}
    echo_socket(int fd, qx::domain d) : socket_async(fd, d, qx::e_tcp) {}
    void on_accept(const qx::event_ptr&, qx::socket_async_ptr) override { ++accepted; }
    void on_connect(const qx::event_ptr&) override {}
    void on_read(const qx::event_ptr&, qx::bytes&& data) override { write(std::move(data)); }
    void on_write(const qx::event_ptr&, std::size_t) override {}
    void on_close(const qx::event_ptr&) override { close(); }
    void on_error(const qx::event_ptr&, int) override {}
    qx::socket_async_ptr clone(int fd) const override { return std::make_shared<echo_socket>(fd, qx::e_ipv4); }

    static inline std::atomic<long> accepted{0};
};

struct service_echo {
    qx::socket_service service;
    std::shared_ptr<echo_socket> listener = std::make_shared<echo_socket>(qx::e_ipv4);
    int port = 0;
    explicit service_echo(int workers) {
        service.init("bench", static_cast<std::size_t>(workers), 0);
        listener->listener("127.0.0.1", 0, 1024);
        port = port_of(listener->get_handle());
        service.add_socket(listener);
    }
};

void record(benchmark::State& state, const std::string& name, std::chrono::steady_clock::duration spent) {
    const double seconds = std::chrono::duration<double>(spent).count();
    const double frames = static_cast<double>(state.iterations()) * clients * round_trips;
    state.counters["frames_per_s"] = benchmark::Counter(frames / seconds);
    std::lock_guard g(results_lock);
    results[name] = frames / seconds;
}

template <typename Server>
void echo_run(benchmark::State& state, Server& server, const std::string& name) {
    client_set set(server.port);
    std::chrono::steady_clock::duration spent{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!set.run()) state.SkipWithError("echo failed");
        spent += std::chrono::steady_clock::now() - start;
    }
    state.SetItemsProcessed(state.iterations() * clients * round_trips);
    state.SetBytesProcessed(state.iterations() * clients * round_trips * static_cast<long long>(frame));
    record(state, name, spent);
}

void echo_bare(benchmark::State& state) {
    bare_echo server;
    echo_run(state, server, "bare");
}

void echo_service(benchmark::State& state) {
    service_echo server(static_cast<int>(state.range(0)));
    echo_run(state, server, "service/" + std::to_string(state.range(0)));
}

// Connections opened and closed in a row from four threads; items are accepted connections.
void accept_service(benchmark::State& state) {
    service_echo server(static_cast<int>(state.range(0)));
    echo_socket::accepted = 0;
    constexpr int per_thread = 250;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < per_thread; ++i) {
                    const int fd = connect_loopback(server.port);
                    if (fd >= 0) ::close(fd);
                }
            });
        for (auto& t : threads) t.join();
    }
    const long target = static_cast<long>(state.iterations()) * 4 * per_thread;
    // The count is of connections the service took, not of connect calls.
    while (echo_socket::accepted.load() < target) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.SetItemsProcessed(target);
}

}  // namespace

BENCHMARK(echo_bare)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(echo_service)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(accept_service)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::lock_guard g(results_lock);
    const auto bare = results.find("bare");
    if (bare == results.end()) return 0;
    for (const auto& [name, rate] : results) {
        if (name == "bare") continue;
        // Time per frame through the service over time per frame through the bare loop.
        std::printf("echo %s: %.0f frames/s, ratio to the bare epoll loop %.2f (goal <= 1.30)\n", name.c_str(), rate,
                    bare->second / rate);
    }
    return 0;
}
