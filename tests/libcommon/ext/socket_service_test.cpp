// The socket service over real loopback connections of both families: many clients on several
// workers, large streams through a small receive buffer, slow readers, idle sweeps, handler
// failures, an ordered stop, descriptor shortage and descriptor reuse under load.
#include "libcommon/ext/socket_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/ext/socket_test_util.h"
#include "support/catch_qx.h"

namespace {

using namespace qx_test;

std::size_t count_entries(const char* folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

// Accepted connections, in accept order.
struct accepted_list {
    std::mutex lock;
    std::vector<test_socket_ptr> sockets;

    void attach(behaviour& how) {
        how.on_accept = [this](test_socket& s) {
            std::lock_guard g(lock);
            sockets.push_back(s.shared_from_this());
        };
    }
    test_socket_ptr at(std::size_t i) {
        std::lock_guard g(lock);
        return i < sockets.size() ? sockets[i] : nullptr;
    }
    std::size_t size() {
        std::lock_guard g(lock);
        return sockets.size();
    }
};

TEST(SocketService_concurrency, ManyClientsAtOnceAreAllServedByFourWorkers) {
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        served s(f, 4);
        s.how->echo = true;
        constexpr int threads = 8, per_thread = 16;
        std::atomic<int> good{0};
        std::vector<std::thread> runners;
        for (int t = 0; t < threads; ++t) {
            runners.emplace_back([&, t] {
                std::vector<client> mine;
                for (int i = 0; i < per_thread; ++i) mine.emplace_back(f, s.port);
                for (int i = 0; i < per_thread; ++i) mine[i].send_all(pattern(1024, t * 100 + i + 1));
                for (int i = 0; i < per_thread; ++i)
                    if (mine[i].recv_exact(1024) == pattern(1024, t * 100 + i + 1)) ++good;
            });
        }
        for (auto& r : runners) r.join();
        EXPECT_EQ(good, threads * per_thread);
        EXPECT_EQ(s.seen->accepts, threads * per_thread);
        // Every peer closed: every connection removed once, the listener stays.
        EXPECT_TRUE(wait_until([&] { return s.seen->closes == threads * per_thread; }));
        EXPECT_TRUE(wait_until([&] { return s.service.size() == 1; }));
        EXPECT_EQ(s.seen->concurrent_reads, 1) << "one connection's input was handled on two workers";
    }
}

TEST(SocketService_concurrency, FourMebibytesThroughATenByteBufferAndBack) {
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        served s(f, 4, 0, 10, 10);
        s.how->echo = true;
        accepted_list conns;
        conns.attach(*s.how);
        client c(f, s.port);
        const bytes data = pattern(4 << 20, 5);
        std::thread sender([&] { EXPECT_TRUE(c.send_all(data)); });
        EXPECT_EQ(c.recv_exact(data.size(), 60s), data);
        sender.join();
        ASSERT_EQ(conns.size(), 1u);
        EXPECT_EQ(conns.at(0)->received(), data);
        EXPECT_EQ(conns.at(0)->soft_buffer(), 10);
    }
}

TEST(SocketService_concurrency, ASlowReaderGetsAWholeLargeChunkAndIsNotSweptMeanwhile) {
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        // Idle limit 2 s; the transfer takes longer, with progress all along.
        served s(f, 2, 1, 1);
        s.how->send_buffer = 16 * 1024;
        accepted_list conns;
        conns.attach(*s.how);
        client c(f, s.port, 16 * 1024);
        ASSERT_TRUE(wait_until([&] { return conns.size() == 1; }));
        const bytes data = pattern(2 << 20, 11);
        conns.at(0)->send(data);
        bytes got;
        while (got.size() < data.size()) {
            bytes part = c.recv_exact(std::min<std::size_t>(32 * 1024, data.size() - got.size()), 10s);
            if (part.empty()) break;
            got.insert(got.end(), part.begin(), part.end());
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(got, data);
        EXPECT_EQ(s.seen->closes, 0) << "swept during the transfer";
        {
            std::lock_guard g(s.seen->lock);
            EXPECT_EQ(s.seen->writes, std::vector<std::size_t>{data.size()});
        }
    }
}

