#include "libcommon/ext/socket_blocking.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "libcommon/ext/crypto_test_util.h"
#include "tests/libcommon/ext/blocking_test_util.h"
#include "tests/support/catch_qx.h"

namespace {

using namespace std::chrono_literals;
using qx::bytes;
using qx::can_status;
using qx::test::catch_qx;
using clock_type = std::chrono::steady_clock;

bytes pattern(std::size_t n) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
    return b;
}

// Sends Data on the raw descriptor, all of it.
void send_raw(const qx::socket_base_ptr& s, const bytes& Data) {
    qx::event cancel(true);
    qx::socket_writer(s, 0ms, 1000ms).write_all(cancel, Data);
}

TEST(SocketBase, WaitLimitsAndClosedDescriptor) {
    auto pair = qx_test::connected_pair();
    EXPECT_EQ(catch_qx([&] { pair.client->can_read(60001ms); }).code(), qx::exception_codes::undefined);
    EXPECT_EQ(catch_qx([&] { pair.client->can_write(60001ms); }).code(), qx::exception_codes::undefined);
    EXPECT_EQ(pair.client->can_read(20ms), can_status::e_timeout);
    EXPECT_EQ(pair.client->can_write(20ms), can_status::e_ready);
    EXPECT_EQ(pair.client->wait_close(20ms), can_status::e_timeout);
    pair.server->close();
    // A time-out of 0 waits without limit; the close ends it.
    EXPECT_EQ(pair.client->wait_close(0ms), can_status::e_close);
    pair.client->close();
    EXPECT_EQ(pair.client->get_handle(), -1);
    EXPECT_EQ(catch_qx([&] { pair.client->can_read(10ms); }).code(), qx::exception_codes::undefined);
    pair.client->close();  // a second close is harmless
}

TEST(SocketBase, AcceptReturnsNullOnCancelOrTimeOut) {
    auto l = qx_test::listener();
    qx::event cancel(true);
    const auto start = clock_type::now();
    EXPECT_EQ(l->accept(cancel, 50ms), nullptr);
    EXPECT_GE(clock_type::now() - start, 45ms);
    cancel.signal();
    EXPECT_EQ(l->accept(cancel, 0ms), nullptr);
}

TEST(SocketBase, AcceptedPeerAddressAndBothFamilies) {
    for (auto [host, domain] : {std::pair{"127.0.0.1", qx::domain::e_ipv4}, std::pair{"::1", qx::domain::e_ipv6}}) {
        auto pair = qx_test::connected_pair(host, domain);
        EXPECT_EQ(pair.server->get_ipaddress_dest(), host);
        EXPECT_EQ(pair.client->get_ipaddress_dest(), host);
    }
}

TEST(SocketBase, IcmpSocketIsNotBound) {
    qx::socket_base s;
    try {
        s.create(qx::domain::e_ipv4, qx::socket_protocol::e_icmp);
    } catch (const qx::qxls_exception& e) {
        GTEST_SKIP() << "no ICMP datagram sockets here: " << e.what();
    }
    s.bind("no such host", 1);  // nothing looked up, nothing bound
}

TEST(SocketBase, ConnectFailures) {
    qx::event cancel(true);
    // A port that nobody listens on: the refusal comes from the socket's pending error.
    unsigned short closed_port;
    {
        auto l = qx_test::listener();
        closed_port = qx_test::local_port(*l);
    }
    qx::socket_base refused;
    refused.create(qx::domain::e_ipv4, qx::socket_protocol::e_tcp);
    EXPECT_EQ(catch_qx([&] { refused.connect("127.0.0.1", closed_port, cancel, 2000ms); }).code(), ECONNREFUSED);

    // A listener that accepts nothing and whose queue is full drops the handshake: a time-out.
    auto full = qx_test::listener("127.0.0.1", qx::domain::e_ipv4, 0);
    std::vector<std::unique_ptr<qx::socket_base>> queued;
    int timed_out = 0;
    for (int i = 0; i < 8 && timed_out == 0; ++i) {
        auto s = std::make_unique<qx::socket_base>();
        s->create(qx::domain::e_ipv4, qx::socket_protocol::e_tcp);
        try {
            s->connect("127.0.0.1", qx_test::local_port(*full), cancel, 200ms);
        } catch (const qx::qxls_exception& e) {
            EXPECT_EQ(e.code(), ETIMEDOUT) << e.what();
            ++timed_out;
        }
        queued.push_back(std::move(s));
    }
    EXPECT_EQ(timed_out, 1);

    // A cancel ends the wait too.
    qx::socket_base cancelled;
    cancelled.create(qx::domain::e_ipv4, qx::socket_protocol::e_tcp);
    cancel.signal();
    EXPECT_EQ(catch_qx([&] { cancelled.connect("127.0.0.1", qx_test::local_port(*full), cancel, 0ms); }).code(), ECANCELED);
}

