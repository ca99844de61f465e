// The asynchronous socket on its own, over real loopback connections of both families: listening,
// accepting, receiving, queued sending, shutting down and its options.
#include "libcommon/ext/socket_async.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "libcommon/ext/socket_test_util.h"
#include "support/catch_qx.h"

namespace {

using namespace qx_test;

// A listener, one client and the accepted connection, outside any service.
struct pair_case {
    std::shared_ptr<probe> seen = std::make_shared<probe>();
    std::shared_ptr<behaviour> how = std::make_shared<behaviour>();
    test_socket_ptr listener;
    client peer;
    test_socket_ptr accepted;

    explicit pair_case(const family_case& f, int soft_buffer = 4096) {
        listener = std::make_shared<test_socket>(f.domain, seen, how);
        listener->listener(f.host, 0, 16);
        EXPECT_TRUE(peer.open(f, local_port(listener->get_handle())));
        int fd = -1;
        EXPECT_TRUE(wait_until([&] { return (fd = listener->accept_one()) >= 0; }));
        accepted = std::make_shared<test_socket>(fd, f.domain, seen, how);
        accepted->set_soft_buffer(soft_buffer);
    }
};

TEST(SocketAsync_concurrency, ListenerNeverBlocksAndAcceptedDescriptorsAreNonBlocking) {
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        auto seen = std::make_shared<probe>();
        auto how = std::make_shared<behaviour>();
        auto l = std::make_shared<test_socket>(f.domain, seen, how);
        l->listener(f.host, 0, 16);
        EXPECT_EQ(l->get_role(), qx::e_listener);
        EXPECT_NE(::fcntl(l->get_handle(), F_GETFL) & O_NONBLOCK, 0);
        // Nothing pending: "nothing now", at once.
        EXPECT_EQ(l->accept_one(), -1);
        client c(f, local_port(l->get_handle()));
        int fd = -1;
        ASSERT_TRUE(wait_until([&] { return (fd = l->accept_one()) >= 0; }));
        EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        test_socket conn(fd, f.domain, seen, how);
        // The peer's address as the client sees its own end.
        sockaddr_storage local{};
        socklen_t n = sizeof local;
        ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &n);
        EXPECT_EQ(conn.get_ipaddress_dest(), qx::socket_utils::format_address(reinterpret_cast<sockaddr*>(&local), n));
        EXPECT_EQ(conn.get_ipaddress_dest().rfind(f.family == AF_INET6 ? "[::1]:" : "127.0.0.1:", 0), 0u);
    }
}

TEST(SocketAsync_concurrency, ListenerFailuresNameTheAddress) {
    auto seen = std::make_shared<probe>();
    auto how = std::make_shared<behaviour>();
    auto first = std::make_shared<test_socket>(qx::e_ipv4, seen, how);
    first->listener("127.0.0.1", 0, 4);
    const int port = local_port(first->get_handle());
    auto second = std::make_shared<test_socket>(qx::e_ipv4, seen, how);
    const qx::qxls_exception busy = qx::test::catch_qx([&] { second->listener("127.0.0.1", port, 4); });
    EXPECT_EQ(busy.code(), EADDRINUSE);
    EXPECT_NE(std::string(busy.what()).find("(127.0.0.1:" + std::to_string(port) + ")"), std::string::npos) << busy.what();
    // A host that resolves to nothing is an error, never every address.
    for (const auto& f : families) {
        auto s = std::make_shared<test_socket>(f.domain, seen, how);
        EXPECT_NE(qx::test::catch_qx([&] { s->listener("no-such-host.invalid", 0, 4); }).code(), 0) << f.name;
    }
}

TEST(SocketAsync_concurrency, ReadingTakesWhatIsAvailableAndTellsNothingFromClosed) {
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        pair_case p(f, 10);
        bool closed = true;
        // Nothing yet: empty, and not a close.
        EXPECT_TRUE(p.accepted->read_now(closed).empty());
        EXPECT_FALSE(closed);
        // Exactly the soft buffer's size: those bytes, once.
        const bytes ten = pattern(10);
        ASSERT_TRUE(p.peer.send_all(ten));
        bytes got;
        ASSERT_TRUE(wait_until([&] {
            bytes part = p.accepted->read_now(closed);
            got.insert(got.end(), part.begin(), part.end());
            return got.size() >= 10;
        }));
        EXPECT_EQ(got, ten);
        EXPECT_FALSE(closed);
        // More than one turn's worth: a turn stops at its cap, the rest follows.
        const bytes big = pattern(3 * qx::socket_async::max_read_turn, 7);
        std::thread sender([&] { p.peer.send_all(big); });
        got.clear();
        std::size_t largest = 0, largest_capacity = 0;
        ASSERT_TRUE(wait_until([&] {
            bytes part = p.accepted->read_now(closed);
            largest = std::max(largest, part.size());
            largest_capacity = std::max(largest_capacity, part.capacity());
            got.insert(got.end(), part.begin(), part.end());
            return got.size() >= big.size();
        }));
        sender.join();
        EXPECT_EQ(got, big);
        EXPECT_LE(largest, qx::socket_async::max_read_turn);
        EXPECT_LE(largest_capacity, qx::socket_async::max_read_turn);
        // Bytes sent before the close come with it.
        ASSERT_TRUE(p.peer.send_all(ten));
        p.peer.close();
        got.clear();
        ASSERT_TRUE(wait_until([&] {
            bytes part = p.accepted->read_now(closed);
            got.insert(got.end(), part.begin(), part.end());
            return closed;
        }));
        EXPECT_EQ(got, ten);
    }
}

