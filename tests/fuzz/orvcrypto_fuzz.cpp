// Fuzzes the parsers of outside input in the crypto plug-in, through its exported C interface
// (the built liborvcrypto.so, loaded with dlopen). The low four bits of the first input byte pick
// the target, the high four bits are its flags; the rest is the payload.
//
// Password-protected formats cannot be reached past their unkeyed check by mutation alone, so
// the "forge" targets rebuild check, MAC and encryption around the fuzzer's bytes with a key the
// harness derived once (1,000 iterations, fixed salt); the plug-in's own derivation of that key
// then comes from its cache. Containers made by the plug-in are imported with one password, so
// their keys are cached too after the first input: no input pays a full key derivation.
//
// ORVCRYPTO_FUZZ_TARGET=n in the environment pins every input to target n (to fuzz one reader).
//
// Results the plug-in reports as success are checked against what the harness knows, so a wrong
// answer aborts like a crash.
#include <nettle/hmac.h>
#include <nettle/pbkdf2.h>
#include <nettle/streebog.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/orvcrypto/plugin_loader.h"

namespace {

using orvtest::bytes;
using orvtest::plugin;

constexpr const char* password = "fuzz password";

enum target : std::uint8_t {
    t_container_public,  // KcF_FromBytes, KcF_GetPublicParam
    t_dh_import,         // DiffieHellman_importByPass
    t_asym_import,       // asymm_importKeyByPass
    t_container_forge,   // a container sealed around the payload: all three readers
    t_kparam,            // setAdditionalPrivateParams; flag 1: check recomputed
    t_public_data,       // importPublicData
    t_decrypt,           // decrypt; flag 1: encrypt the payload first and read it back
    t_key_blob,          // sym_importKeyByPass
    t_key_blob_forge,    // a key blob sealed around the payload; flag 1: with a blob salt (KDF 2)
    t_responder,         // M1 (flag 1: the station's key put in), then M3
    t_initiator,         // M2; flag 1: the server's key parameter set, flag 2: its key put in
    t_exchange,          // a whole exchange, the payload XORed into M1 | M2 | M3
    t_count
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "orvcrypto_fuzz: %s\n", what);
    std::abort();
}

// ---- nettle helpers for forging ----

void hmac512_update(void* ctx, std::size_t n, const std::uint8_t* data) {
    hmac_streebog512_update(static_cast<hmac_streebog512_ctx*>(ctx), n, data);
}
void hmac512_digest(void* ctx, std::size_t n, std::uint8_t* out) {
    hmac_streebog512_digest(static_cast<hmac_streebog512_ctx*>(ctx), n, out);
}

void streebog256_of(const std::uint8_t* data, std::size_t n, std::uint8_t* out) {
    streebog256_ctx ctx;
    streebog256_init(&ctx);
    streebog256_update(&ctx, n, data);
    streebog256_digest(&ctx, STREEBOG256_DIGEST_SIZE, out);
}