TEST(SocketReader, FixedSizeAndUntilClose) {
    const struct {
        std::size_t sent;
        std::size_t asked;  // 0: read_all
        std::size_t growth;
        std::size_t expected;
    } cases[] = {
        {40, 100, 1024, 40},      // the peer closes first
        {100, 100, 1024, 100},    // exactly
        {300, 100, 1024, 100},    // the rest stays for the next read
        {5000, 0, 1024, 5000},    // read_all grows past several steps
        {1024, 0, 1024, 1024},    // exactly one step
        {0, 0, 16, 0},            // nothing before the close
    };
    for (const auto& c : cases) {
        auto pair = qx_test::connected_pair();
        const bytes data = pattern(c.sent);
        if (!data.empty()) send_raw(pair.server, data);
        pair.server->shutdown(qx::hot_shutdown::e_send);
        qx::event cancel(true);
        qx::socket_reader reader(pair.client, c.growth, 2000ms, 500ms);
        const bytes got = c.asked == 0 ? reader.read_all(cancel) : reader.read(cancel, c.asked);
        ASSERT_EQ(got.size(), c.expected) << c.sent << "/" << c.asked;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << c.sent << "/" << c.asked;
    }
}

TEST(socket_reader_concurrency, HalfBlockThenSilenceTimesOutWithinTheLimit) {
    auto pair = qx_test::connected_pair();
    send_raw(pair.server, pattern(32));  // half a 64-byte block, then nothing
    qx::event cancel(true);
    for (auto [whole, single] : {std::pair{300ms, 100ms}, std::pair{300ms, 60000ms}}) {
        qx::socket_reader reader(pair.client, 1024, whole, single);
        const auto start = clock_type::now();
        EXPECT_EQ(catch_qx([&] { reader.read(cancel, 64); }).code(), qx::exception_codes::undefined);
        const auto spent = clock_type::now() - start;
        EXPECT_GE(spent, whole - 5ms);
        EXPECT_LT(spent, whole + 1000ms);
    }
}

TEST(socket_reader_concurrency, CloseMidReadAndCancel) {
    {
        auto pair = qx_test::connected_pair();
        std::thread peer([&] {
            send_raw(pair.server, pattern(20));
            std::this_thread::sleep_for(100ms);
            pair.server->close();
        });
        qx::event cancel(true);
        qx::socket_reader reader(pair.client, 1024, 5000ms, 0ms);
        EXPECT_EQ(reader.read(cancel, 64), pattern(20));
        peer.join();
    }
    {
        // A cancel from another thread ends a wait without limit at once, with nothing read.
        auto pair = qx_test::connected_pair();
        send_raw(pair.server, pattern(10));
        qx::event cancel(true);
        std::thread other([&] {
            std::this_thread::sleep_for(100ms);
            cancel.signal();
        });
        qx::socket_reader reader(pair.client, 1024, 0ms, 0ms);
        const auto start = clock_type::now();
        EXPECT_TRUE(reader.read(cancel, 64).empty());
        EXPECT_LT(clock_type::now() - start, 5s);
        other.join();
    }
}

// Fills the peer's receive queue and our send queue; the peer reads nothing.
bytes large() {
    return bytes(64 << 20, 0x5A);
}

TEST(socket_writer_concurrency, StalledPeerTimesOutAndCancelIsReported) {
    auto pair = qx_test::connected_pair();
    qx::event cancel(true);
    {
        qx::socket_writer writer(pair.client, 300ms, 100ms);
        const auto start = clock_type::now();
        EXPECT_EQ(catch_qx([&] { writer.write_all(cancel, large()); }).code(), qx::exception_codes::undefined);
        EXPECT_LT(clock_type::now() - start, 1300ms);
    }
    {
        std::thread other([&] {
            std::this_thread::sleep_for(100ms);
            cancel.signal();
        });
        qx::socket_writer writer(pair.client, 0ms, 0ms);
        EXPECT_EQ(catch_qx([&] { writer.write_all(cancel, large()); }).code(), ECANCELED);
        other.join();
    }
    // With the queues full, the send-side shutdown's drain gives up after about a second.
    const auto start = clock_type::now();
    pair.client->shutdown(qx::hot_shutdown::e_send);
    const auto spent = clock_type::now() - start;
    EXPECT_GE(spent, 900ms);
    EXPECT_LT(spent, 3s);
}

