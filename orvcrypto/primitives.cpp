// Algorithms over nettle (hash, HMAC, PBKDF2, curve keys, VKO) and OpenSSL (block cipher).
#include "orvcrypto/primitives.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include <gmp.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/ecdsa.h>
#include <nettle/gostdsa.h>
#include <nettle/hmac.h>
#include <nettle/pbkdf2.h>
#include <nettle/streebog.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sys/random.h>

namespace orv {

// The null and zero check lets callers pass an empty vector's data pointer, which may be null, as
// secure_bytes::clear does.
void wipe(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0) explicit_bzero(p, n);
}

// Every differing bit is gathered in diff and the loop has no early exit, so the time taken does
// not tell where the first mismatch is. For example 0x5a against 0x5b leaves 0x01 in diff, and no
// later byte can clear it. Two empty spans compare equal.
bool equal_ct(byte_span a, byte_span b) noexcept {
    if (a.size() != b.size()) return false;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

// ---- Streebog ----

void streebog512(byte_span data, std::uint8_t* out) {
    streebog512_ctx ctx;
    streebog512_init(&ctx);
    streebog512_update(&ctx, data.size(), data.data());
    streebog512_digest(&ctx, streebog512_size, out);
    // The context still holds hash state derived from the input, which may be a key or password,
    // so it must not stay behind on the stack.
    wipe(&ctx, sizeof ctx);
}

void streebog256(byte_span data, std::uint8_t* out) {
    streebog256_ctx ctx;
    streebog256_init(&ctx);
    streebog256_update(&ctx, data.size(), data.data());
    streebog256_digest(&ctx, streebog256_size, out);
    wipe(&ctx, sizeof ctx);
}

// The header reserves raw bytes for the state so that it need not include nettle. This check stops
// the build if nettle's context outgrows state_, which would otherwise be overrun by the placement
// new below.
static_assert(sizeof(streebog512_ctx) <= 512, "state buffer too small");

// Both lengths share one context type, as nettle defines the 256-bit context as the 512-bit one.
// The init call picks the starting state, so long_ must stay fixed for the object's life and
// select the matching digest function later.
streebog::streebog(bool long_digest) : long_(long_digest) {
    auto* ctx = new (state_) streebog512_ctx;
    if (long_) streebog512_init(ctx); else streebog256_init(ctx);
}

// The nettle context is a plain C struct, so wiping its bytes is all the teardown it needs.
streebog::~streebog() { wipe(state_, sizeof state_); }

void streebog::update(byte_span data) {
    auto* ctx = std::launder(reinterpret_cast<streebog512_ctx*>(state_));
    // Absorbing data is the same operation for both digest lengths, so no branch on long_ is
    // needed here.
    streebog512_update(ctx, data.size(), data.data());
}

void streebog::digest(std::uint8_t* out) {
    auto* ctx = std::launder(reinterpret_cast<streebog512_ctx*>(state_));
    // nettle's digest functions reinitialise the context.
    if (long_) streebog512_digest(ctx, streebog512_size, out);
    else streebog256_digest(ctx, streebog256_size, out);
}

// ---- HMAC and PBKDF2 ----

void hmac_streebog512(byte_span key, std::initializer_list<byte_span> parts, std::uint8_t* out) {
    hmac_streebog512_ctx ctx;
    hmac_streebog512_set_key(&ctx, key.size(), key.data());
    // Parts are fed one after another with no separator, so "ab","c" and "a","bc" give the same
    // MAC. A caller with parts of variable length must bind the lengths itself.
    for (auto p : parts) hmac_streebog512_update(&ctx, p.size(), p.data());
    hmac_streebog512_digest(&ctx, streebog512_size, out);
    wipe(&ctx, sizeof ctx);
}

void hmac_streebog256(byte_span key, std::initializer_list<byte_span> parts, std::uint8_t* out) {
    hmac_streebog256_ctx ctx;
    hmac_streebog256_set_key(&ctx, key.size(), key.data());
    for (auto p : parts) hmac_streebog256_update(&ctx, p.size(), p.data());
    hmac_streebog256_digest(&ctx, streebog256_size, out);
    wipe(&ctx, sizeof ctx);
}

namespace {
// These two adapters have exactly the void-pointer signatures that pbkdf2 calls through, which
// avoids casting function pointers of another type.
void hmac512_update(void* ctx, std::size_t n, const std::uint8_t* data) {
    hmac_streebog512_update(static_cast<hmac_streebog512_ctx*>(ctx), n, data);
}
void hmac512_digest(void* ctx, std::size_t n, std::uint8_t* out) {
    hmac_streebog512_digest(static_cast<hmac_streebog512_ctx*>(ctx), n, out);
}
}  // namespace

// The password is the HMAC key and is set once; nettle's HMAC digest returns the context to its
// keyed state, so one context serves all iterations. Output is made in blocks of 64 bytes, each
// costing the full iteration count: a 64-byte key at 10000 iterations takes one chain, while 65
// bytes would take two. The iteration count must be at least 1, which nettle asserts.
void pbkdf2_streebog512(byte_span password, byte_span salt, std::uint32_t iterations, std::uint8_t* out, std::size_t length) {
    hmac_streebog512_ctx ctx;
    hmac_streebog512_set_key(&ctx, password.size(), password.data());
    pbkdf2(&ctx, &hmac512_update, &hmac512_digest, streebog512_size, iterations, salt.size(), salt.data(), length, out);
    wipe(&ctx, sizeof ctx);
}

// ---- Block cipher ----
// The GOST provider lives in a private library context so that the default one, which other
// parts of the process (TLS of the database client) use, stays untouched.

namespace {

// The module folder OpenSSL was built with; OpenSSL_version gives it as: MODULESDIR: "path".
std::string built_in_module_dir() {
    std::string text = OpenSSL_version(OPENSSL_MODULES_DIR);
    // For MODULESDIR: "/m/ssl" the quotes are at 12 and 19, so the result is the 6 characters from
    // 13. With no quote, or only one, the result is empty and the caller skips the second attempt.
    const auto first = text.find('"');
    const auto last = text.rfind('"');
    if (first == std::string::npos || last <= first) return {};
    return text.substr(first + 1, last - first - 1);
}

// Private context, provider and the two fetched ciphers, with the outcome of loading them in
// status. The pointers may be used for encryption only when status is 0.
struct cipher_library {
    OSSL_LIB_CTX* libctx = nullptr;
    OSSL_PROVIDER* provider = nullptr;
    EVP_CIPHER* ecb = nullptr;
    EVP_CIPHER* cbc = nullptr;
    int status = EIO;

    cipher_library() {
        libctx = OSSL_LIB_CTX_new();
        if (libctx == nullptr) { status = ENOMEM; return; }
        provider = OSSL_PROVIDER_load(libctx, "gostprov");
        if (provider == nullptr) {
            // OPENSSL_MODULES may point elsewhere: try the folder OpenSSL was built with.
            const std::string dir = built_in_module_dir();
            // The search path is set on libctx only, so the default context keeps its own. It
            // changes only after the first load failed, which lets a module found through the
            // normal search win.
            if (!dir.empty() && OSSL_PROVIDER_set_default_search_path(libctx, dir.c_str()) == 1)
                provider = OSSL_PROVIDER_load(libctx, "gostprov");
        }
        if (provider == nullptr) { status = ENOENT; return; }
        ecb = EVP_CIPHER_fetch(libctx, "kuznyechik-ecb", nullptr);
        cbc = EVP_CIPHER_fetch(libctx, "kuznyechik-cbc", nullptr);
        if (ecb == nullptr || cbc == nullptr) { status = ENOENT; return; }
        status = 0;
    }
    // Kept for the life of the process: the provider module must not be unloaded while a
    // fetched cipher may still be in use on another thread at exit.
};

// Loading happens on first use, and call_once makes concurrent first callers wait for it. The
// outcome is final: a failed load is not tried again, and later callers get the same status. Null
// means the object itself could not be allocated.
cipher_library* library() noexcept {
    static std::once_flag once;
    static cipher_library* lib = nullptr;
    std::call_once(once, [] { lib = new (std::nothrow) cipher_library; });
    return lib;
}

}  // namespace

int cipher_init() noexcept {
    auto* lib = library();
    return lib == nullptr ? ENOMEM : lib->status;
}

int cipher_run(cipher_mode mode, bool encrypt, byte_span key, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, std::size_t size) noexcept {
    auto* lib = library();
    if (lib == nullptr) return ENOMEM;
    if (lib->status != 0) return lib->status;
    // OpenSSL takes the length as an int, so larger sizes are refused before the cast below; being
    // a multiple of 16, the largest accepted size is 0x7ffffff0. There is no padding, so a partial
    // block such as 20 bytes is EINVAL.
    if (key.size() != cipher_key_size || size % block_size != 0 || size > 0x7fffffff) return EINVAL;
    if (size == 0) return 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return ENOMEM;
    int rc = EIO;
    int len = 0;
    int fin = 0;
    const EVP_CIPHER* cipher = mode == cipher_mode::ecb ? lib->ecb : lib->cbc;
    // Padding must be off before data goes in: with it on, encrypting 32 bytes would write 48 and
    // overrun out, and decrypting would strip the last block. The final sum confirms that exactly
    // size bytes came out. Any failed step leaves rc at EIO and still reaches the single free
    // below; out may then be partly written.
    if (EVP_CipherInit_ex2(ctx, cipher, key.data(), mode == cipher_mode::ecb ? nullptr : iv, encrypt ? 1 : 0, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(size)) == 1 &&
        EVP_CipherFinal_ex(ctx, out + len, &fin) == 1 && static_cast<std::size_t>(len + fin) == size) {
        rc = 0;
    }
    EVP_CIPHER_CTX_free(ctx);  // clears the key schedule
    return rc;
}

keyed_cipher::~keyed_cipher() { clear(); }

// The source is left without a context, so exactly one object frees it, and run on the source then
// gives ENOKEY.
keyed_cipher::keyed_cipher(keyed_cipher&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)), mode_(o.mode_) {}