void hmac256_of(const std::uint8_t* key, const std::uint8_t* data, std::size_t n, std::uint8_t* out) {
    hmac_streebog256_ctx ctx;
    hmac_streebog256_set_key(&ctx, 32, key);
    hmac_streebog256_update(&ctx, n, data);
    hmac_streebog256_digest(&ctx, STREEBOG256_DIGEST_SIZE, out);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The trailing 16-byte unkeyed check over everything before it.
void put_check(bytes& b) {
    std::uint8_t h[32];
    streebog256_of(b.data(), b.size() - 16, h);
    std::memcpy(b.data() + b.size() - 16, h, 16);
}

// ---- the state every input reuses ----

struct state {
    plugin& p = plugin::get();
    std::uint8_t forge_salt[32];
    std::uint8_t forge_kek[64];          // PBKDF2(password, forge_salt, 1000)
    std::uint8_t forge_base[64];         // PBKDF2(password, forge_salt[0..15], 1000), KDF 2's password key
    orv_symmetric* forge_cipher = nullptr;  // CBC under forge_kek[0..31]
    bytes station_kkp, station_kparam, station_pub;
    bytes server_kkp, server_kparam, server_pub;
    orv_asymmetric* sender = nullptr;    // peer: receiver
    orv_asymmetric* receiver = nullptr;  // peer: sender
    bytes sender_block;

    static state& get() {
        static state* s = new state;  // kept until the process ends, like the plug-in
        return *s;
    }

    state() {
        for (std::size_t i = 0; i < sizeof forge_salt; ++i) forge_salt[i] = static_cast<std::uint8_t>(0xa0 + i);
        hmac_streebog512_ctx ctx;
        hmac_streebog512_set_key(&ctx, std::strlen(password), reinterpret_cast<const std::uint8_t*>(password));
        pbkdf2(&ctx, &hmac512_update, &hmac512_digest, STREEBOG512_DIGEST_SIZE, 1000, sizeof forge_salt, forge_salt,
               sizeof forge_kek, forge_kek);
        pbkdf2(&ctx, &hmac512_update, &hmac512_digest, STREEBOG512_DIGEST_SIZE, 1000, 16, forge_salt, sizeof forge_base,
               forge_base);
        std::int32_t err = -1;
        forge_cipher = p.sym_createSymAlgInstance(p.ctx, ORV_SYMM_GOST_34_12, ORV_SYMM_CBC, &err);
        if (err != 0) fail("no cipher");
        p.sym_setKey(forge_cipher, forge_kek, 32, &err);
        if (err != 0) fail("no cipher key");

        make_party(station_kkp, station_kparam, station_pub);
        make_party(server_kkp, server_kparam, server_pub);

        sender = p.createAsymmetricContext(p.ctx, ORV_ASYMM_VKO_GOSTR3410, &err);
        if (err != 0) fail("no sender");
        receiver = p.createAsymmetricContext(p.ctx, ORV_ASYMM_VKO_GOSTR3410, &err);
        if (err != 0) fail("no receiver");
        std::uint32_t size = 0;
        std::uint8_t* b = p.exportPublicData(receiver, true, &size, &err);
        bytes receiver_block = p.take(b, size);
        b = p.exportPublicData(sender, false, &size, &err);
        sender_block = p.take(b, size);
        p.importPublicData(sender, receiver_block.data(), static_cast<std::uint32_t>(receiver_block.size()), &err);
        if (err != 0) fail("receiver block refused");
        p.importPublicData(receiver, sender_block.data(), static_cast<std::uint32_t>(sender_block.size()), &err);
        if (err != 0) fail("sender block refused");

        // Warm the plug-in's key cache: the containers' keys and the session-key export key.
        orvtest::dh warm(p);
        if (warm.import_kkp(station_kkp, password) != 0 || warm.import_kkp(server_kkp, password) != 0) fail("warm-up import");
    }

    // A Vantora key: its container under the password, its key parameter and its point.
    void make_party(bytes& kkp, bytes& kparam, bytes& pub) {
        orvtest::dh d(p);
        kkp = d.export_kkp(password);
        kparam = d.kparam();
        pub.assign(kparam.begin() + 6, kparam.begin() + 70);
    }

    // Encrypts in place under the forge key, as the plug-in seals a secret.
    void forge_encrypt(std::uint8_t* data, std::size_t n, const std::uint8_t* iv) {
        std::int32_t err = -1;
        p.sym_encrypt(forge_cipher, data, static_cast<std::uint32_t>(n), data, static_cast<std::uint32_t>(n), iv, 16, &err);
        if (err != 0) fail("forge encrypt");
    }
};

// A Vantora instance with one of the harness's containers imported.
struct party {
    orvtest::dh d;
    party(state& s, const bytes& kkp) : d(s.p) {
        if (d.import_kkp(kkp, password) != 0) fail("container import");
    }
};

// ---- targets ----

void container_public(state& s, const bytes& in, int* kind_out = nullptr) {
    orv_container* c = nullptr;
    std::int32_t rc = s.p.KcF_FromBytes(s.p.ctx, ORV_KC_KKP, in.data(), static_cast<std::uint32_t>(in.size()), &c);
    if (rc != 0) {
        if (c != nullptr) fail("container handle on failure");
        return;
    }
    std::uint8_t* block = nullptr;
    std::uint32_t size = 0;
    if (s.p.KcF_GetPublicParam(c, ORV_KC_KKP, ORV_KC_KEY_PUBLIC_DATA, &block, &size) != 0) fail("no public block");
    bytes pub = s.p.take(block, size);
    if (s.p.KcF_DeleteContainer(c, ORV_KC_KKP) != 0) fail("container delete");
    if (pub.size() != 71 || std::memcmp(pub.data() + 7, in.data() + 44, 64) != 0) fail("public block is not the container's");
    if (kind_out != nullptr) *kind_out = pub[6];
}

// Imports as a Vantora key; on success its key parameter must carry the container's point.
int dh_import(state& s, const bytes& in) {
    orvtest::dh d(s.p);
    int rc = d.import_kkp(in, password);
    if (rc == 0) {
        bytes kp = d.kparam();
        if (kp.size() != 78 || std::memcmp(kp.data() + 6, in.data() + 44, 64) != 0) fail("imported key is not the container's");
        std::uint32_t size = 0;
        std::int32_t err = -1;
        bytes pub = s.p.take(s.p.DiffieHellman_exportPublicData(d.inst, &size, &err), size);
        if (err != 0 || pub.size() != 71) fail("no public data");
    }
    return rc;
}

int asym_import(state& s, const bytes& in) {
    std::int32_t err = -1;
    orv_asymmetric* a = s.p.createAsymmetricContext(s.p.ctx, ORV_ASYMM_VKO_GOSTR3410, &err);
    if (err != 0) fail("no asymmetric instance");
    s.p.asymm_importKeyByPass(a, in.data(), static_cast<std::uint32_t>(in.size()), password, &err);
    int rc = err;
    if (rc == 0) {
        std::uint32_t size = 0;
        bytes pub = s.p.take(s.p.exportPublicData(a, true, &size, &err), size);
        if (err != 0 || pub.size() != 71 || std::memcmp(pub.data() + 7, in.data() + 44, 64) != 0)
            fail("imported key pair is not the container's");
    }
    s.p.destroyAsymmetricContext(s.p.ctx, a);
    return rc;
}

// The payload is a container with the private key in the clear at its place; it is sealed under
// the forge key (iterations in the accepted range become 1,000 and the salt the forge salt).
void container_forge(state& s, const bytes& payload) {
    bytes c(payload);
    c.resize(204);
    std::uint32_t it = get_u32(&c[8]);
    if (it >= 1000 && it <= 200000) {
        put_u32(&c[8], 1000);
        std::memcpy(&c[12], s.forge_salt, 32);
    }
    s.forge_encrypt(&c[124], 32, &c[108]);
    hmac256_of(s.forge_kek + 32, c.data(), 156, &c[156]);
    put_check(c);
    int kind = 0;
    container_public(s, c, &kind);
    int dh_rc = dh_import(s, c);
    int asym_rc = asym_import(s, c);
    // One key, two readers: the asymmetric one takes both kinds, the Vantora one only its own.
    if (dh_rc == 0 && (asym_rc != 0 || c[5] != 1)) fail("Vantora import accepted what the other refused");
    if (asym_rc == 0 && c[5] == 1 && dh_rc != 0) fail("Vantora import refused its own kind");
    if (asym_rc == 0 && kind == 0) fail("imported a container KcF_FromBytes refused");
}

void kparam(state& s, const bytes& payload, bool forge) {
    bytes kp(payload);
    if (forge) {
        kp.resize(78);
        std::uint8_t h[32];
        streebog256_of(kp.data(), 70, h);
        std::memcpy(&kp[70], h, 8);
    }
    orvtest::dh d(s.p);
    if (d.set_kparam(kp) == 0 && kp.size() != 78) fail("key parameter of the wrong size accepted");
}

void public_data(state& s, const bytes& in) {
    std::int32_t err = -1;
    orv_asymmetric* a = s.p.createAsymmetricContext(s.p.ctx, ORV_ASYMM_VKO_GOSTR3410, &err);
    if (err != 0) fail("no asymmetric instance");
    s.p.importPublicData(a, in.data(), static_cast<std::uint32_t>(in.size()), &err);
    if (err == 0 && in.size() != 71) fail("public block of the wrong size accepted");
    s.p.destroyAsymmetricContext(s.p.ctx, a);
}

void decrypt_target(state& s, const bytes& in, bool round_trip) {
    std::uint32_t size = 0;
    std::int32_t err = -1;
    bytes ct = in;
    if (round_trip) {
        ct = s.p.take(s.p.encrypt(s.sender, in.data(), static_cast<std::uint32_t>(in.size()), &size, &err), size);
        if (in.size() > 4096) {
            if (err == 0) fail("oversized secret encrypted");
            return;
        }
        if (err != 0) fail("encrypt failed");
    }
    bytes plain = s.p.take(s.p.decrypt(s.receiver, ct.data(), static_cast<std::uint32_t>(ct.size()), &size, &err), size);
    if (round_trip && (err != 0 || plain != in)) fail("round trip lost the secret");
}

// Imports a key blob; on success the loaded key must encrypt as `key` does, when known.
void key_blob(state& s, const bytes& in, const std::uint8_t* key) {
    std::int32_t err = -1;
    orv_symmetric* sym = s.p.sym_createSymAlgInstance(s.p.ctx, ORV_SYMM_GOST_34_12, ORV_SYMM_ECB, &err);
    if (err != 0) fail("no cipher");
    s.p.sym_importKeyByPass(sym, password, in.data(), static_cast<std::uint32_t>(in.size()), &err);
    if (err == 0 && key != nullptr) {
        orv_symmetric* ref = s.p.sym_createSymAlgInstance(s.p.ctx, ORV_SYMM_GOST_34_12, ORV_SYMM_ECB, &err);
        s.p.sym_setKey(ref, key, 32, &err);
        std::uint8_t a[16] = {1, 2, 3}, b[16] = {1, 2, 3};
        s.p.sym_encrypt(sym, a, 16, a, 16, nullptr, 0, &err);
        if (err != 0) fail("imported key does not encrypt");
        s.p.sym_encrypt(ref, b, 16, b, 16, nullptr, 0, &err);
        if (std::memcmp(a, b, 16) != 0) fail("imported key is not the sealed one");
        s.p.sym_deleteInst(s.p.ctx, ref);
    }
    s.p.sym_deleteInst(s.p.ctx, sym);
}

void key_blob_forge(state& s, const bytes& payload, bool per_blob) {
    bytes b(payload);
    b.resize(140);
    std::uint32_t it = get_u32(&b[8]);
    if (it >= 1000 && it <= 200000) {
        put_u32(&b[8], 1000);
        std::memcpy(&b[12], s.forge_salt, per_blob ? 16 : 32);
    }
    std::uint8_t key[32];
    std::memcpy(key, &b[60], 32);
    if (!per_blob) {
        s.forge_encrypt(&b[60], 32, &b[44]);
        hmac256_of(s.forge_kek + 32, b.data(), 92, &b[92]);
    } else {
        // KEK = HMAC-Streebog-512(password key, label | the payload's blob salt at 28-43).
        b[6] = 2;
        static constexpr char label[] = "OVSK blob key";
        std::uint8_t kek[64];
        hmac_streebog512_ctx ctx;
        hmac_streebog512_set_key(&ctx, sizeof s.forge_base, s.forge_base);
        hmac_streebog512_update(&ctx, sizeof label - 1, reinterpret_cast<const std::uint8_t*>(label));
        hmac_streebog512_update(&ctx, 16, &b[28]);
        hmac_streebog512_digest(&ctx, sizeof kek, kek);
        std::int32_t err = -1;
        orv_symmetric* c = s.p.sym_createSymAlgInstance(s.p.ctx, ORV_SYMM_GOST_34_12, ORV_SYMM_CBC, &err);
        s.p.sym_setKey(c, kek, 32, &err);
        s.p.sym_encrypt(c, &b[60], 32, &b[60], 32, &b[44], 16, &err);
        s.p.sym_deleteInst(s.p.ctx, c);
        if (err != 0) fail("forge encrypt");
        hmac256_of(kek + 32, b.data(), 92, &b[92]);
    }
    put_check(b);
    key_blob(s, b, key);
}

// A responder as the server runs it: the server container imported, the station's key parameter
// set; the payload is M1, and what follows its 168 bytes is M3.
void responder(state& s, const bytes& payload, bool put_station) {
    party r(s, s.server_kkp);
    if (r.d.set_kparam(s.station_kparam) != 0) fail("station key parameter refused");
    bytes m1 = payload.empty() ? bytes{1} : bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(payload.size(), 168)));
    if (put_station && m1.size() == 168) std::memcpy(&m1[104], s.station_pub.data(), 64);
    bytes m2;
    bool complete = true;
    int rc = r.d.derive(m1, m2, complete);
    if (rc != 0) {
        if (!m2.empty() || complete) fail("output from a refused M1");
        return;
    }
    if (m1.size() == 1 && m1[0] == 0) {
        // The start signal makes any fresh instance the initiator: the caller must not pass it on.
        if (m2.size() != 168 || complete) fail("no M1 from a start");
        return;
    }
    if (m2.size() != 200 || complete) fail("M2 malformed");
    if (payload.size() <= 168) return;
    bytes m3(payload.begin() + 168, payload.end());
    bytes none;
    rc = r.d.derive(m3, none, complete);
    // Nobody but the station can make a valid M3, and the harness does not play it here.
    if (rc == 0 || complete || !none.empty()) fail("forged M3 accepted");
    bytes blob;
    if (r.d.export_session(password, blob) != EPROTO || !blob.empty()) fail("session key after a failed exchange");
}

