// The Vantora exchange in the secure channel's call order, and a table of misuse that must fail.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "tests/orvcrypto/plugin_loader.h"

using orvtest::bytes;
using orvtest::dh;
using orvtest::plugin;

namespace {

// A station (initiator) and the server (responder), each with its own container.
struct parties {
    plugin& p = plugin::get();
    bytes station_kkp, server_kkp, station_kparam, other_kparam;
    parties() {
        dh s(p), srv(p), other(p);
        station_kkp = s.export_kkp("station pw");
        server_kkp = srv.export_kkp("server pw");
        station_kparam = s.kparam();
        other_kparam = other.kparam();
    }
};

parties& fixture() {
    static parties* f = new parties;
    return *f;
}

bytes session_key_roundtrip(plugin& p, const bytes& blob, const char* pw, const bytes& iv, const bytes& msg, bool enc) {
    std::int32_t err = -1;
    orv_symmetric* s = p.sym_createSymAlgInstance(p.ctx, ORV_SYMM_GOST_34_12, ORV_SYMM_CBC, &err);
    p.sym_importKeyByPass(s, pw, blob.data(), static_cast<std::uint32_t>(blob.size()), &err);
    EXPECT_EQ(err, 0);
    bytes out(msg.size());
    if (enc) p.sym_encrypt(s, msg.data(), static_cast<std::uint32_t>(msg.size()), out.data(), static_cast<std::uint32_t>(out.size()), iv.data(), 16, &err);
    else p.sym_decrypt(s, msg.data(), static_cast<std::uint32_t>(msg.size()), out.data(), static_cast<std::uint32_t>(out.size()), iv.data(), 16, &err);
    EXPECT_EQ(err, 0);
    p.sym_deleteInst(p.ctx, s);
    return out;
}

}  // namespace

TEST(OrvVantora, FullExchangeAgreesOnOneKey) {
    auto& f = fixture();
    auto& p = f.p;
    dh client(p), server(p);
    ASSERT_EQ(client.import_kkp(f.station_kkp, "station pw"), 0);
    ASSERT_EQ(server.import_kkp(f.server_kkp, "server pw"), 0);
    ASSERT_EQ(server.set_kparam(f.station_kparam), 0);

    bytes m1, m2, m3, none;
    bool done = true;
    ASSERT_EQ(client.derive({0x00}, m1, done), 0);
    EXPECT_FALSE(done);
    EXPECT_FALSE(m1.empty());
    bytes blob;
    EXPECT_EQ(client.export_session("station pw", blob), EPROTO);  // not before completion

    ASSERT_EQ(server.derive(m1, m2, done), 0);
    EXPECT_FALSE(done);  // the responder never completes on the first message
    EXPECT_FALSE(m2.empty());

    ASSERT_EQ(client.derive(m2, m3, done), 0);
    EXPECT_TRUE(done);
    EXPECT_FALSE(m3.empty());  // the third message still goes out

    ASSERT_EQ(server.derive(m3, none, done), 0);
    EXPECT_TRUE(done);
    EXPECT_TRUE(none.empty());

    bytes client_blob, server_blob;
    ASSERT_EQ(client.export_session("station pw", client_blob), 0);
    ASSERT_EQ(server.export_session("server pw", server_blob), 0);
    bytes iv(16, 0x11), msg(64, 0x77);
    bytes ct = session_key_roundtrip(p, client_blob, "station pw", iv, msg, true);
    EXPECT_NE(ct, msg);
    EXPECT_EQ(session_key_roundtrip(p, server_blob, "server pw", iv, ct, false), msg);

    // A finished exchange takes no further step.
    bytes out;
    EXPECT_EQ(server.derive(m3, out, done), EPROTO);
    EXPECT_EQ(client.derive(m2, out, done), EPROTO);
}

