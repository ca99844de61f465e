#include "libcommon/ext/socket_connector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/libcommon/ext/blocking_test_util.h"
#include "qxlinuxserver/core/server_crypto.h"
#include "tests/support/catch_qx.h"

namespace {

using namespace std::chrono_literals;
using qx::bytes;
using clock_type = std::chrono::steady_clock;

constexpr const char* client_pass = "client container password";
constexpr const char* server_pass = "server container password";

struct container {
    bytes id, kparam, kkp;
    qx::secure_string password;
};

container make_container(const char* Password) {
    container c;
    std::tie(c.id, c.kparam, c.kkp) = qx::server_crypto::gen_kkp(Password);
    c.password = Password;
    return c;
}

const container& client_kkp() {
    static const container c = make_container(client_pass);
    return c;
}
const container& server_kkp() {
    static const container c = make_container(server_pass);
    return c;
}
const container& other_kkp() {
    static const container c = make_container(server_pass);
    return c;
}

// The application's side of the key source: what it answers and what it was asked.
struct key_store {
    std::mutex mutex;
    bytes kparam;
    bytes session;
    std::vector<std::string> calls;

    qx::authid_callback callback() {
        return [this](const bytes& Id, qx::authid_type Type, bytes& Data) {
            std::lock_guard lock(mutex);
            EXPECT_EQ(Id, client_kkp().id);
            if (Type == qx::e_kparam) {
                calls.push_back("kparam");
                Data = kparam;
            } else if (Data.empty()) {
                calls.push_back("read");
                Data = session;
            } else {
                calls.push_back("store");
                session = Data;
            }
        };
    }
};

// 0 for success, else the code of the qxls_exception raised; the socket is shut down after a
// failure so that the other side does not wait for it.
int outcome(const qx::socket_base_ptr& Socket, const std::function<void()>& Call) {
    try {
        Call();
        return 0;
    } catch (const qx::qxls_exception& e) {
        ::shutdown(Socket->get_handle(), SHUT_RDWR);
        return e.code();
    }
}

qx::socket_connector connector(const qx::socket_base_ptr& Socket, std::chrono::milliseconds Limit = 10s) {
    return qx::socket_connector(Socket, 5000ms, 1000ms, Limit);
}

struct exchange_result {
    int client = -1;
    int server = -1;
    bytes client_key;
};

// connect against accept over one loopback connection.
exchange_result exchange(key_store& Store, const container& Server, bytes ClientKey, const bytes& ExpectedServerKParam = {}) {
    auto pair = qx_test::connected_pair();
    qx::event cancel(true);
    auto server = std::async(std::launch::async, [&] {
        return outcome(pair.server, [&] {
            connector(pair.server).accept(cancel, client_kkp().id, Server.kkp, Server.password, Store.callback());
        });
    });
    exchange_result r;
    r.client_key = std::move(ClientKey);
    r.client = outcome(pair.client, [&] {
        connector(pair.client).connect(cancel, client_kkp().kkp, client_kkp().password, r.client_key, ExpectedServerKParam);
    });
    r.server = server.get();
    return r;
}

// Whether a payload sealed under one side's key opens under the other's.
void expect_same_session(const bytes& ClientKey, const bytes& ServerKey) {
    ASSERT_FALSE(ClientKey.empty());
    ASSERT_FALSE(ServerKey.empty());
    const std::string text = "{\"action\":\"ping\"}";
    const bytes message(text.begin(), text.end());
    const bytes iv = qx::crypto::get_iv();
    bytes there = qx::crypto::decrypt(ServerKey, qx::auth_pass(server_pass), iv,
                                      qx::crypto::encrypt(ClientKey, qx::auth_pass(client_pass), iv, message));
    bytes back = qx::crypto::decrypt(ClientKey, qx::auth_pass(client_pass), iv,
                                     qx::crypto::encrypt(ServerKey, qx::auth_pass(server_pass), iv, message));
    there.resize(message.size());
    back.resize(message.size());
    EXPECT_EQ(there, message);
    EXPECT_EQ(back, message);
}

TEST(socket_connector_concurrency, FreshExchangeThenResumption) {
    key_store store;
    store.kparam = client_kkp().kparam;
    const auto fresh = exchange(store, server_kkp(), {}, server_kkp().kparam);
    ASSERT_EQ(fresh.client, 0);
    ASSERT_EQ(fresh.server, 0);
    EXPECT_EQ(store.calls, (std::vector<std::string>{"read", "kparam", "store"}));
    expect_same_session(fresh.client_key, store.session);

    // Both hold the key: the offer is taken, no instance is made and nothing is stored.
    store.calls.clear();
    const bytes server_key = store.session;
    const auto resumed = exchange(store, server_kkp(), fresh.client_key, server_kkp().kparam);
    EXPECT_EQ(resumed.client, 0);
    EXPECT_EQ(resumed.server, 0);
    EXPECT_EQ(store.calls, (std::vector<std::string>{"read"}));
    EXPECT_EQ(resumed.client_key, fresh.client_key);
    EXPECT_EQ(store.session, server_key);
}

TEST(socket_connector_concurrency, OneSideWithoutAKeyRunsAnExchange) {
    const struct {
        const char* name;
        bool server_has_key;
        bool client_has_key;
    } cases[] = {
        // The client answers the offer with stage_begin, which the server echoes.
        {"offer declined", true, false},
        // The server asks for an exchange although the client holds a key.
        {"no offer", false, true},
    };
    for (const auto& c : cases) {
        key_store store;
        store.kparam = client_kkp().kparam;
        const auto first = exchange(store, server_kkp(), {});
        ASSERT_EQ(first.client, 0) << c.name;
        if (!c.server_has_key) store.session.clear();
        const bytes old_server_key = store.session;
        store.calls.clear();
        const auto again = exchange(store, server_kkp(), c.client_has_key ? first.client_key : bytes());
        EXPECT_EQ(again.client, 0) << c.name;
        EXPECT_EQ(again.server, 0) << c.name;
        EXPECT_EQ(store.calls, (std::vector<std::string>{"read", "kparam", "store"})) << c.name;
        EXPECT_NE(store.session, old_server_key) << c.name;
        EXPECT_NE(again.client_key, first.client_key) << c.name;
        expect_same_session(again.client_key, store.session);
    }
}

TEST(socket_connector_concurrency, ImpostorsAreRefusedByThePlugin) {
    const int crypto_error = qx::exception_codes::cryptoplugin_error;
    {
        // The client's container is not the one whose key parameter the station has registered.
        key_store store;
        store.kparam = other_kkp().kparam;
        const auto r = exchange(store, server_kkp(), {});
        EXPECT_EQ(r.server, crypto_error);
        EXPECT_NE(r.client, 0);
        EXPECT_TRUE(r.client_key.empty());
        EXPECT_EQ(store.calls, (std::vector<std::string>{"read", "kparam"}));
    }
    {
        // A server holding another container cannot prove the key parameter the client expects.
        key_store store;
        store.kparam = client_kkp().kparam;
        const auto r = exchange(store, other_kkp(), {}, server_kkp().kparam);
        EXPECT_EQ(r.client, crypto_error);
        EXPECT_NE(r.server, 0);
        EXPECT_TRUE(r.client_key.empty());
        EXPECT_TRUE(store.session.empty());
        // Without the expected key parameter the same server is not noticed.
        const auto blind = exchange(store, other_kkp(), {});
        EXPECT_EQ(blind.client, 0);
    }
    {
        // A client container that does not open under the password given with it.
        auto pair = qx_test::connected_pair();
        key_store store;
        store.kparam = client_kkp().kparam;
        qx::event cancel(true);
        auto server = std::async(std::launch::async, [&] {
            return outcome(pair.server, [&] {
                connector(pair.server).accept(cancel, client_kkp().id, server_kkp().kkp, server_kkp().password, store.callback());
            });
        });
        bytes key;
        EXPECT_EQ(outcome(pair.client, [&] { connector(pair.client).connect(cancel, client_kkp().kkp, qx::auth_pass("wrong"), key); }),
                  crypto_error);
        EXPECT_NE(server.get(), 0);
    }
    {
        // A key parameter that is no key parameter at all.
        key_store store;
        store.kparam = client_kkp().kparam;
        const auto r = exchange(store, server_kkp(), {}, bytes(78, 0x11));
        EXPECT_EQ(r.client, crypto_error);
    }
}

// A peer that speaks raw handshake blocks.
class raw_peer {
public:
    explicit raw_peer(qx::socket_base_ptr Socket) : socket_(std::move(Socket)) {}