TEST(SocketService_concurrency, AnIdleConnectionIsDroppedAndAnActiveOneKept) {
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        served swept(f, 2, 1, 1);      // idle limit 2 s
        served unswept(f, 2, 0, 1);    // no sweep at all
        client idle(f, swept.port), active(f, swept.port), never(f, unswept.port);
        ASSERT_TRUE(wait_until([&] { return swept.seen->accepts == 2 && unswept.seen->accepts == 1; }));
        const auto end = std::chrono::steady_clock::now() + 4s;
        while (std::chrono::steady_clock::now() < end) {
            ASSERT_TRUE(active.send_all(bytes{0x06}));
            std::this_thread::sleep_for(250ms);
        }
        EXPECT_TRUE(idle.sees_eof(1s));
        EXPECT_FALSE(active.sees_eof(100ms));
        EXPECT_FALSE(never.sees_eof(100ms));
        EXPECT_EQ(swept.seen->closes, 1);
        EXPECT_EQ(unswept.seen->closes, 0);
    }
}

TEST(SocketService_concurrency, QueuedChunksThenDisconnectArriveInOrderBeforeTheClose) {
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        served s(f, 2);
        const bytes a = pattern(10, 1), b = pattern(300000, 2), c = pattern(7, 3);
        s.how->on_accept = [&](test_socket& conn) {
            conn.send(a);
            conn.send(b);
            conn.send(c);
            conn.send_disconnect();
        };
        client peer(f, s.port);
        bytes all = a;
        all.insert(all.end(), b.begin(), b.end());
        all.insert(all.end(), c.begin(), c.end());
        EXPECT_EQ(peer.recv_exact(all.size()), all);
        EXPECT_TRUE(peer.sees_eof());
        EXPECT_TRUE(wait_until([&] { return s.seen->closes == 1 && s.service.size() == 1; }));
        std::lock_guard g(s.seen->lock);
        EXPECT_EQ(s.seen->writes, (std::vector<std::size_t>{a.size(), b.size(), c.size()}));
    }
}

TEST(SocketService_concurrency, PeerCloseAndResetEachRemoveTheConnectionOnce) {
    struct end_case {
        const char* name;
        bool reset;
    } cases[] = {{"close", false}, {"reset", true}};
    for (const auto& f : families) {
        for (const auto& e : cases) {
            SCOPED_TRACE(std::string(f.name) + " " + e.name);
            served s(f, 2);
            accepted_list conns;
            conns.attach(*s.how);
            client peer(f, s.port);
            ASSERT_TRUE(wait_until([&] { return conns.size() == 1; }));
            if (e.reset) {
                peer.reset();
            } else {
                peer.send_all(pattern(5));
                peer.close();
            }
            EXPECT_TRUE(wait_until([&] { return s.seen->closes == 1 && s.service.size() == 1; }));
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(conns.at(0)->closed_count(), 1);
            if (e.reset) {
                EXPECT_EQ(s.seen->errors, 1);
                EXPECT_EQ(s.seen->last_error, ECONNRESET);
            } else {
                EXPECT_EQ(conns.at(0)->received(), pattern(5));
                EXPECT_EQ(s.seen->errors, 0);
            }
        }
    }
}

TEST(SocketService_concurrency, AFailingHandlerDropsOnlyItsOwnConnection) {
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        served s(f, 2);
        s.how->echo = true;
        std::atomic<int> accepts{0};
        s.how->on_accept = [&](test_socket&) {
            if (++accepts == 1) throw std::runtime_error("refused in on_accept");
        };
        s.how->on_read = [](test_socket&, const bytes& data) {
            if (!data.empty() && data[0] == 'X') qx::qxls_exception::throw_exception(qx::e_internal, 16, true, QX_FILE, __LINE__);
        };
        client refused(f, s.port);
        EXPECT_TRUE(refused.sees_eof());
        client bad(f, s.port), good(f, s.port);
        bad.send_all(bytes{'X', 'Y'});
        EXPECT_TRUE(bad.sees_eof());
        good.send_all(bytes{'o', 'k'});
        EXPECT_EQ(good.recv_exact(2), (bytes{'o', 'k'}));
        // The listener is still in service.
        client later(f, s.port);
        later.send_all(bytes{'a'});
        EXPECT_EQ(later.recv_exact(1), bytes{'a'});
    }
}