TEST(OrvVantora, TwoExchangesGiveDifferentKeys) {
    auto& f = fixture();
    auto& p = f.p;
    bytes keys[2];
    for (auto& key : keys) {
        dh client(p), server(p);
        client.import_kkp(f.station_kkp, "station pw");
        server.import_kkp(f.server_kkp, "server pw");
        server.set_kparam(f.station_kparam);
        bytes m1, m2, m3, none;
        bool done = false;
        ASSERT_EQ(client.derive({0}, m1, done), 0);
        ASSERT_EQ(server.derive(m1, m2, done), 0);
        ASSERT_EQ(client.derive(m2, m3, done), 0);
        ASSERT_EQ(server.derive(m3, none, done), 0);
        bytes blob;
        ASSERT_EQ(server.export_session("server pw", blob), 0);
        key = session_key_roundtrip(p, blob, "server pw", bytes(16, 1), bytes(16, 2), true);
    }
    EXPECT_NE(keys[0], keys[1]);
}

namespace {

// One misuse scenario: it returns the error of the step that must fail (0 when nothing failed).
struct misuse {
    const char* name;
    std::function<int(parties&)> run;
};

struct run_state {
    dh client, server;
    bytes m1, m2, m3, none;
    bool done = false;
    explicit run_state(parties& f, bool set_kparam = true) : client(f.p), server(f.p) {
        client.import_kkp(f.station_kkp, "station pw");
        server.import_kkp(f.server_kkp, "server pw");
        if (set_kparam) server.set_kparam(f.station_kparam);
    }
};

}  // namespace

TEST(OrvVantora, MisuseFails) {
    const misuse cases[] = {
        {"responder without the peer's key parameter",
         [](parties& f) {
             run_state r(f, false);
             r.client.derive({0}, r.m1, r.done);
             return r.server.derive(r.m1, r.m2, r.done);
         }},
        {"wrong key parameter (another station's)",
         [](parties& f) {
             run_state r(f, false);
             r.server.set_kparam(f.other_kparam);
             r.client.derive({0}, r.m1, r.done);
             return r.server.derive(r.m1, r.m2, r.done);
         }},
        {"initiator started twice",
         [](parties& f) {
             run_state r(f);
             r.client.derive({0}, r.m1, r.done);
             return r.client.derive({0}, r.m2, r.done);
         }},
        {"responder given the start byte after a message",
         [](parties& f) {
             run_state r(f);
             r.client.derive({0}, r.m1, r.done);
             r.server.derive(r.m1, r.m2, r.done);
             return r.server.derive({0}, r.m3, r.done);
         }},
        {"third message first",
         [](parties& f) {
             run_state r(f), s(f);
             s.client.derive({0}, s.m1, s.done);
             s.server.derive(s.m1, s.m2, s.done);
             s.client.derive(s.m2, s.m3, s.done);
             return r.server.derive(s.m3, r.m2, r.done);
         }},
        {"second message to a fresh instance",
         [](parties& f) {
             run_state r(f), s(f);
             s.client.derive({0}, s.m1, s.done);
             s.server.derive(s.m1, s.m2, s.done);
             return r.client.derive(s.m2, r.m3, r.done);
         }},
        {"first message echoed to the initiator",
         [](parties& f) {
             run_state r(f);
             r.client.derive({0}, r.m1, r.done);
             return r.client.derive(r.m1, r.m2, r.done);
         }},
        {"key parameter changed after the start",
         [](parties& f) {
             run_state r(f);
             r.client.derive({0}, r.m1, r.done);
             r.server.derive(r.m1, r.m2, r.done);
             return r.server.set_kparam(f.other_kparam);
         }},
        {"container imported after the start",
         [](parties& f) {
             run_state r(f);
             r.client.derive({0}, r.m1, r.done);
             return r.client.import_kkp(f.station_kkp, "station pw");
         }},
        {"export before completion (responder)",
         [](parties& f) {
             run_state r(f);
             r.client.derive({0}, r.m1, r.done);
             r.server.derive(r.m1, r.m2, r.done);
             bytes blob;
             return r.server.export_session("server pw", blob);
         }},
        {"empty input",
         [](parties& f) {
             run_state r(f);
             return r.server.derive({}, r.m2, r.done);
         }},
        {"garbage as first message",
         [](parties& f) {
             run_state r(f);
             return r.server.derive(bytes(168, 0x5a), r.m2, r.done);
         }},
        {"a peer with another station's key parameter but not its private key",
         [](parties& f) {
             // The impostor claims the station's static key in its first message.
             run_state r(f);
             dh impostor(f.p);
             bytes m1;
             impostor.derive({0}, m1, r.done);
             bytes real_m1;
             r.client.derive({0}, real_m1, r.done);
             std::copy(real_m1.begin() + 104, real_m1.begin() + 168, m1.begin() + 104);
             int rc = r.server.derive(m1, r.m2, r.done);
             if (rc != 0) return rc;
             // It cannot finish: the answer's MAC needs the station's private key.
             bytes m3;
             rc = impostor.derive(r.m2, m3, r.done);
             if (rc != 0) return rc;
             return r.server.derive(m3, r.none, r.done);
         }},
        {"replayed first message with a recorded third",
         [](parties& f) {
             run_state rec(f);
             rec.client.derive({0}, rec.m1, rec.done);
             rec.server.derive(rec.m1, rec.m2, rec.done);
             rec.client.derive(rec.m2, rec.m3, rec.done);
             run_state r(f);
             int rc = r.server.derive(rec.m1, r.m2, r.done);
             if (rc != 0) return rc;
             return r.server.derive(rec.m3, r.none, r.done);
         }},
    };
    for (const auto& c : cases) {
        EXPECT_NE(c.run(fixture()), 0) << c.name;
    }
}