// A whole-call limit above one minute with single waits without limit: each wait is bounded by
// what is left of the call, and that bound must itself stay a legal single wait.
TEST(SocketReader, LongWholeCallLimitWithUnlimitedSingleWaits) {
    auto pair = qx_test::connected_pair();
    qx::event cancel(true);
    qx::socket_writer(pair.server, 90000ms, 0ms).write_all(cancel, pattern(20));
    qx::socket_reader reader(pair.client, 1024, 90000ms, 0ms);
    EXPECT_EQ(reader.read(cancel, 20), pattern(20));
}

TEST(SocketWriter, ClosedPeerIsAnErrorNotASignal) {
    auto pair = qx_test::connected_pair();
    pair.server->close();
    qx::event cancel(true);
    qx::socket_writer writer(pair.client, 2000ms, 500ms);
    // The first sends may still be taken; a reset follows, and SIGPIPE must not end the process.
    const auto e = catch_qx([&] {
        for (int i = 0; i < 100; ++i) {
            writer.write_all(cancel, pattern(4096));
            std::this_thread::sleep_for(5ms);
        }
    });
    EXPECT_TRUE(e.code() == EPIPE || e.code() == ECONNRESET) << e.what();
}

TEST(SocketWriter, EncryptedTransferPadsWithZerosAndDecrypts) {
    const char* password = "transfer password";
    const bytes key = qx_test::make_session_key(password);
    const bytes iv = qx::crypto::get_iv();
    const struct {
        std::size_t plain;
        std::size_t sent;
    } cases[] = {{17, 32}, {16, 16}, {0, 16}, {1000, 1008}};
    for (const auto& c : cases) {
        auto pair = qx_test::connected_pair();
        qx::event cancel(true);
        const bytes plain = pattern(c.plain);
        qx::socket_writer(pair.client, 2000ms, 500ms).write_all(cancel, plain, key, qx::auth_pass(password), iv);
        pair.client->shutdown(qx::hot_shutdown::e_send);
        // The raw bytes on the wire, then the same bytes decrypted by the reader.
        const bytes wire = qx::socket_reader(pair.server, 64, 2000ms, 500ms).read_all(cancel);
        ASSERT_EQ(wire.size(), c.sent) << c.plain;
        bytes expected = plain;
        expected.resize(c.sent, 0);
        EXPECT_EQ(qx::crypto::decrypt(key, qx::auth_pass(password), iv, wire), expected) << c.plain;

        auto again = qx_test::connected_pair();
        qx::socket_writer(again.client, 2000ms, 500ms).write_all(cancel, plain, key, qx::auth_pass(password), iv);
        again.client->shutdown(qx::hot_shutdown::e_send);
        EXPECT_EQ(qx::socket_reader(again.server, 64, 2000ms, 500ms).read_all(cancel, key, qx::auth_pass(password), iv),
                  expected)
            << c.plain;
    }
    // A key that does not open under the password is the plug-in's error.
    auto pair = qx_test::connected_pair();
    qx::event cancel(true);
    EXPECT_EQ(catch_qx([&] {
                  qx::socket_writer(pair.client, 2000ms, 500ms).write_all(cancel, pattern(5), key, qx::auth_pass("wrong"), iv);
              }).code(),
              qx::exception_codes::cryptoplugin_error);
}

}  // namespace

// Many clients open their sockets at the same moment (a reconnect storm): the protocol look-up
// must not race between the threads.
TEST(socket_base_concurrency, SocketsCreatedOnManyThreadsAtOnce) {
    constexpr int threads = 256;
    constexpr int rounds = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&failures] {
            for (int i = 0; i < rounds; ++i) {
                try {
                    qx::socket_base s;
                    s.create(qx::domain::e_ipv4, qx::socket_protocol::e_tcp);
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
}
