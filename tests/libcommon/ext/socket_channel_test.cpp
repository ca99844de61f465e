// The agents and console servers end to end over 127.0.0.1 with the test client: handshakes,
// refusals, the agents' data phase with confirmations, mail and replays, the console's ordered
// answers, and the authentication audit records received on /dev/log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/ext/socket_base.h"
#include "libcommon/ext/socket_blocking.h"
#include "libcommon/ext/socket_test_util.h"
#include "libcommon/syslog_capture.h"
#include "tests/libcommon/ext/channel_test_util.h"

namespace {

using namespace std::chrono_literals;
using namespace qx_channel;

const station& agent_a() {
    static const station s = make_station("agent a password");
    return s;
}
const station& agent_b() {
    static const station s = make_station("agent b password");
    return s;
}
const station& agent_c() {
    static const station s = make_station("agent c password");
    return s;
}
const station& stranger() {
    static const station s = make_station("stranger password");
    return s;
}
const station& admin() {
    static const station s = make_station("admin password");
    return s;
}

// A peer that writes raw blocks and reads what comes back.
class raw_peer {
public:
    explicit raw_peer(int Port) : socket_(std::make_shared<qx::socket_base>()) {
        socket_->create(qx::e_ipv4, qx::e_tcp);
        socket_->connect("127.0.0.1", static_cast<unsigned short>(Port), cancel_, 5s);
    }
    explicit raw_peer(qx::socket_base_ptr Socket) : socket_(std::move(Socket)) {}
    void send(const bytes& Data) { qx::socket_writer(socket_, 5s, 5s).write_all(cancel_, Data); }
    // Fewer bytes than asked: the server closed the connection.
    bytes read(std::size_t Size, std::chrono::milliseconds Limit = 5s) {
        return qx::socket_reader(socket_, 4096, Limit, Limit).read(cancel_, Size);
    }
    // True once the server has closed the connection (or it failed); false when it sent a byte or
    // stayed silent for Limit.
    bool closed(std::chrono::milliseconds Limit = 5s) {
        try {
            return read(1, Limit).empty();
        } catch (const qx::qxls_exception& e) {
            return !(e.kind() == qx::e_internal && e.code() == qx::exception_codes::undefined);
        }
    }
private:
    qx::event cancel_{true};
    qx::socket_base_ptr socket_;
};

bytes connect_block(const bytes& Id, std::uint8_t Version = 1) {
    bytes b = qx::data_build<qx::connect_header>::build();
    b[2] = Version;
    std::memcpy(b.data() + 3, Id.data(), std::min<std::size_t>(64, Id.size()));
    return b;
}

bytes command_block(int Stage, std::uint64_t Size, std::size_t PayloadBytes = 0) {
    bytes b = qx::data_build<qx::handshake_command>::build();
    qx::data_view<qx::handshake_command> v(b);
    v->Size = Size;
    v->Stage = static_cast<std::uint8_t>(Stage);
    b.resize(b.size() + PayloadBytes, 0x5A);
    return b;
}

int stage_of(const bytes& Block) { return Block.size() == 64 ? Block[10] : -1; }

class agents_fixture {
public:
    explicit agents_fixture(qx::app_config_unit Unit = socket_unit()) : keys("Agent authentication failed") {
        keys.add(agent_a());
        keys.add(agent_b());
        keys.add(agent_c());
        keys.set_mail_waiting([this](const bytes& Id) { return app.has_mail(Id); });
        server.init(Unit, dh.pool, app.agent(), app.mail_source(), keys.callback(), server_pass);
    }
    ~agents_fixture() { server.close(); }
    int port() const { return server.local_port(); }

    // A session that completed its handshake; Key may be offered for resumption.
    std::unique_ptr<tc::session> connect(const station& S, bytes Key = {}) {
        auto s = std::make_unique<tc::session>(5s);
        s->connect("127.0.0.1", static_cast<std::uint16_t>(port()), S.key, server_container().kparam, std::move(Key));
        return s;
    }
    // A fresh session works: the server still serves.
    void expect_serving() {
        auto s = connect(agent_b());
        EXPECT_TRUE(s->send_message("still serving").preserved);
    }