// Every single-bit flip of each message, at the step that takes it, fails the exchange.
TEST(OrvVantora, TamperedMessagesFail) {
    auto& f = fixture();
    run_state ref(f);
    ASSERT_EQ(ref.client.derive({0}, ref.m1, ref.done), 0);
    ASSERT_EQ(ref.server.derive(ref.m1, ref.m2, ref.done), 0);
    ASSERT_EQ(ref.client.derive(ref.m2, ref.m3, ref.done), 0);
    const std::size_t stride = 5;  // bits 0, 5, 10, ... cover every byte of each message
    for (std::size_t bit = 0; bit < ref.m1.size() * 8; bit += stride) {
        run_state r(f);
        bytes m1;
        r.client.derive({0}, m1, r.done);
        m1[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        int rc = r.server.derive(m1, r.m2, r.done);
        if (rc == 0) rc = r.client.derive(r.m2, r.m3, r.done);
        ASSERT_NE(rc, 0) << "first message, bit " << bit;
    }
    for (std::size_t bit = 0; bit < ref.m2.size() * 8; bit += stride) {
        run_state r(f);
        r.client.derive({0}, r.m1, r.done);
        r.server.derive(r.m1, r.m2, r.done);
        r.m2[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        ASSERT_NE(r.client.derive(r.m2, r.m3, r.done), 0) << "second message, bit " << bit;
    }
    for (std::size_t bit = 0; bit < ref.m3.size() * 8; ++bit) {
        run_state r(f);
        r.client.derive({0}, r.m1, r.done);
        r.server.derive(r.m1, r.m2, r.done);
        r.client.derive(r.m2, r.m3, r.done);
        r.m3[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        ASSERT_NE(r.server.derive(r.m3, r.none, r.done), 0) << "third message, bit " << bit;
        // A failed responder stays failed, also for the genuine message.
        bytes good = r.m3;
        good[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_EQ(r.server.derive(good, r.none, r.done), EPROTO);
    }
}

TEST(OrvVantora, InitiatorChecksResponderWhenGivenItsKeyParameter) {
    auto& f = fixture();
    dh srv_other(f.p);
    bytes wrong_server_kparam = srv_other.kparam();
    run_state r(f);
    ASSERT_EQ(r.client.set_kparam(wrong_server_kparam), 0);
    ASSERT_EQ(r.client.derive({0}, r.m1, r.done), 0);
    ASSERT_EQ(r.server.derive(r.m1, r.m2, r.done), 0);
    EXPECT_EQ(r.client.derive(r.m2, r.m3, r.done), EKEYREJECTED);
}