    void send(int Stage, const bytes& Payload = {}, std::uint64_t Size = ~0ull, std::uint16_t Mask = 0xAA05) {
        bytes block = qx::data_build<qx::handshake_command>::build();
        block[0] = static_cast<unsigned char>(Mask & 0xFF);
        block[1] = static_cast<unsigned char>(Mask >> 8);
        auto* h = qx::data_view<qx::handshake_command>(block).as();
        h->Size = Size == ~0ull ? Payload.size() : Size;
        h->Stage = static_cast<std::uint8_t>(Stage);
        qx::socket_writer writer(socket_, 2000ms, 1000ms);
        writer.write_all(cancel_, block);
        if (!Payload.empty()) writer.write_all(cancel_, Payload);
    }

    // The stage of the next block, its payload in Payload; -1 when the other side closed.
    int receive(bytes* Payload = nullptr) {
        qx::socket_reader reader(socket_, 1024, 5000ms, 1000ms);
        bytes block = reader.read(cancel_, 64);
        if (block.size() != 64) return -1;
        qx::data_view<qx::handshake_command> h(block);
        if (Payload != nullptr) *Payload = reader.read(cancel_, h->Size);
        return h->Stage;
    }

private:
    qx::socket_base_ptr socket_;
    qx::event cancel_{true};
};

// A client's first exchange message from an instance of its own.
bytes first_message() {
    auto lib = qx::crypto::get_lib();
    auto context = qx::crypto::build_context();
    DiffieHellman dh(lib->libHandle, context->get_cryptoContext(), DiffieHellmanAlgDef::Vantora, true);
    dh.init();
    std::int32_t error = 0;
    dh.DiffieHellman_importByPass(dh.diffHellInst, client_kkp().kkp.data(), static_cast<std::uint32_t>(client_kkp().kkp.size()),
                                  client_pass, &error);
    EXPECT_EQ(error, 0);
    bytes m1;
    qx::socket_connector::handshake(dh, context, qx::stage_begin, qx::auth_pass(client_pass), m1);
    return m1;
}

TEST(socket_connector_concurrency, AcceptAgainstScriptedClients) {
    using script = std::function<void(raw_peer&)>;
    const struct {
        const char* name;
        bool stored_key;
        script client;
        int expected;
        int answer;  // the stage the server sent last before it ended; 0 for none expected
    } cases[] = {
        {"stage_begin echoed, then closed", false, [](raw_peer& p) { p.send(qx::stage_begin); }, 1, qx::stage_begin},
        {"wrong mask", false, [](raw_peer& p) { p.send(qx::stage_begin, {}, 0, 0xAA04); }, 1, 0},
        {"stage_complete before completion", false, [](raw_peer& p) { p.send(qx::stage_complete, first_message()); }, 1, 0},
        {"key material without a payload", false, [](raw_peer& p) { p.send(qx::stage_keymaterial); }, 1, 0},
        {"oversized payload announced", false,
         [](raw_peer& p) { p.send(qx::stage_keymaterial, {}, qx::max_handshake_payload + 1); }, 1, 0},
        {"stage 0", false, [](raw_peer& p) { p.send(0); }, 1, 0},
        {"stage 5", false, [](raw_peer& p) { p.send(5); }, 1, 0},
        {"stage_finally without an offer", false, [](raw_peer& p) { p.send(qx::stage_finally); }, 1, 0},
        {"stage_finally taking the offer", true, [](raw_peer& p) { p.send(qx::stage_finally); }, 0, qx::stage_complete},
        {"stage_begin with a payload", false, [](raw_peer& p) { p.send(qx::stage_begin, bytes(4, 1)); }, 1, 0},
        {"a garbled first message", false, [](raw_peer& p) { p.send(qx::stage_keymaterial, bytes(168, 7)); },
         qx::exception_codes::cryptoplugin_error, 0},
    };
    for (const auto& c : cases) {
        auto pair = qx_test::connected_pair();
        key_store store;
        store.kparam = client_kkp().kparam;
        if (c.stored_key) store.session = bytes(140, 1);
        qx::event cancel(true);
        auto server = std::async(std::launch::async, [&] {
            return outcome(pair.server,
                           [&] { connector(pair.server).accept(cancel, client_kkp().id, server_kkp().kkp, server_kkp().password, store.callback()); });
        });
        raw_peer peer(pair.client);
        EXPECT_EQ(peer.receive(), c.stored_key ? qx::stage_finally : qx::stage_begin) << c.name;
        c.client(peer);
        if (c.answer != 0) {
            EXPECT_EQ(peer.receive(), c.answer) << c.name;
        }
        pair.client->shutdown(qx::e_both);
        EXPECT_EQ(server.get(), c.expected) << c.name;
        EXPECT_EQ(std::count(store.calls.begin(), store.calls.end(), "store"), 0) << c.name;
        // Taking the offer touches no instance: the key parameter is never asked for.
        if (c.stored_key) {
            EXPECT_EQ(store.calls, (std::vector<std::string>{"read"})) << c.name;
        }
    }
}

TEST(socket_connector_concurrency, ConnectAgainstScriptedServers) {
    using script = std::function<void(raw_peer&)>;
    const bytes held_key(140, 9);
    const struct {
        const char* name;
        bool client_has_key;
        script server;
        int expected;
    } cases[] = {
        {"wrong mask", false, [](raw_peer& p) { p.send(qx::stage_begin, {}, 0, 0xAA03); }, 1},
        // An impostor's early completion must not pass for success.
        {"stage_complete first", false, [](raw_peer& p) { p.send(qx::stage_complete); }, 1},
        {"stage_complete first, client holding a key", true, [](raw_peer& p) { p.send(qx::stage_complete); }, 1},
        {"stage 7", false, [](raw_peer& p) { p.send(7); }, 1},
        {"key material before the client began", false, [](raw_peer& p) { p.send(qx::stage_keymaterial, bytes(200, 1)); }, 1},
        {"offer answered with stage_begin, completion claimed", false,
         [](raw_peer& p) {
             p.send(qx::stage_finally);
             EXPECT_EQ(p.receive(), qx::stage_begin);
             p.send(qx::stage_complete);
         },
         1},
        {"offer taken", true,
         [](raw_peer& p) {
             p.send(qx::stage_finally);
             EXPECT_EQ(p.receive(), qx::stage_finally);
             p.send(qx::stage_complete);
         },
         0},
        {"second offer", true,
         [](raw_peer& p) {
             p.send(qx::stage_finally);
             EXPECT_EQ(p.receive(), qx::stage_finally);
             p.send(qx::stage_finally);
         },
         1},
        {"exchange begun, then completion claimed without key material", false,
         [](raw_peer& p) {
             p.send(qx::stage_begin);
             bytes m1;
             EXPECT_EQ(p.receive(&m1), qx::stage_keymaterial);
             EXPECT_EQ(m1.size(), 168u);
             p.send(qx::stage_complete);
         },
         1},
        {"a garbled reply", false,
         [](raw_peer& p) {
             p.send(qx::stage_begin);
             EXPECT_EQ(p.receive(), qx::stage_keymaterial);
             p.send(qx::stage_keymaterial, bytes(200, 3));
         },
         qx::exception_codes::cryptoplugin_error},
    };
    for (const auto& c : cases) {
        auto pair = qx_test::connected_pair();
        qx::event cancel(true);
        bytes key = c.client_has_key ? held_key : bytes();
        auto client = std::async(std::launch::async, [&] {
            return outcome(pair.client, [&] { connector(pair.client).connect(cancel, client_kkp().kkp, client_kkp().password, key); });
        });
        raw_peer peer(pair.server);
        c.server(peer);
        EXPECT_EQ(client.get(), c.expected) << c.name;
        EXPECT_EQ(key, c.client_has_key ? held_key : bytes()) << c.name;
    }
}

TEST(socket_connector_concurrency, WholeCallLimitAndCancel) {
    {
        // A client that never answers: each wait is short and the call has no limit of its own,
        // but the operation's limit ends it.
        auto pair = qx_test::connected_pair();
        key_store store;
        qx::event cancel(true);
        const auto start = clock_type::now();
        const int code = outcome(pair.server, [&] {
            qx::socket_connector(pair.server, 0ms, 100ms, 300ms)
                .accept(cancel, client_kkp().id, server_kkp().kkp, server_kkp().password, store.callback());
        });
        EXPECT_EQ(code, qx::exception_codes::undefined);
        EXPECT_LT(clock_type::now() - start, 2s);
    }
    {
        auto pair = qx_test::connected_pair();
        qx::event cancel(true);
        bytes key;
        auto client = std::async(std::launch::async, [&] {
            return outcome(pair.client, [&] {
                qx::socket_connector(pair.client, 0ms, 0ms, 0ms).connect(cancel, client_kkp().kkp, client_kkp().password, key);
            });
        });
        std::this_thread::sleep_for(100ms);
        cancel.signal();
        EXPECT_EQ(client.get(), ECANCELED);
    }
}

}  // namespace