    dh_pool dh;
    key_source keys;
    agent_app app;
    qx::socket_async_agents server;
};

TEST(channel_concurrency, handshakes) {
    agents_fixture f;
    bytes key_a;
    struct handshake_case {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<handshake_case> cases = {
        {"fresh exchange completes with Stage 3 and Size 0",
         [&] {
             raw_peer p(f.port());
             p.send(connect_block(agent_a().key.id));
             const bytes confirm = p.read(64);
             ASSERT_EQ(confirm.size(), 64u);
             EXPECT_EQ(confirm[0], 0x03);
             EXPECT_EQ(confirm[2], 60);  // keep-alive period
             EXPECT_EQ(stage_of(p.read(64)), qx::stage_begin);
             // The real client does the exchange from here on.
             auto s = f.connect(agent_a());
             key_a = s->session_key();
             EXPECT_TRUE(s->send_message("hello").preserved);
         }},
        {"reconnect resumes: Stage 4 offered and taken, no exchange",
         [&] {
             const int before = f.keys.kparam_calls();
             auto s = f.connect(agent_a(), key_a);
             EXPECT_EQ(f.keys.kparam_calls(), before);
             EXPECT_TRUE(s->send_message("resumed").preserved);
         }},
        {"Stage 1 answered to an offer is echoed and a fresh exchange follows",
         [&] {
             const int before = f.keys.kparam_calls();
             const int stores = f.keys.stores();
             auto s = f.connect(agent_a());  // holds no key: answers the offer with Stage 1
             EXPECT_EQ(f.keys.kparam_calls(), before + 1);
             EXPECT_EQ(f.keys.stores(), stores + 1);
             EXPECT_TRUE(s->send_message("after stage 1").preserved);
             key_a = s->session_key();
         }},
        {"Stage 1 with pipelined key material is taken in one read",
         [&] {
             raw_peer p(f.port());
             bytes both = connect_block(agent_a().key.id);
             const bytes begin = command_block(qx::stage_begin, 0);
             both.insert(both.end(), begin.begin(), begin.end());
             p.send(both);
             EXPECT_EQ(p.read(64).size(), 64u);
             EXPECT_EQ(stage_of(p.read(64)), qx::stage_finally);
             EXPECT_EQ(stage_of(p.read(64)), qx::stage_begin);  // echoed
         }},
        {"Stage 4 not offered: dropped",
         [&] {
             raw_peer p(f.port());
             p.send(connect_block(agent_c().key.id));
             p.read(64);
             EXPECT_EQ(stage_of(p.read(64)), qx::stage_begin);
             p.send(command_block(qx::stage_finally, 0));
             EXPECT_TRUE(p.closed());
         }},
        {"unknown station: dropped",
         [&] { EXPECT_ANY_THROW(f.connect(stranger())); }},
        {"impostor: a known station's id with another container is dropped",
         [&] {
             station impostor = stranger();
             impostor.key.id = agent_b().key.id;
             EXPECT_ANY_THROW(f.connect(impostor));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
        f.expect_serving();
    }
}

TEST(channel_concurrency, malformed_handshakes_are_dropped) {
    agents_fixture f;
    struct bad_case {
        const char* name;
        bytes first;          // instead of the connect_header, when set
        bytes after_offer;    // sent once the offer arrived
    };
    bytes wrong_mask = connect_block(agent_a().key.id);
    wrong_mask[1] = 0xAB;
    const std::vector<bad_case> cases = {
        {"wrong version", connect_block(agent_a().key.id, 2), {}},
        {"wrong mask", wrong_mask, {}},
        {"a handshake block of another mask", {}, qx::data_build<qx::message_request>::build()},
        {"Stage 0", {}, command_block(0, 0)},
        {"Stage 5", {}, command_block(5, 0)},
        {"Stage 2 with Size 0", {}, command_block(qx::stage_keymaterial, 0)},
        {"oversized payload", {}, command_block(qx::stage_keymaterial, qx::max_handshake_payload + 1)},
        {"one-byte payload", {}, command_block(qx::stage_keymaterial, 1, 1)},
        {"Stage 3 before any exchange", {}, command_block(qx::stage_complete, 168, 168)},
        {"key material that is not the plug-in's", {}, command_block(qx::stage_keymaterial, 168, 168)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        raw_peer p(f.port());
        if (!c.first.empty()) {
            p.send(c.first);
        } else {
            p.send(connect_block(agent_b().key.id));
            ASSERT_EQ(p.read(64).size(), 64u);
            ASSERT_EQ(p.read(64).size(), 64u);
            p.send(c.after_offer);
        }
        EXPECT_TRUE(p.closed());
        f.expect_serving();
    }
}

TEST(channel_concurrency, key_lifetime_and_waiting_mail_refuse_resumption) {
    auto unit = socket_unit();
    unit["keylifetime"] = 0;
    agents_fixture f(unit);
    auto s = f.connect(agent_a());
    const bytes key = s->session_key();
    s.reset();
    const int before = f.keys.kparam_calls();
    // Offered Stage 1 despite the client's key: the client then runs the exchange.
    auto again = f.connect(agent_a(), key);
    EXPECT_EQ(f.keys.kparam_calls(), before + 1);

    agents_fixture g;
    auto first = g.connect(agent_a());
    const bytes k = first->session_key();
    first.reset();
    g.app.add_mail(agent_a().key.id, "waiting");
    const int calls = g.keys.kparam_calls();
    auto fresh = g.connect(agent_a(), k);
    EXPECT_EQ(g.keys.kparam_calls(), calls + 1);
}

// The input buffer of a connection, as its framing code uses it.
class framing_buffer : public qx::socket_security_async {
public:
    explicit framing_buffer(int Fd) : socket_security_async(Fd, qx::e_ipv4) {}
    using socket_security_async::buffer_empty;
    using socket_security_async::buffer_erase;
    using socket_security_async::buffer_merge;
    using socket_security_async::buffer_offset;
    using socket_security_async::buffer_size;
};

// Blocks taken from the front one by one move none of the bytes behind them (a read of many
// small blocks would otherwise cost time in the square of its size); what is left comes first
// when the next read is merged.
TEST(channel_framing, blocks_taken_from_the_front_move_nothing) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    framing_buffer b(fds[0]);
    bytes first(64 * 1024 + 10);
    std::iota(first.begin(), first.end(), static_cast<unsigned char>(0));
    b.buffer_merge(bytes(first));
    const unsigned char* start = b.buffer_offset(0, 64);
    for (std::size_t i = 0; i < 1024; ++i) {
        ASSERT_EQ(b.buffer_offset(0, 64), start + i * 64);
        ASSERT_EQ(*b.buffer_offset(0, 1), static_cast<unsigned char>(i * 64));
        ASSERT_TRUE(b.buffer_erase(0, 64));
    }
    EXPECT_EQ(b.buffer_size(), 10u);
    EXPECT_EQ(b.buffer_offset(0, 11), nullptr);
    EXPECT_FALSE(b.buffer_erase(0, 11));

    b.buffer_merge(bytes{0xAA, 0xBB});
    ASSERT_EQ(b.buffer_size(), 12u);
    const unsigned char* left = b.buffer_offset(0, 12);
    EXPECT_EQ(bytes(left, left + 12), bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA, 0xBB}));
    // From the middle, and the rest at once.
    ASSERT_TRUE(b.buffer_erase(2, 8));
    left = b.buffer_offset(0, 4);
    EXPECT_EQ(bytes(left, left + 4), bytes({0, 1, 0xAA, 0xBB}));
    ASSERT_TRUE(b.buffer_erase(0, 4));
    EXPECT_TRUE(b.buffer_empty());
    b.buffer_merge(bytes{7});
    EXPECT_EQ(*b.buffer_offset(0, 1), 7);
    EXPECT_FALSE(b.buffer_erase());
    EXPECT_TRUE(b.buffer_empty());
}

TEST(channel_concurrency, agent_data_phase) {
    agents_fixture f;
    auto s = f.connect(agent_a());
    raw_peer p(s->socket());

    // One message in several reads: one callback, one confirmation.
    const bytes m1 = message_block(*s, agent_a().key, "split message");
    p.send(bytes(m1.begin(), m1.begin() + 50));
    std::this_thread::sleep_for(50ms);
    p.send(bytes(m1.begin() + 50, m1.begin() + 130));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.app.calls(), 0);
    p.send(bytes(m1.begin() + 130, m1.end()));
    bytes c1 = p.read(64);
    ASSERT_EQ(c1.size(), 64u);
    EXPECT_EQ(c1[10], 1);
    EXPECT_EQ(std::memcmp(c1.data() + 11, m1.data() + 18, 16), 0);
    std::uint64_t crc = 0;
    std::memcpy(&crc, c1.data() + 2, 8);
    EXPECT_EQ(crc, qx::payload_crc(m1.data() + 122, m1.size() - 122));
    EXPECT_EQ(f.app.calls(), 1);

    // Two messages and a keep-alive in one read: two confirmations in order.
    const bytes m2 = message_block(*s, agent_a().key, "second");
    const bytes m3 = message_block(*s, agent_a().key, "third");
    bytes both = m2;
    const bytes ka = qx::data_build<qx::keepalive_request>::build();
    both.insert(both.end(), ka.begin(), ka.end());
    both.insert(both.end(), m3.begin(), m3.end());
    p.send(both);
    const bytes c2 = p.read(64), c3 = p.read(64);
    EXPECT_EQ(std::memcmp(c2.data() + 11, m2.data() + 18, 16), 0);
    EXPECT_EQ(std::memcmp(c3.data() + 11, m3.data() + 18, 16), 0);
    ASSERT_EQ(f.app.inbox().size(), 3u);
    EXPECT_EQ(f.app.inbox()[2].body, "third");

    // Mail: none is 122 bytes 02 AA and zeros.
    p.send(qx::data_build<qx::message_request>::build());
    const bytes none = p.read(122);
    ASSERT_EQ(none.size(), 122u);
    EXPECT_EQ(none[0], 0x02);
    EXPECT_EQ(none[1], 0xAA);
    EXPECT_TRUE(std::all_of(none.begin() + 2, none.end(), [](unsigned char b) { return b == 0; }));

    // With mail: the same mail until it is confirmed; another id's confirmation removes nothing.
    f.app.add_mail(agent_a().key.id, "mail one");
    auto mail = s->request_mail();
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->body, "mail one");
    tc::mail other = *mail;
    other.message_id[0] ^= 1;
    s->confirm_mail(other);
    auto again = s->request_mail();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->message_id, mail->message_id);
    s->confirm_mail(*again);
    EXPECT_FALSE(s->request_mail());

    // A bit flipped in the payload: no callback, no confirmation, dropped.
    bytes bad = message_block(*s, agent_a().key, "flipped");
    bad[130] ^= 0x10;
    const int calls = f.app.calls();
    p.send(bad);
    EXPECT_TRUE(p.closed());
    EXPECT_EQ(f.app.calls(), calls);
}