TEST(SocketService_concurrency, DestroyClosesLiveConnectionsAndJoinsEveryWorker) {
    // A sanitizer may start a thread of its own with the process's second thread: one thread made
    // and joined first keeps it out of the counts.
    std::thread([] {}).join();
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        const std::size_t threads_before = count_entries("/proc/self/task");
        auto s = std::make_unique<served>(f, 4);
        accepted_list conns;
        conns.attach(*s->how);
        EXPECT_EQ(count_entries("/proc/self/task"), threads_before + 4);
        std::vector<client> peers;
        for (int i = 0; i < 10; ++i) peers.emplace_back(f, s->port);
        ASSERT_TRUE(wait_until([&] { return conns.size() == 10 && s->service.size() == 11; }));
        s->service.destroy();
        // A joined thread's /proc entry can outlive the join by a moment; one never joined stays.
        EXPECT_TRUE(wait_until([&] { return count_entries("/proc/self/task") == threads_before; }))
            << count_entries("/proc/self/task") << " threads, " << threads_before << " before";
        EXPECT_EQ(s->service.size(), 0u);
        EXPECT_EQ(s->seen->closes, 11);  // ten connections and the listener
        for (auto& p : peers) EXPECT_TRUE(p.sees_eof());
        for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(conns.at(i)->closed_count(), 1);
        s->service.destroy();
        EXPECT_EQ(s->seen->closes, 11);
        s.reset();
    }
}

TEST(SocketService_concurrency, AConnectorCompletesOnceAndThenReadsAndWrites) {
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        served s(f, 2);
        s.how->echo = true;
        auto seen = std::make_shared<probe>();
        auto how = std::make_shared<behaviour>();
        auto out = std::make_shared<test_socket>(f.domain, seen, how);
        out->connector(f.host, s.port);
        EXPECT_EQ(out->get_role(), qx::e_connector);
        s.service.add_socket(out);
        ASSERT_TRUE(wait_until([&] { return seen->connects == 1; }));
        EXPECT_EQ(out->get_role(), qx::e_socket);
        out->send(pattern(5000, 3));
        EXPECT_TRUE(wait_until([&] { return seen->read_bytes == 5000; }));
        EXPECT_EQ(out->received(), pattern(5000, 3));
        EXPECT_EQ(seen->connects, 1);
    }
}

TEST(SocketService_concurrency, RegistrationFailuresLeaveNothingBehind) {
    served s(families[0], 1);
    auto seen = std::make_shared<probe>();
    auto how = std::make_shared<behaviour>();
    // A regular file cannot be polled.
    char path[] = "/tmp/qx_socket_file_XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    auto odd = std::make_shared<test_socket>(file, qx::e_ipv4, seen, how);
    EXPECT_EQ(qx::test::catch_qx([&] { s.service.add_socket(odd); }).code(), EPERM);
    EXPECT_EQ(s.service.size(), 1u);
    // A closed socket is refused outright.
    auto closed = std::make_shared<test_socket>(qx::e_ipv4, seen, how);
    closed->close();
    EXPECT_EQ(qx::test::catch_qx([&] { s.service.add_socket(closed); }).code(), qx::exception_codes::undefined);
    EXPECT_EQ(s.service.size(), 1u);
    // The service still serves.
    s.how->echo = true;
    client c(families[0], s.port);
    c.send_all(bytes{1, 2, 3});
    EXPECT_EQ(c.recv_exact(3), (bytes{1, 2, 3}));
}

// Lowers the open-file limit so that exactly Free more descriptors can be made, until restored.
struct descriptors_left {
    rlimit saved{};
    bool set = false;
    explicit descriptors_left(int Free) {
        if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return;
        // Every descriptor number below the lowest free one is taken.
        const int lowest_free = ::dup(0);
        if (lowest_free < 0) return;
        ::close(lowest_free);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free + Free);
        set = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    descriptors_left(const descriptors_left&) = delete;
    descriptors_left& operator=(const descriptors_left&) = delete;
    bool restore() {
        if (!set) return true;
        set = false;
        return ::setrlimit(RLIMIT_NOFILE, &saved) == 0;
    }
    ~descriptors_left() { restore(); }
};

TEST(SocketService_concurrency, NoFreeDescriptorPausesTheListenerUntilOneIs) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime itself needs descriptors (its memory checks open pipes).
    GTEST_SKIP() << "not under the sanitizers";
