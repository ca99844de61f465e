// A socket that records its callbacks, a listener that builds them, and plain blocking clients on
// loopback, for the tests of the asynchronous socket and the socket service.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/ext/socket_async.h"
#include "libcommon/ext/socket_server.h"

namespace qx_test {

using namespace std::chrono_literals;
using qx::bytes;

// Waits until Pred holds, polling; false after Limit.
inline bool wait_until(const std::function<bool()>& Pred, std::chrono::milliseconds Limit = 20s) {
    // The deadline is taken from the steady clock, so a change of the system time while waiting
    // can't shorten or stretch it.
    const auto end = std::chrono::steady_clock::now() + Limit;
    while (!Pred()) {
        // Checked only after Pred has failed, so Pred runs at least once even when Limit is zero.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// What the sockets of one test saw.
struct probe {
    // One probe is shared by a listener and the connections cloned from it, so these are totals
    // over them. The counters are atomic because callbacks and the waiting test may run on
    // different threads.
    std::atomic<int> accepts{0};
    std::atomic<int> connects{0};
    std::atomic<int> closes{0};
    std::atomic<int> errors{0};
    std::atomic<int> last_error{0};
    std::atomic<long long> read_bytes{0};
    std::atomic<int> concurrent_reads{0};  // readers inside on_read of one socket at once, max seen
    // Guards writes, the one field here that isn't atomic. A test takes it too when it reads the
    // vector while sockets are live.
    std::mutex lock;
    std::vector<std::size_t> writes;  // on_write counts, in order
};

class test_socket;
using test_socket_ptr = std::shared_ptr<test_socket>;

// Behaviour of accepted connections.
struct behaviour {
    // The callbacks read these fields without a lock, so set them before connections and data
    // arrive.
    bool echo = false;              // write back what was read
    int send_buffer = 0;            // SO_SNDBUF of accepted connections, when not 0
    std::function<void(test_socket&, const bytes&)> on_read;  // extra work per read
    std::function<void(test_socket&)> on_accept;              // extra work per accept
};

class test_socket : public qx::socket_async, public std::enable_shared_from_this<test_socket> {
public:
    test_socket(qx::domain Domain, std::shared_ptr<probe> Probe, std::shared_ptr<behaviour> How)
        : socket_async(Domain, qx::e_tcp), domain_kind_(Domain), probe_(std::move(Probe)), how_(std::move(How)) {}
    // Wraps a descriptor that already exists. clone uses it for an accepted connection.
    test_socket(int Fd, qx::domain Domain, std::shared_ptr<probe> Probe, std::shared_ptr<behaviour> How)
        : socket_async(Fd, Domain, qx::e_tcp), domain_kind_(Domain), probe_(std::move(Probe)), how_(std::move(How)) {}

    void on_accept(const qx::event_ptr&, qx::socket_async_ptr Accepted) override {
        ++probe_->accepts;
        // The downcast holds because clone makes each accepted connection a test_socket.
        if (how_->on_accept) how_->on_accept(static_cast<test_socket&>(*Accepted));
    }
    void on_connect(const qx::event_ptr&) override { ++probe_->connects; }
    void on_read(const qx::event_ptr&, bytes&& Data) override {
        // The count includes this call, so 1 means no other reader was inside this socket and 2
        // means two overlapped.
        const int inside = ++reading_;
        if (inside > probe_->concurrent_reads) probe_->concurrent_reads = inside;
        probe_->read_bytes += static_cast<long long>(Data.size());
        {
            // The lock covers only the append. It is released before the echo and the hook, so a
            // hook may call received() on this socket without deadlocking on the non-recursive
            // mutex.
            std::lock_guard g(received_lock_);
            received_.insert(received_.end(), Data.begin(), Data.end());
        }
        // The bytes are recorded before they are echoed, so a client that has got its echo will
        // also find them in received(). Data is not moved here because the hook below still reads
        // it.
        if (how_->echo) write(Data);
        if (how_->on_read) how_->on_read(*this, Data);
        // Left until after the echo and the hook, so a slow hook still counts as being inside
        // on_read.
        --reading_;
    }
    void on_write(const qx::event_ptr&, std::size_t Count) override {
        std::lock_guard g(probe_->lock);
        probe_->writes.push_back(Count);
    }
    void on_close(const qx::event_ptr&) override {
        // A socket with no handle left is not counted again, which keeps the close counts at one
        // per connection when the callback repeats.
        if (get_handle() == -1) return;
        close();
        // Counted after close(), so a test that waits for the count knows that the call has
        // returned. closed_ belongs to this socket, closes to the whole probe.
        ++closed_;
        ++probe_->closes;
    }
    void on_error(const qx::event_ptr&, int Error) override {
        ++probe_->errors;
        probe_->last_error = Error;
    }
    qx::socket_async_ptr clone(int Fd) const override {
        // The new socket shares the probe and behaviour instead of copying them, so its callbacks
        // add to the listener's totals and follow the same settings.
        auto s = std::make_shared<test_socket>(Fd, domain_kind_, probe_, how_);
        s->set_soft_buffer(get_soft_buffer());
        // Read when the connection is cloned, so a later change of send_buffer affects only later
        // connections. A small buffer makes writes fill up sooner when the client doesn't read.
        if (how_->send_buffer != 0)
            ::setsockopt(Fd, SOL_SOCKET, SO_SNDBUF, &how_->send_buffer, sizeof how_->send_buffer);
        return s;
    }

    // The protected operations, for the tests.
    void send(bytes Chunk) { write(std::move(Chunk)); }
    void send_disconnect() { write_disconnect(); }
    int accept_one() { return do_accept(); }
    // Runs the read step straight from the test with no event. Closed is the operation's second
    // result, next to the bytes.
    bytes read_now(bool& Closed) { return do_read(nullptr, Closed); }
    ssize_t write_now() { return do_write(nullptr); }
    bool shut(qx::hot_shutdown How) { return shutdown(How); }
    int pending_error() const { return get_error(); }
    int soft_buffer() const { return get_soft_buffer(); }

    int closed_count() const { return closed_; }
    bytes received() {
        // Returns a copy made under the lock, so the caller can compare it while more data
        // arrives.
        std::lock_guard g(received_lock_);
        return received_;
    }

private:
    qx::domain domain_kind_;
    std::shared_ptr<probe> probe_;
    std::shared_ptr<behaviour> how_;
    std::atomic<int> closed_{0};
    std::atomic<int> reading_{0};
    std::mutex received_lock_;
    bytes received_;
};

// A loopback address of a family.
struct family_case {
    // domain is the library's name for the family, and family is the system's constant for plain
    // socket calls. Both must describe the same family as host.
    const char* name;
    qx::domain domain;
    int family;
    const char* host;
};
inline const family_case families[] = {
    {"ipv4", qx::e_ipv4, AF_INET, "127.0.0.1"},
    {"ipv6", qx::e_ipv6, AF_INET6, "::1"},
};

// The port a socket is bound to.
inline int local_port(int fd) {
    // Large enough for either family. It starts zeroed, so if getsockname fails the family is 0
    // and the result is port 0.
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// A blocking client connection.
class client {
public:
    client() = default;
    explicit client(const family_case& f, int port, int receive_buffer = 0) { open(f, port, receive_buffer); }
    ~client() { close(); }
    client(const client&) = delete;
    client& operator=(const client&) = delete;
    // The source is left at -1, so its destructor doesn't close the descriptor that now belongs
    // here.
    client(client&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    client& operator=(client&& o) noexcept {
        // Without this check a self-move would close the descriptor and then lose it.
        if (this != &o) {
            close();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }

    // A socket made before it connects (for descriptor-limit tests).
    void create(int family) { fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }
    bool connect_to(const family_case& f, int port) {
        // Zeroed, so the fields not set below, such as the IPv6 scope, stay 0. n becomes the size
        // of the structure really used, not of the storage.
        sockaddr_storage a{};
        socklen_t n = 0;
        if (f.family == AF_INET6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET6, f.host, &v6->sin6_addr);
            n = sizeof *v6;
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, f.host, &v4->sin_addr);
            n = sizeof *v4;
        }
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), n) == 0;
    }
    bool open(const family_case& f, int port, int receive_buffer = 0) {
        create(f.family);
        // Set before connecting, because TCP agrees on window scaling during the handshake and a
        // later change could not fully take effect.
        if (receive_buffer != 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        return connect_to(f, port);
    }
    int fd() const { return fd_; }

    bool send_all(const bytes& data) {
        std::size_t off = 0;
        while (off < data.size()) {
            // send may take only part of the data, so the loop goes on from off: if 4 of 10 bytes
            // are taken, the next call offers the last 6. MSG_NOSIGNAL turns a closed peer into a
            // false result instead of a SIGPIPE that would end the test program.
            const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Exactly N bytes, or fewer when the peer closes or nothing comes within Limit.
    bytes recv_exact(std::size_t n, std::chrono::milliseconds Limit = 20s) {
        bytes out(n);
        std::size_t off = 0;
        const auto end = std::chrono::steady_clock::now() + Limit;
        while (off < n) {
            // The wait is recomputed from one fixed deadline each round, so a peer that trickles
            // bytes can't extend Limit. Less than a whole millisecond rounds down to 0 and ends
            // the loop.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t got = ::recv(fd_, out.data() + off, n - off, 0);
            if (got <= 0) break;
            off += static_cast<std::size_t>(got);
        }
        // Cuts the zero-filled tail, so the size tells the caller how much really came.
        out.resize(off);
        return out;
    }
    // True when the peer closed within Limit (pending bytes are read and dropped).
    bool sees_eof(std::chrono::milliseconds Limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + Limit;
        unsigned char sink[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            const ssize_t got = ::recv(fd_, sink, sizeof sink, 0);
            if (got == 0) return true;
            // A reset counts as a close too. Other errors give false.
            if (got < 0) return errno == ECONNRESET;
        }
    }
    // Closes with a reset instead of a FIN.
    void reset() {
        // Lingering switched on with a timeout of zero makes close drop unsent data and send a
        // reset.
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Makes a second close harmless. The number could by then belong to another descriptor in
        // the process.
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A service with one listener on the loopback address of a family.
struct served {
    std::shared_ptr<probe> seen = std::make_shared<probe>();
    std::shared_ptr<behaviour> how = std::make_shared<behaviour>();
    qx::socket_service service;
    test_socket_ptr listener;
    int port = 0;

    served(const family_case& f, std::size_t workers, std::uint8_t keepalive = 0, std::uint8_t grace = 10,
           int soft_buffer = 4096) {
        // The service is initialised before add_socket hands it the listener, which comes last,
        // once the buffer size and port are settled.
        service.init("test", workers, keepalive, grace);
        listener = std::make_shared<test_socket>(f.domain, seen, how);
        // clone copies this value, so accepted connections get it as well.
        listener->set_soft_buffer(soft_buffer);
        // Port 0 lets the system pick a free one, so tests don't collide. The real number is read
        // back below.
        listener->listener(f.host, 0, 128);
        port = local_port(listener->get_handle());
        service.add_socket(listener);
    }
};

// Deterministic bytes for stream checks.
inline bytes pattern(std::size_t n, unsigned seed = 1) {
    bytes out(n);
    // The same seed gives the same bytes, and a shorter pattern is a prefix of a longer one. The
    // arithmetic wraps at 32 bits by design.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short cycles.
        // With seed 0, x starts at 1, becomes 1015568748, and the first byte is 60.
        b = static_cast<unsigned char>(x >> 24);
    }
    return out;
}

}  // namespace qx_test