TEST(channel_concurrency, replays_and_unproven_resumptions) {
    agents_fixture f;
    auto s = f.connect(agent_a());
    const bytes key = s->session_key();
    const bytes block = message_block(*s, agent_a().key, "once only");
    raw_peer(s->socket()).send(block);
    ASSERT_EQ(raw_peer(s->socket()).read(64)[10], 1);
    s.reset();

    // A resumed connection replays the recorded block: confirmed, stored once, proves nothing.
    auto r = f.connect(agent_a(), key);
    raw_peer p(r->socket());
    p.send(block);
    const bytes c = p.read(64);
    ASSERT_EQ(c.size(), 64u);
    EXPECT_EQ(c[10], 1);
    EXPECT_EQ(f.app.inbox().size(), 1u);

    // Mail confirmed by the unproven connection stays; once a new message proves the key it goes.
    f.app.add_mail(agent_a().key.id, "for a");
    auto m = r->request_mail();
    ASSERT_TRUE(m);
    r->confirm_mail(*m);
    auto still = r->request_mail();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->message_id, m->message_id);
    EXPECT_TRUE(r->send_message("proof").preserved);
    r->confirm_mail(*still);
    EXPECT_FALSE(r->request_mail());
    EXPECT_EQ(f.app.inbox().size(), 2u);
}