#endif
    served s(families[0], 4);
    s.how->echo = true;
    client waiting;
    waiting.create(AF_INET);
    // No descriptor is left for accept.
    descriptors_left limit(0);
    ASSERT_TRUE(limit.set);
    const bool connected = waiting.connect_to(families[0], s.port);
    std::this_thread::sleep_for(500ms);
    const std::size_t registered = s.service.size();
    ASSERT_TRUE(limit.restore());
    ASSERT_TRUE(connected);
    EXPECT_EQ(registered, 1u);
    // The pending connection is taken once descriptors are free again.
    waiting.send_all(bytes{'h', 'i'});
    EXPECT_EQ(waiting.recv_exact(2), (bytes{'h', 'i'}));
    EXPECT_EQ(s.seen->accepts, 1);
}

// One descriptor free: accept takes it and the connection's own event finds none. That
// connection goes, but the listener rests, so those behind it wait in the backlog instead of
// being accepted and dropped one after the other.
TEST(SocketService_concurrency, ADescriptorShortAfterAcceptPausesTheListener) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "not under the sanitizers";
#endif
    // One worker: with more, another's accept could find the shortage first.
    served s(families[0], 1);
    s.how->echo = true;
    client clients[3];
    for (auto& c : clients) c.create(AF_INET);
    descriptors_left limit(1);
    ASSERT_TRUE(limit.set);
    const bool connected = clients[0].connect_to(families[0], s.port);
    const bool dropped = clients[0].sees_eof(5s);
    // The listener rests: these wait in the backlog, however long this thread takes.
    const bool waiting = clients[1].connect_to(families[0], s.port) && clients[2].connect_to(families[0], s.port);
    ASSERT_TRUE(limit.restore());
    ASSERT_TRUE(connected);
    EXPECT_TRUE(dropped);
    ASSERT_TRUE(waiting);
    // Each rest lasts 100 ms: a stall of this thread past one may cost the next connection, and
    // the listener rests again; without the rest both went at once.
    int served_ok = 0;
    for (int i = 1; i < 3; ++i)
        if (clients[i].send_all(bytes{'h', 'i'}) && clients[i].recv_exact(2, 5s) == (bytes{'h', 'i'})) ++served_ok;
    EXPECT_GE(served_ok, 1);
}

// Connections open and close in a tight loop from many threads while the service removes the old
// ones; descriptor numbers are reused all the time. Each client must get exactly its own bytes
// back and never lose its connection to another's removal.
TEST(SocketService_concurrency, DescriptorReuseNeverCrossesConnections) {
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        served s(f, 4, 1, 1);
        s.how->echo = true;
        s.how->on_read = [](test_socket& conn, const bytes& data) {
            // A message ending in 'Q' asks the server to close after answering.
            if (!data.empty() && data.back() == 'Q') conn.send_disconnect();
        };
        constexpr int threads = 8, rounds = 400;
        std::atomic<int> wrong{0}, lost{0}, served_ok{0};
        std::mutex why_lock;
        std::vector<std::string> why;
        const auto note = [&](const std::string& what) {
            ++lost;
            std::lock_guard g(why_lock);
            why.push_back(what);
        };
        std::vector<std::thread> runners;
        for (int t = 0; t < threads; ++t) {
            runners.emplace_back([&, t] {
                for (int i = 0; i < rounds; ++i) {
                    client c(f, s.port);
                    std::string id = "t" + std::to_string(t) + "r" + std::to_string(i) + "......";
                    id.resize(15);
                    const int mode = i % 4;
                    id.push_back(mode == 3 ? 'Q' : 'E');
                    const bytes msg(id.begin(), id.end());
                    if (mode == 0) {  // gone before its answer
                        c.send_all(msg);
                        c.reset();
                        continue;
                    }
                    if (!c.send_all(msg)) {
                        note(id + " send");
                        continue;
                    }
                    const bytes back = c.recv_exact(msg.size(), 20s);
                    if (back.size() != msg.size())
                        note(id + " answer of " + std::to_string(back.size()) + " bytes");
                    else if (back != msg)
                        ++wrong;
                    else
                        ++served_ok;
                    if (mode == 3 && !c.sees_eof()) note(id + " no close");
                    if (mode == 2) c.reset();
                }
            });
        }
        for (auto& r : runners) r.join();
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(lost, 0) << (why.empty() ? std::string() : why.front());
        EXPECT_EQ(served_ok, threads * rounds * 3 / 4);
        EXPECT_TRUE(wait_until([&] { return s.service.size() == 1 && s.seen->closes == s.seen->accepts; }));
        EXPECT_EQ(s.seen->accepts, threads * rounds);
        EXPECT_EQ(s.seen->concurrent_reads, 1);
    }
}

}  // namespace