// A soft buffer far above the cap: each read holds at most one turn's memory, however little came.
TEST(SocketAsync_concurrency, ALargeSoftBufferAllocatesNoMoreThanOneTurn) {
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        pair_case p(f, 64 << 20);
        ASSERT_TRUE(p.peer.send_all(pattern(10)));
        bool closed = false;
        bytes got;
        ASSERT_TRUE(wait_until([&] {
            bytes part = p.accepted->read_now(closed);
            if (!part.empty()) {
                EXPECT_LE(part.capacity(), qx::socket_async::max_read_turn);
            }
            got.insert(got.end(), part.begin(), part.end());
            return got.size() >= 10;
        }));
        EXPECT_EQ(got, pattern(10));
    }
}

TEST(SocketAsync_concurrency, QueuedChunksGoOutInOrderAndCompletionShutsDown) {
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        pair_case p(f);
        EXPECT_EQ(p.accepted->write_now(), qx::socket_async::write_idle);
        const bytes a = pattern(100, 1), b = pattern(2000, 2), c = pattern(5, 3);
        p.accepted->send(a);
        p.accepted->send(b);
        p.accepted->send(c);
        p.accepted->send_disconnect();
        EXPECT_EQ(p.accepted->write_now(), 100);
        EXPECT_EQ(p.accepted->write_now(), 2000);
        EXPECT_EQ(p.accepted->write_now(), 5);
        EXPECT_EQ(p.accepted->write_now(), qx::socket_async::write_done);
        bytes all = a;
        all.insert(all.end(), b.begin(), b.end());
        all.insert(all.end(), c.begin(), c.end());
        EXPECT_EQ(p.peer.recv_exact(all.size()), all);
        EXPECT_TRUE(p.peer.sees_eof());
        EXPECT_GT(p.accepted->get_keepalive_time(), 0);
    }
}

TEST(SocketAsync_concurrency, AFullKernelBufferLeavesTheChunkPendingUntilThePeerReads) {
    pair_case p(families[0]);
    const int small = 4096;
    ::setsockopt(p.accepted->get_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const bytes big = pattern(4 << 20, 9);
    p.accepted->send(big);
    // The peer does not read: the chunk cannot go out whole.
    ssize_t n = p.accepted->write_now();
    EXPECT_EQ(n, qx::socket_async::write_pending);
    EXPECT_EQ(p.accepted->write_now(), qx::socket_async::write_pending);
    std::thread reader([&] { EXPECT_EQ(p.peer.recv_exact(big.size()), big); });
    ASSERT_TRUE(wait_until([&] { return (n = p.accepted->write_now()) != qx::socket_async::write_pending; }));
    EXPECT_EQ(n, static_cast<ssize_t>(big.size()));
    reader.join();
}

TEST(SocketAsync_concurrency, ShutdownOfTheSendSideDrainsFirst) {
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        pair_case p(f);
        const bytes data = pattern(64 * 1024, 4);
        p.accepted->send(data);
        ASSERT_EQ(p.accepted->write_now(), static_cast<ssize_t>(data.size()));
        EXPECT_TRUE(p.accepted->shut(qx::e_send));
        EXPECT_EQ(p.peer.recv_exact(data.size()), data);
        EXPECT_TRUE(p.peer.sees_eof());
        p.accepted->close();
        EXPECT_EQ(p.accepted->get_handle(), -1);
        EXPECT_FALSE(p.accepted->disconnect());
        EXPECT_FALSE(p.accepted->shut(qx::e_both));
    }
}

TEST(SocketAsync_concurrency, LingerBelowOneSecondIsOff) {
    struct linger_case {
        int ms;
        int on;
        int seconds;
    } cases[] = {{0, 0, 0}, {10, 0, 0}, {999, 0, 0}, {1000, 1, 1}, {1500, 1, 1}, {2999, 1, 2}};
    auto seen = std::make_shared<probe>();
    auto how = std::make_shared<behaviour>();
    for (const auto& c : cases) {
        test_socket s(qx::e_ipv4, seen, how);
        s.set_linger(c.ms);
        linger l{};
        socklen_t n = sizeof l;
        ASSERT_EQ(::getsockopt(s.get_handle(), SOL_SOCKET, SO_LINGER, &l, &n), 0);
        EXPECT_EQ(l.l_onoff, c.on) << c.ms;
        if (c.on) {
            EXPECT_EQ(l.l_linger, c.seconds) << c.ms;
        }
    }
    test_socket s(qx::e_ipv6, seen, how);
    s.set_tcp_keepalive(true);
    int on = 0;
    socklen_t n = sizeof on;
    ::getsockopt(s.get_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, &n);
    EXPECT_EQ(on, 1);
    EXPECT_NE(qx::test::catch_qx([&] { s.set_soft_buffer(0); }).code(), 0);
}

TEST(SocketAsync_concurrency, CloseShutsDownAtOnceAndReleasesTheNumberWithTheObject) {
    pair_case p(families[0]);
    const int number = p.accepted->get_handle();
    p.accepted->close();
    EXPECT_EQ(p.accepted->get_handle(), -1);
    EXPECT_TRUE(p.peer.sees_eof());
    // Still this socket's number while the object lives: nothing else can be given it.
    EXPECT_NE(::fcntl(number, F_GETFD), -1);
    bool closed = false;
    EXPECT_TRUE(p.accepted->read_now(closed).empty());
    EXPECT_TRUE(closed);
    EXPECT_EQ(p.accepted->write_now(), qx::socket_async::write_done);
    p.accepted.reset();
    EXPECT_EQ(::fcntl(number, F_GETFD), -1);
}

}  // namespace