TEST(channel_concurrency, agents_port_refuses_console_blocks_and_oversized_messages) {
    auto unit = socket_unit();
    unit["maxsize"] = 1024;
    agents_fixture f(unit);
    struct refused_case {
        const char* name;
        std::function<bytes(const tc::session&)> block;
    };
    const std::vector<refused_case> cases = {
        {"a console command", [](const tc::session&) { return qx::data_build<qx::command_header>::build(); }},
        {"Size above the bound",
         [](const tc::session& S) { return message_block(S, agent_a().key, std::string(2000, 'x')); }},
        {"DataSize above Size",
         [](const tc::session& S) {
             bytes b = message_block(S, agent_a().key, "short");
             qx::data_view<qx::message_header>(b.data(), 122)->DataSize = 1000;
             return b;
         }},
        {"Size 0", [](const tc::session&) { return qx::data_build<qx::message_header>::build(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = f.connect(agent_a());
        raw_peer p(s->socket());
        p.send(c.block(*s));
        EXPECT_TRUE(p.closed());
    }
    f.expect_serving();
}

class console_fixture {
public:
    explicit console_fixture(int Ctimeout = 60000) : keys("Administrator authentication failed") {
        keys.add(admin());
        server.init(socket_unit(Ctimeout), dh.pool, console_handler(), keys.callback(), server_pass);
    }
    ~console_fixture() { server.close(); }
    std::unique_ptr<tc::session> connect(std::chrono::milliseconds Timeout = 10s) {
        auto s = std::make_unique<tc::session>(Timeout);
        s->connect("127.0.0.1", static_cast<std::uint16_t>(server.local_port()), admin().key, server_container().kparam);
        return s;
    }

    dh_pool dh;
    key_source keys;
    qx::socket_async_manager server;
};

bytes sealed_command(const tc::session& S, const std::string& Request, bytes* Iv = nullptr) {
    const bytes plain(Request.begin(), Request.end());
    const bytes iv = qx::crypto::get_iv();
    if (Iv != nullptr) *Iv = iv;
    const bytes payload = qx::crypto::encrypt(S.session_key(), admin().key.password, iv, plain);
    bytes b = qx::data_build<qx::command_header>::build();
    {
        qx::data_view<qx::command_header> h(b);
        h->Size = payload.size();
        h->DataSize = plain.size();
        std::memcpy(h->IV, iv.data(), 16);
        const bytes hash = qx::crypto::get_hash(plain);
        std::memcpy(h->Hash, hash.data(), 64);
        h->Crc = qx::payload_crc(payload.data(), payload.size());
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

TEST(channel_concurrency, console_commands) {
    console_fixture f;
    auto s = f.connect();
    EXPECT_EQ(s->command("first"), "answer:first");

    // The answer header: MessageId zero, a fresh IV, Crc of the payload.
    raw_peer p(s->socket());
    bytes iv;
    p.send(sealed_command(*s, "raw", &iv));
    const bytes header = p.read(122);
    ASSERT_EQ(header.size(), 122u);
    EXPECT_EQ(header[0], 0x02);
    EXPECT_TRUE(std::all_of(header.begin() + 18, header.begin() + 34, [](unsigned char b) { return b == 0; }));
    EXPECT_NE(bytes(header.begin() + 34, header.begin() + 50), iv);
    std::uint64_t size = 0, crc = 0;
    std::memcpy(&size, header.data() + 2, 8);
    std::memcpy(&crc, header.data() + 114, 8);
    const bytes body = p.read(static_cast<std::size_t>(size));
    EXPECT_EQ(crc, qx::payload_crc(body.data(), body.size()));

    // 64 commands pipelined, with a keep-alive, an empty answer and answers larger than the socket
    // buffers among them: every answer, whole and in order.
    const auto big = [](int i) { return i % 16 == 5; };
    bytes all;
    for (int i = 0; i < 64; ++i) {
        const bytes b = sealed_command(*s, i == 10 ? "empty" : (big(i) ? "big " : "cmd ") + std::to_string(i));
        all.insert(all.end(), b.begin(), b.end());
        if (i == 20) {
            const bytes ka = qx::data_build<qx::keepalive_request>::build();
            all.insert(all.end(), ka.begin(), ka.end());
        }
    }
    p.send(all);
    for (int i = 0; i < 64; ++i) {
        if (i == 10) continue;
        const bytes h = p.read(122);
        ASSERT_EQ(h.size(), 122u) << i;
        std::uint64_t n = 0, data_size = 0;
        std::memcpy(&n, h.data() + 2, 8);
        std::memcpy(&data_size, h.data() + 10, 8);
        const bytes b = p.read(static_cast<std::size_t>(n));
        const std::string answer =
            open_body(s->session_key(), bytes(h.begin() + 34, h.begin() + 50), b, data_size, bytes(h.begin() + 50, h.begin() + 114),
                      admin().key.password);
        if (big(i)) {
            EXPECT_EQ(answer, "answer:big " + std::to_string(i) + std::string(300000, 'x')) << i;
            continue;
        }
        EXPECT_EQ(answer.substr(0, 11), "answer:cmd ") << i;
        EXPECT_EQ(answer, "answer:cmd " + std::to_string(i));
    }

    // A command that gets no answer ends the connection instead of leaving the console waiting.
    p.send(sealed_command(*s, "silent"));
    EXPECT_TRUE(p.closed());

    // Agent blocks on the console port are dropped.
    for (const bytes& b : {qx::data_build<qx::message_request>::build(), qx::data_build<qx::message_confirm>::build()}) {
        auto c = f.connect();
        raw_peer q(c->socket());
        q.send(b);
        EXPECT_TRUE(q.closed());
    }
}

// Idle for longer than the 1 s period and its 10 s grace, but with a command running.
TEST(channel_concurrency, a_console_with_a_command_in_flight_is_not_idle) {
    console_fixture f(1000);
    auto s = f.connect(30s);
    EXPECT_EQ(s->command("slow"), "answer:slow");
}

TEST(channel_concurrency, init_refuses_values_that_cannot_work) {
    dh_pool dh;
    struct bad_setting {
        const char* key;
        std::any value;
    };
    const std::vector<bad_setting> cases = {
        {"ctimeout", 999}, {"ctimeout", -1}, {"ctimeout", 256000}, {"pool_thread", 0}, {"rwbuffer", 0}, {"maxsize", 0},
        {"ctimeout", std::string("60000")}, {"port", 65536}, {"port", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto unit = socket_unit();
        unit[c.key] = c.value;
        qx::socket_async_agents agents;
        EXPECT_ANY_THROW(agents.init(unit, dh.pool, {}, {}, {}, server_pass));
        agents.close();
        qx::socket_async_manager manager;
        EXPECT_ANY_THROW(manager.init(unit, dh.pool, {}, {}, server_pass));
        manager.close();
        manager.close();
    }
    auto unit = socket_unit(255999);
    qx::socket_async_agents agents;
    agents.init(unit, dh.pool, {}, {}, {}, server_pass);
    EXPECT_NE(agents.local_port(), 0);
    agents.close();
    agents.close();
    // An agents' key may not outlive the replay window's seven days; the console's records last
    // as long as its key.
    unit["keylifetime"] = 7 * 24 * 3600 + 1;
    qx::socket_async_agents long_lived;
    EXPECT_ANY_THROW(long_lived.init(unit, dh.pool, {}, {}, {}, server_pass));
    long_lived.close();
    qx::socket_async_manager manager;
    manager.init(unit, dh.pool, {}, {}, server_pass);
    manager.close();
    unit["keylifetime"] = 7 * 24 * 3600;
    qx::socket_async_agents week;
    week.init(unit, dh.pool, {}, {}, {}, server_pass);
    EXPECT_NE(week.local_port(), 0);
    week.close();
}

// The authentication audit records, received on /dev/log of a private mount namespace.
// A bad block behind 64 commands in flight is framed only once an answer frees a place, off the
// input turn: the connection ends, and the failure is reported as on the input turn.
TEST(channel_concurrency, a_bad_block_framed_after_a_pause_is_reported) {
    (void)admin();
    (void)server_container();
    auto result = qx_test::capture_syslog(
        [] {
            try {
                console_fixture f;
                auto s = f.connect();
                raw_peer p(s->socket());
                bytes all;
                for (int i = 0; i < 64; ++i) {
                    const bytes b = sealed_command(*s, "held");
                    all.insert(all.end(), b.begin(), b.end());
                }
                const bytes bad = qx::data_build<qx::message_request>::build();
                all.insert(all.end(), bad.begin(), bad.end());
                p.send(all);
                std::this_thread::sleep_for(300ms);  // framed up to the pause
                held_commands().signal();
                // The answers that made it out before the close are of no interest here. The close
                // follows the report, whose backtrace a sanitizer build takes seconds to read.
                for (int i = 0; i < 1000; ++i)
                    if (p.read(4096, 60s).size() < 4096) return true;
                return false;
            } catch (const std::exception&) {
                return false;
            }
        },
        3);
    ASSERT_TRUE(result.ok) << result.error;
    // Answers still being sent may fail on the closed connection too; the bad block's own record
    // names the framing code.
    const bool reported = std::any_of(result.records.begin(), result.records.end(), [](const std::string& r) {
        return r.rfind("<11>", 0) == 0 && r.find("socket_manager.cpp") != std::string::npos;
    });
    EXPECT_TRUE(reported) << ::testing::PrintToString(result.records);
}

TEST(channel_concurrency, authentication_audit_records) {
    const std::string login = qx::hex_station(agent_a().key.id);
    // The containers are made here, before the fork, so that both sides know the same ones.
    for (const station* s : {&agent_b(), &agent_c(), &stranger(), &admin()}) (void)s;
    (void)server_container();
    auto result = qx_test::capture_syslog(
        [] {
            try {
                agents_fixture f;
                auto s = f.connect(agent_a());
                const bytes key = s->session_key();
                s.reset();
                // Stage 4 that was not offered: no success record.
                {
                    raw_peer p(f.port());
                    p.send(connect_block(agent_b().key.id));
                    p.read(64);
                    p.read(64);
                    p.send(command_block(qx::stage_finally, 0));
                    if (!p.closed()) return false;
                }
                // A resumption writes its record once its first message verified.
                auto r = f.connect(agent_a(), key);
                if (!r->send_message("proof").preserved) return false;
                try {
                    f.connect(stranger());
                    return false;
                } catch (const std::exception&) {
                }
                console_fixture c;
                c.connect();
                std::this_thread::sleep_for(200ms);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        6);
    ASSERT_TRUE(result.ok) << result.error;
    int agent_success = 0, admin_success = 0, failures = 0;
    for (const std::string& r : result.records) {
        if (r.find("\"Agent authentication completed\"") != std::string::npos) {
            ++agent_success;
            EXPECT_NE(r.find("\"RESULT\":\"success\""), std::string::npos) << r;
            EXPECT_NE(r.find("\"LOGIN\":\"" + login + "\""), std::string::npos) << r;
            EXPECT_NE(r.find("\"SHOST\":\"127.0.0.1:"), std::string::npos) << r;
            EXPECT_NE(r.find("qxauth"), std::string::npos) << r;
        }
        if (r.find("\"Administrator authentication completed\"") != std::string::npos) {
            ++admin_success;
            EXPECT_NE(r.find("\"LOGIN\":\"" + qx::hex_station(admin().key.id) + "\""), std::string::npos) << r;
        }
        if (r.find("\"RESULT\":\"failure\"") != std::string::npos &&
            r.find("\"LOGIN\":\"" + qx::hex_station(stranger().key.id) + "\"") != std::string::npos)
            ++failures;
        EXPECT_EQ(r.find("\"LOGIN\":\"" + qx::hex_station(agent_b().key.id) + "\""), std::string::npos) << r;
    }
    EXPECT_EQ(agent_success, 2);
    EXPECT_EQ(admin_success, 1);
    EXPECT_EQ(failures, 1);
}

}  // namespace