// An initiator as a station runs it: the payload is M2.
void initiator(state& s, const bytes& payload, bool set_server, bool put_server) {
    party i(s, s.station_kkp);
    if (set_server && i.d.set_kparam(s.server_kparam) != 0) fail("server key parameter refused");
    bytes m1;
    bool complete = true;
    if (i.d.derive(bytes{0}, m1, complete) != 0 || m1.size() != 168 || complete) fail("no M1");
    bytes m2 = payload.empty() ? bytes{2} : payload;  // an empty message is an argument error, not a parse
    if (put_server && m2.size() == 200) std::memcpy(&m2[104], s.server_pub.data(), 64);
    bytes m3;
    int rc = i.d.derive(m2, m3, complete);
    // M2 carries a MAC only the server can make for this M1.
    if (rc == 0 || complete || !m3.empty()) fail("forged M2 accepted");
}

void xor_into(bytes& m, const bytes& mask, std::size_t off) {
    for (std::size_t k = 0; k < m.size() && off + k < mask.size(); ++k) m[k] ^= mask[off + k];
}

// Both sides in one exchange; the payload is XORed into M1, M2 and M3 on the way. An untouched
// exchange must agree on the key; a touched one must fail or still agree.
void exchange(state& s, const bytes& mask) {
    party i(s, s.station_kkp), r(s, s.server_kkp);
    if (r.d.set_kparam(s.station_kparam) != 0 || i.d.set_kparam(s.server_kparam) != 0) fail("key parameter refused");
    bytes m1, m2, m3, none;
    bool ic = false, rc_done = false;
    bool touched = false;
    for (auto c : mask) touched = touched || c != 0;
    if (i.d.derive(bytes{0}, m1, ic) != 0) fail("no M1");
    xor_into(m1, mask, 0);
    if (r.d.derive(m1, m2, rc_done) != 0) {
        if (!touched) fail("clean M1 refused");
        return;
    }
    xor_into(m2, mask, 168);
    if (i.d.derive(m2, m3, ic) != 0) {
        if (!touched) fail("clean M2 refused");
        return;
    }
    if (!ic) fail("initiator not complete");
    xor_into(m3, mask, 368);
    if (r.d.derive(m3, none, rc_done) != 0) {
        if (!touched) fail("clean M3 refused");
        return;
    }
    if (!rc_done || !none.empty()) fail("responder not complete");
    bytes bi, br;
    if (i.d.export_session(password, bi) != 0 || r.d.export_session(password, br) != 0) fail("no session key");
    // Both blobs must load and encrypt alike.
    std::uint8_t out[2][16] = {};
    int k = 0;
    for (const bytes* blob : {&bi, &br}) {
        std::int32_t err = -1;
        orv_symmetric* sym = s.p.sym_createSymAlgInstance(s.p.ctx, ORV_SYMM_GOST_34_12, ORV_SYMM_ECB, &err);
        s.p.sym_importKeyByPass(sym, password, blob->data(), static_cast<std::uint32_t>(blob->size()), &err);
        if (err != 0) fail("session key blob refused");
        s.p.sym_encrypt(sym, out[k], 16, out[k], 16, nullptr, 0, &err);
        s.p.sym_deleteInst(s.p.ctx, sym);
        ++k;
    }
    if (std::memcmp(out[0], out[1], 16) != 0) fail("the two sides agreed on different keys");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    state::get();  // load the plug-in before fuzzing, so its coverage counts from the start
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    state& s = state::get();
    static const int pinned = [] {
        const char* v = std::getenv("ORVCRYPTO_FUZZ_TARGET");
        return v != nullptr && *v != 0 ? std::atoi(v) % t_count : -1;
    }();
    const std::uint8_t which = static_cast<std::uint8_t>(pinned >= 0 ? pinned : (data[0] & 0x0f) % t_count);
    const std::uint8_t flags = data[0] >> 4;
    const bytes in(data + 1, data + size);
    switch (which) {
    case t_container_public: container_public(s, in); break;
    case t_dh_import: dh_import(s, in); break;
    case t_asym_import: asym_import(s, in); break;
    case t_container_forge: container_forge(s, in); break;
    case t_kparam: kparam(s, in, (flags & 1) != 0); break;
    case t_public_data: public_data(s, in); break;
    case t_decrypt: decrypt_target(s, in, (flags & 1) != 0); break;
    case t_key_blob: key_blob(s, in, nullptr); break;
    case t_key_blob_forge: key_blob_forge(s, in, (flags & 1) != 0); break;
    case t_responder: responder(s, in, (flags & 1) != 0); break;
    case t_initiator: initiator(s, in, (flags & 1) != 0, (flags & 2) != 0); break;
    case t_exchange: exchange(s, in); break;
    default: break;
    }
    return 0;
}