keyed_cipher& keyed_cipher::operator=(keyed_cipher&& o) noexcept {
    // Without this test a self-move would free the context and lose the key.
    if (this != &o) {
        clear();
        ctx_ = std::exchange(o.ctx_, nullptr);
        mode_ = o.mode_;
    }
    return *this;
}

void keyed_cipher::clear() noexcept {
    // Freeing null does nothing, so clear may be called on an empty object and repeatedly.
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));  // clears the key schedule
    ctx_ = nullptr;
}

int keyed_cipher::set(cipher_mode mode, byte_span key) noexcept {
    auto* lib = library();
    if (lib == nullptr) return ENOMEM;
    if (lib->status != 0) return lib->status;
    if (key.size() != cipher_key_size) return EINVAL;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return ENOMEM;
    // The IV is set again by every call; zeros only complete the keying.
    const std::uint8_t zero_iv[block_size] = {};
    const EVP_CIPHER* cipher = mode == cipher_mode::ecb ? lib->ecb : lib->cbc;
    if (EVP_CipherInit_ex2(ctx, cipher, key.data(), mode == cipher_mode::ecb ? nullptr : zero_iv, 1, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return EIO;
    }
    // The old context is dropped only now that the new one is fully keyed, which is how a failed
    // set leaves the previous key usable.
    clear();
    ctx_ = ctx;
    mode_ = mode;
    return 0;
}

// The copy is finished before clear runs, so copying an object onto itself works too. The session
// cache relies on this both to store a context and to hand one out, so that callers never share a
// context with the cache.
int keyed_cipher::copy_from(const keyed_cipher& o) noexcept {
    if (o.ctx_ == nullptr) return ENOKEY;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return ENOMEM;
    if (EVP_CIPHER_CTX_copy(ctx, static_cast<const EVP_CIPHER_CTX*>(o.ctx_)) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return EIO;
    }
    clear();
    ctx_ = ctx;
    mode_ = o.mode_;
    return 0;
}

// Needs an earlier set or copy_from; ENOKEY comes before the size checks, so even an empty run
// needs a key. Padding was switched off in set and is not touched again here. CBC chaining does
// not continue between calls: each starts from the iv given, so a caller splitting a message
// passes the last ciphertext block as the next iv.
int keyed_cipher::run(bool encrypt, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, std::size_t size) noexcept {
    if (ctx_ == nullptr) return ENOKEY;
    if (size % block_size != 0 || size > 0x7fffffff) return EINVAL;
    if (size == 0) return 0;
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
    int len = 0;
    int fin = 0;
    // No cipher and no key: the provider keeps the key schedule and takes the IV and direction.
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, mode_ == cipher_mode::ecb ? nullptr : iv, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(size)) != 1 ||
        EVP_CipherFinal_ex(ctx, out + len, &fin) != 1 || static_cast<std::size_t>(len + fin) != size)
        return EIO;
    return 0;
}

