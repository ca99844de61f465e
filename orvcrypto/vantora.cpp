// The exchange state machine; see vantora.h.
#include "orvcrypto/vantora.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

namespace orv {

namespace {

constexpr std::string_view tag = "OVHS";
constexpr std::uint8_t version = 1;
constexpr std::uint8_t suite = 1;  // tc26 B curve, VKO, Streebog, HMAC
constexpr std::uint8_t type_m1 = 1, type_m2 = 2, type_m3 = 3;
constexpr std::size_t head = 8, nonce = 32, mac = 32;
constexpr std::size_t off_nonce = 8, off_eph = 40, off_static = 104, off_mac2 = 168;
constexpr std::size_t m1_size = 168, m2_size = 200, m3_size = 40;
constexpr std::size_t ukm_size = 16;
constexpr std::string_view th_label = "Vantora-1 transcript";

void put_head(std::vector<std::uint8_t>& m, std::uint8_t type) {
    std::memcpy(m.data(), tag.data(), 4);
    m[4] = version;
    m[5] = type;
    m[6] = suite;
    m[7] = 0;
}

bool head_ok(byte_span m, std::uint8_t type, std::size_t size) {
    return m.size() == size && std::memcmp(m.data(), tag.data(), 4) == 0 && m[4] == version && m[5] == type &&
           m[6] == suite && m[7] == 0;
}

public_key point_at(byte_span m, std::size_t off) {
    public_key p;
    std::memcpy(p.xy.data(), m.data() + off, point_size);
    return p;
}

byte_span label(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

secure_bytes prf_key(const secure_bytes& prk, std::string_view what) {
    std::uint8_t out[streebog512_size];
    hmac_streebog512(prk, {label(what)}, out);
    secure_bytes k(byte_span(out, 32));
    wipe(out, sizeof out);
    return k;
}

}  // namespace

int vantora::step(byte_span in, std::vector<std::uint8_t>& out, bool& complete) {
    out.clear();
    complete = false;
    int rc = EPROTO;
    try {
        switch (state_) {
        case state::fresh:
            if (in.size() == 1 && in[0] == 0) rc = start(out);
            else if (in.size() >= head && in[5] == type_m1) rc = respond(in, out);
            else rc = in.size() >= head && std::memcmp(in.data(), tag.data(), 4) == 0 ? EPROTO : EBADMSG;
            break;
        case state::initiator_sent:
            rc = finish_initiator(in, out);
            break;
        case state::responder_sent:
            rc = finish_responder(in);
            break;
        case state::complete:
        case state::failed:
            rc = EPROTO;
            break;
        }
    } catch (const std::bad_alloc&) {
        rc = ENOMEM;
    }
    if (rc != 0) {
        // No second try on an instance that saw a bad message.
        state_ = state::failed;
        out.clear();
        eph_ = private_key{};
        k_confirm_i_.clear();
        k_confirm_r_.clear();
        session_.clear();
        return rc;
    }
    complete = state_ == state::complete;
    return 0;
}

int vantora::start(std::vector<std::uint8_t>& out) {
    if (static_key.empty()) return ENOKEY;
    if (int rc = generate_key(eph_); rc != 0) return rc;
    std::vector<std::uint8_t> m(m1_size);
    put_head(m, type_m1);
    if (int rc = random_bytes(&m[off_nonce], nonce); rc != 0) return rc;
    std::memcpy(&m[off_eph], eph_.pub.xy.data(), point_size);
    std::memcpy(&m[off_static], static_key.pub.xy.data(), point_size);
    m1_ = m;
    out = std::move(m);
    state_ = state::initiator_sent;
    return 0;
}

int vantora::derive_keys(const secure_bytes& z_ee, const secure_bytes& z_es, const secure_bytes& z_se) {
    std::uint8_t prk_raw[streebog512_size];
    hmac_streebog512(byte_span(th_), {z_ee, z_es, z_se}, prk_raw);
    secure_bytes prk(byte_span(prk_raw, sizeof prk_raw));
    wipe(prk_raw, sizeof prk_raw);
    k_confirm_i_ = prf_key(prk, "Vantora-1 initiator confirmation");
    k_confirm_r_ = prf_key(prk, "Vantora-1 responder confirmation");
    session_ = prf_key(prk, "Vantora-1 session key");
    return 0;
}

namespace {

// Transcript hash over the first message and the second without its MAC.
std::vector<std::uint8_t> transcript(byte_span m1, byte_span m2_body) {
    std::vector<std::uint8_t> th(streebog512_size);
    streebog h(true);
    h.update(label(th_label));
    h.update(m1);
    h.update(m2_body);
    h.digest(th.data());
    return th;
}

int agree(const private_key& own, const public_key& peer, byte_span ukm, secure_bytes& z) {
    secure_bytes out(streebog256_size);
    if (int rc = vko256(own, peer, ukm, out.data()); rc != 0) return rc;
    z = std::move(out);
    return 0;
}

}  // namespace

int vantora::respond(byte_span m1, std::vector<std::uint8_t>& out) {
    if (static_key.empty()) return ENOKEY;
    if (!peer_static) return ENOKEY;  // the peer's key parameter was never set
    if (!head_ok(m1, type_m1, m1_size)) return EBADMSG;
    public_key e_i = point_at(m1, off_eph);
    public_key s_i = point_at(m1, off_static);
    if (!valid_point(e_i) || !valid_point(s_i)) return EKEYREJECTED;
    if (!(s_i == *peer_static)) return EKEYREJECTED;  // not the station the key parameter names
    if (int rc = generate_key(eph_); rc != 0) return rc;

    std::vector<std::uint8_t> m(m2_size);
    put_head(m, type_m2);
    if (int rc = random_bytes(&m[off_nonce], nonce); rc != 0) return rc;
    std::memcpy(&m[off_eph], eph_.pub.xy.data(), point_size);
    std::memcpy(&m[off_static], static_key.pub.xy.data(), point_size);
    th_ = transcript(m1, byte_span(m).first(off_mac2));
    byte_span ukm = byte_span(th_).first(ukm_size);

    secure_bytes z_ee, z_es, z_se;
    if (int rc = agree(eph_, e_i, ukm, z_ee); rc != 0) return rc;
    if (int rc = agree(static_key, e_i, ukm, z_es); rc != 0) return rc;
    if (int rc = agree(eph_, s_i, ukm, z_se); rc != 0) return rc;
    derive_keys(z_ee, z_es, z_se);
    hmac_streebog256(k_confirm_r_, {byte_span(th_)}, &m[off_mac2]);
    eph_ = private_key{};
    out = std::move(m);
    state_ = state::responder_sent;
    return 0;
}

int vantora::finish_initiator(byte_span m2, std::vector<std::uint8_t>& out) {
    if (!head_ok(m2, type_m2, m2_size)) return EBADMSG;
    public_key e_r = point_at(m2, off_eph);
    public_key s_r = point_at(m2, off_static);
    if (!valid_point(e_r) || !valid_point(s_r)) return EKEYREJECTED;
    if (peer_static && !(s_r == *peer_static)) return EKEYREJECTED;
    th_ = transcript(m1_, m2.first(off_mac2));
    byte_span ukm = byte_span(th_).first(ukm_size);

    secure_bytes z_ee, z_es, z_se;
    if (int rc = agree(eph_, e_r, ukm, z_ee); rc != 0) return rc;
    if (int rc = agree(eph_, s_r, ukm, z_es); rc != 0) return rc;
    if (int rc = agree(static_key, e_r, ukm, z_se); rc != 0) return rc;
    derive_keys(z_ee, z_es, z_se);
    std::uint8_t expect[mac];
    hmac_streebog256(k_confirm_r_, {byte_span(th_)}, expect);
    if (!equal_ct(expect, m2.subspan(off_mac2, mac))) return EBADMSG;

    std::vector<std::uint8_t> m(m3_size);
    put_head(m, type_m3);
    hmac_streebog256(k_confirm_i_, {byte_span(th_), m2.subspan(off_mac2, mac)}, &m[head]);
    eph_ = private_key{};
    out = std::move(m);
    state_ = state::complete;
    return 0;
}

int vantora::finish_responder(byte_span m3) {
    if (!head_ok(m3, type_m3, m3_size)) return EBADMSG;
    // The responder's own MAC is recomputed rather than kept.
    std::uint8_t mac_r[mac];
    hmac_streebog256(k_confirm_r_, {byte_span(th_)}, mac_r);
    std::uint8_t expect[mac];
    hmac_streebog256(k_confirm_i_, {byte_span(th_), byte_span(mac_r, mac)}, expect);
    if (!equal_ct(expect, m3.subspan(head, mac))) return EBADMSG;
    state_ = state::complete;
    return 0;
}

}  // namespace orv