// ---- Random ----

int random_bytes(std::uint8_t* out, std::size_t n) noexcept {
    // getrandom may return fewer bytes than asked, so the loop advances by what it got: if 300
    // bytes are wanted and 256 arrive, the next round asks for 44. A signal before any byte
    // arrives just repeats the call.
    while (n > 0) {
        ssize_t got = getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno != 0 ? errno : EIO;
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return 0;
}

// ---- Curve keys ----

namespace {

const ecc_curve* curve() noexcept { return nettle_get_gost_gc256b(); }

void random_func(void*, std::size_t n, std::uint8_t* out) {
    // nettle's callback cannot fail; getrandom on Linux only fails for bad arguments.
    if (random_bytes(out, n) != 0) std::abort();
}

// mpz from little-endian bytes; wiped and cleared by the destructor.
struct mpz_holder {
    mpz_t z;
    mpz_holder() { mpz_init(z); }
    // Order -1 puts the least significant byte first, so the bytes 01 02 become 0x0201, or 513.
    explicit mpz_holder(byte_span le) {
        mpz_init(z);
        mpz_import(z, le.size(), -1, 1, 0, 0, le.data());
    }
    ~mpz_holder() {
        // The limbs are wiped before mpz_clear, which gives the memory back without clearing it.
        // The value may be a private scalar.
        std::size_t n = mpz_size(z);
        if (n != 0) wipe(mpz_limbs_modify(z, static_cast<mp_size_t>(n)), n * sizeof(mp_limb_t));
        mpz_clear(z);
    }
    // A copied mpz_t would share the limb pointer, and both destructors would free it.
    mpz_holder(const mpz_holder&) = delete;
    mpz_holder& operator=(const mpz_holder&) = delete;
    // Little-endian, zero-padded to n bytes; false when it does not fit.
    bool export_le(std::uint8_t* out, std::size_t n) const {
        // mpz_export does not know the size of out, so the fit is checked first: a 256-bit value
        // needs (256+7)/8 = 32 bytes and fits in 32, a 257-bit one needs 33 and is refused.
        if (mpz_sgn(z) < 0 || (mpz_sgn(z) != 0 && (mpz_sizeinbase(z, 2) + 7) / 8 > n)) return false;
        // mpz_export writes only the significant bytes, and none for zero; the cleared buffer
        // supplies the high zero bytes.
        std::memset(out, 0, n);
        std::size_t count = 0;
        mpz_export(out, &count, -1, 1, 0, 0, z);
        return count <= n;
    }
};

struct scalar_holder {
    ecc_scalar s;
    scalar_holder() { ecc_scalar_init(&s, curve()); }
    ~scalar_holder() {
        // The scalar occupies ecc_size limbs, and they must be wiped while s.p is still allocated.
        wipe(s.p, static_cast<std::size_t>(ecc_size(curve())) * sizeof(mp_limb_t));
        ecc_scalar_clear(&s);
    }
    scalar_holder(const scalar_holder&) = delete;
    scalar_holder& operator=(const scalar_holder&) = delete;
};

struct point_holder {
    ecc_point p;
    point_holder() { ecc_point_init(&p, curve()); }
    ~point_holder() {
        // An ecc_point holds affine x and y, hence twice the limb count of a scalar.
        wipe(p.p, 2 * static_cast<std::size_t>(ecc_size(curve())) * sizeof(mp_limb_t));
        ecc_point_clear(&p);
    }
    point_holder(const point_holder&) = delete;
    point_holder& operator=(const point_holder&) = delete;
    // ecc_point_set refuses coordinates outside the field as well as points off the curve. This is
    // the check behind both valid_point and vko_point.
    bool set(const public_key& pub) {
        mpz_holder x(byte_span(pub.xy).first(32));
        mpz_holder y(byte_span(pub.xy).subspan(32, 32));
        return ecc_point_set(&p, x.z, y.z) == 1;
    }
    bool get(public_key& pub) const {
        mpz_holder x;
        mpz_holder y;
        ecc_point_get(&p, x.z, y.z);
        return x.export_le(pub.xy.data(), 32) && y.export_le(pub.xy.data() + 32, 32);
    }
};

}  // namespace

int generate_key(private_key& key) noexcept {
    try {
        scalar_holder s;
        point_holder p;
        ecdsa_generate_keypair(&p.p, &s.s, nullptr, &random_func);
        mpz_holder d;
        ecc_scalar_get(&s.s, d.z);
        secure_bytes out(scalar_size);
        // The public part is written first and key.d last, so d is replaced only when the whole
        // pair was produced.
        if (!d.export_le(out.data(), scalar_size) || !p.get(key.pub)) return EIO;
        key.d = std::move(out);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int complete_key(private_key& key) noexcept {
    if (key.d.size() != scalar_size) return EINVAL;
    try {
        mpz_holder d(key.d);
        scalar_holder s;
        // ecc_scalar_set does the range check, refusing zero and anything not below the group
        // order. The public point is then d times the generator, and whatever key.pub held before
        // is overwritten.
        if (ecc_scalar_set(&s.s, d.z) != 1) return EINVAL;
        point_holder p;
        ecc_point_mul_g(&p.p, &s.s);
        return p.get(key.pub) ? 0 : EIO;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

bool valid_point(const public_key& pub) noexcept {
    try {
        point_holder p;
        return p.set(pub);
    } catch (...) {
        return false;
    }
}

// Writes point_size bytes to out, and only on success. The peer's point is checked before the
// private scalar is loaded, so an invalid point gives EKEYREJECTED even if d is out of range as
// well. key.pub is not consulted.
int vko_point(const private_key& key, const public_key& peer, byte_span ukm, std::uint8_t* out) noexcept {
    // nettle asserts on a UKM longer than a scalar.
    if (key.d.size() != scalar_size || ukm.empty() || ukm.size() > scalar_size) return EINVAL;
    try {
        point_holder q;
        // The curve's cofactor is 1, so a point on the curve is in the prime-order group.
        if (!q.set(peer)) return EKEYREJECTED;
        mpz_holder d(key.d);
        scalar_holder s;
        if (ecc_scalar_set(&s.s, d.z) != 1) return EINVAL;
        gostdsa_vko(&s.s, &q.p, ukm.size(), ukm.data(), out);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int vko256(const private_key& key, const public_key& peer, byte_span ukm, std::uint8_t* out) noexcept {
    std::uint8_t raw[point_size];
    int rc = vko_point(key, peer, ukm, raw);
    // raw is filled only when rc is 0, so it is hashed only then. The wipe runs on both paths,
    // because the raw point is the shared secret from which the 32-byte result is derived.
    if (rc == 0) streebog256(raw, out);
    wipe(raw, sizeof raw);
    return rc;
}

}  // namespace orv
