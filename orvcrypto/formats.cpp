// Key containers, public key blocks, key parameters, wrapped key blobs and the KEK cache.
#include "orvcrypto/formats.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>

namespace orv {

namespace {

constexpr std::uint8_t format_version = 1;
constexpr std::uint8_t curve_tc26_256b = 1;
constexpr std::uint8_t kdf_pbkdf2_streebog512 = 1;
constexpr std::uint8_t alg_gost_34_12 = 0;

// Least significant byte first, whatever the host order: 0x01020304 is stored as 04 03 02 01.
// get_u32 reverses it by starting at p[3].
void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
// Unkeyed check over everything before it: damage is refused before any key derivation runs.
constexpr std::size_t check_size = 16;
// Fills the last check_size bytes with a truncated hash of everything before them, so it must run
// after every other field is final, the MAC included. The buffer must hold at least check_size
// bytes.
void put_check(std::vector<std::uint8_t>& b) {
    std::uint8_t h[streebog256_size];
    streebog256(byte_span(b.data(), b.size() - check_size), h);
    std::memcpy(b.data() + b.size() - check_size, h, check_size);
}
// The subtraction needs b.size() >= check_size. Callers compare the exact size first, which is why
// that test comes before this one.
bool check_ok(byte_span b) {
    std::uint8_t h[streebog256_size];
    streebog256(b.first(b.size() - check_size), h);
    return std::memcmp(h, b.data() + b.size() - check_size, check_size) == 0;
}

// Prefix match only; input shorter than the tag yields false before any byte is read.
bool tag_is(byte_span b, std::string_view tag) {
    return b.size() >= tag.size() && std::memcmp(b.data(), tag.data(), tag.size()) == 0;
}

// ---- KEK cache ----

class kek_cache {
public:
    static kek_cache& instance() {
        static kek_cache* c = new kek_cache;  // never destroyed: used until the process ends
        return *c;
    }

    // Keyed hash of what the key derives from, so the cache holds no password or password hash
    // an attacker with a memory dump could test guesses against without the process secret.
    cache_tag tag(std::uint8_t purpose, byte_span password, byte_span salt, std::uint32_t iterations) const {
        // The salt length goes into the fixed-size header so that the salt and password boundary
        // is unambiguous. Without it, salt "ab" with password "c" and salt "a" with password "bc"
        // would hash the same bytes. The purpose byte keeps import and export entries apart even
        // when their other inputs are equal.
        std::uint8_t head[1 + 4 + 4];
        head[0] = purpose;
        put_u32(head + 1, iterations);
        put_u32(head + 5, static_cast<std::uint32_t>(salt.size()));
        cache_tag t;
        hmac_streebog256(secret_, {head, salt, password}, t.data());
        return t;
    }

    // On a hit, kek and the salt are copied out while the lock is held, so a later eviction can't
    // touch what the caller got. salt_size must be the size given to insert; export_kek ensures
    // this by putting the length into the tag. On a miss, the outputs are left alone.
    bool find(const cache_tag& t, secure_bytes& kek, std::uint8_t* salt_out = nullptr, std::size_t salt_size = 0) {
        std::lock_guard lock(mutex_);
        auto it = index_.find(t);
        if (it == index_.end()) return false;
        // splice relinks the node without copying it, so the iterator stored in index_ stays
        // valid.
        order_.splice(order_.begin(), order_, it->second);
        kek = it->second->kek;
        if (salt_out != nullptr) std::memcpy(salt_out, it->second->salt.data(), salt_size);
        hits_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    void insert(const cache_tag& t, const secure_bytes& kek, const std::uint8_t* salt = nullptr, std::size_t salt_size = 0) {
        std::lock_guard lock(mutex_);
        // An entry with the same tag is dropped first, so that list and index keep exactly one
        // node per tag. This happens when two threads miss on the same tag and both derive.
        auto it = index_.find(t);
        if (it != index_.end()) {
            order_.erase(it->second);
            index_.erase(it);
        }
        entry e{t, kek, {}};
        if (salt != nullptr) std::memcpy(e.salt.data(), salt, salt_size);
        order_.push_front(std::move(e));
        index_[t] = order_.begin();
        while (order_.size() > capacity) {
            // The index entry goes first because its tag is read from the list node that pop_back
            // destroys. With 64 entries held, inserting a 65th removes the one unused for longest.
            index_.erase(order_.back().tag);
            order_.pop_back();  // secure_bytes wipes the key
        }
    }

    // Drops the keys but keeps secret_ and the hit count, so the same inputs still give the same
    // tags afterwards.
    void clear() noexcept {
        std::lock_guard lock(mutex_);
        index_.clear();
        order_.clear();
    }

    std::uint64_t hits() const noexcept { return hits_.load(); }

private:
    static constexpr std::size_t capacity = 64;
    struct entry {
        cache_tag tag;
        secure_bytes kek;
        // Sized for the longest salt. Filled for export entries only, where a 16-byte salt takes
        // just the front; import entries leave it zeroed, as their caller already has the salt.
        std::array<std::uint8_t, kdf_salt_size> salt;
    };

    kek_cache() : secret_(32) {
        // Tags are only as strong as this secret, so the process stops rather than run with a
        // predictable one.
        if (random_bytes(secret_.data(), secret_.size()) != 0) std::abort();
    }

    secure_bytes secret_;  // constant after construction
    std::mutex mutex_;
    std::list<entry> order_;  // guarded by mutex_; most recent first
    std::unordered_map<cache_tag, std::list<entry>::iterator, tag_hash> index_;  // guarded by mutex_
    // Atomic because hits() reads it without taking mutex_.
    std::atomic<std::uint64_t> hits_{0};
};

// Import entries are looked up by the salt found in the data. Export entries are looked up by
// password and salt length alone, and give back the salt chosen earlier.
constexpr std::uint8_t purpose_import = 1;
constexpr std::uint8_t purpose_export = 2;

}  // namespace

// Works in a local buffer, so kek is unchanged if the allocation throws. bad_alloc passes through
// to callers, which turn it into ENOMEM.
void derive_kek_uncached(byte_span password, byte_span salt, std::uint32_t iterations, secure_bytes& kek) {
    secure_bytes out(kek_size);
    pbkdf2_streebog512(password, salt, iterations, out.data(), out.size());
    kek = std::move(out);
}

// PBKDF2 runs without the cache lock, so a slow derivation doesn't block other threads. Two
// threads missing together each do the work and arrive at the same key.
int derive_kek(byte_span password, byte_span salt, std::uint32_t iterations, secure_bytes& kek) {
    try {
        auto& cache = kek_cache::instance();
        auto t = cache.tag(purpose_import, password, salt, iterations);
        if (cache.find(t, kek)) return 0;
        derive_kek_uncached(password, salt, iterations, kek);
        cache.insert(t, kek);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

// Picks a random salt on first use of a password and returns the same salt and key on later calls,
// until the entry is evicted or cleared. salt is an output of salt_size bytes and must be stored
// with the data, since opening needs it.
int export_kek(byte_span password, std::uint8_t* salt, std::size_t salt_size, secure_bytes& kek) {
    if (salt_size == 0 || salt_size > kdf_salt_size) return EINVAL;
    try {
        auto& cache = kek_cache::instance();
        // The salt length is part of the tag: each length has its own salt and key.
        const std::uint8_t no_salt[kdf_salt_size] = {};
        // The real salt isn't known before the lookup, so a fixed filler stands in for it and only
        // its length distinguishes entries.
        auto t = cache.tag(purpose_export, password, byte_span(no_salt, salt_size), kdf_iterations);
        if (cache.find(t, kek, salt, salt_size)) return 0;
        if (int rc = random_bytes(salt, salt_size); rc != 0) return rc;
        derive_kek_uncached(password, byte_span(salt, salt_size), kdf_iterations, kek);
        cache.insert(t, kek, salt, salt_size);
        // Also filed under the actual salt, so that derive_kek finds the key when this process
        // opens a blob it has just sealed, instead of running PBKDF2 again.
        cache.insert(cache.tag(purpose_import, password, byte_span(salt, salt_size), kdf_iterations), kek);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

void kek_cache_clear() noexcept { kek_cache::instance().clear(); }
std::uint64_t kek_cache_hits() noexcept { return kek_cache::instance().hits(); }

// ---- Containers ----

namespace {
constexpr std::string_view container_tag = "OVKC";
// Byte offsets, each field ending where the next begins: the salt takes 12 to 43, the point 44 to
// 107, the IV 108 to 123, the encrypted scalar 124 to 155. The MAC starts at 156 and the check
// follows it. Changing one offset changes the stored format.
constexpr std::size_t c_kind = 5, c_curve = 6, c_kdf = 7, c_iter = 8, c_salt = 12, c_pub = 44, c_iv = 108,
                      c_enc = 124, c_mac = 156;
}  // namespace

// key.pub is stored as given, so it must already match key.d; otherwise container_open refuses the
// result with EBADMSG. out is assigned only on success.
int container_seal(std::uint8_t kind, const private_key& key, byte_span password, std::vector<std::uint8_t>& out) {
    if (key.d.size() != scalar_size) return ENOKEY;
    try {
        std::vector<std::uint8_t> c(container_size);
        std::memcpy(c.data(), container_tag.data(), 4);
        c[4] = format_version;
        c[c_kind] = kind;
        c[c_curve] = curve_tc26_256b;
        c[c_kdf] = kdf_pbkdf2_streebog512;
        put_u32(&c[c_iter], kdf_iterations);
        if (int rc = random_bytes(&c[c_salt], kdf_salt_size); rc != 0) return rc;
        std::memcpy(&c[c_pub], key.pub.xy.data(), point_size);
        if (int rc = random_bytes(&c[c_iv], block_size); rc != 0) return rc;
        secure_bytes kek;
        // The salt is new for each container, so a cache lookup could never hit and the cache is
        // bypassed.
        derive_kek_uncached(password, byte_span(&c[c_salt], kdf_salt_size), kdf_iterations, kek);
        if (int rc = cipher_run(cipher_mode::cbc, true, kek.first(32), &c[c_iv], key.d.data(), &c[c_enc], scalar_size); rc != 0)
            return rc;
        // Encrypt first, then MAC: bytes 0 to 155 are covered, including header, salt, public key
        // and IV. The first 32 bytes of the KEK encrypt and the next 32 key the MAC, so neither
        // key serves both jobs.
        hmac_streebog256(kek.sub(32, 32), {byte_span(c.data(), c_mac)}, &c[c_mac]);
        put_check(c);
        out = std::move(c);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

// Needs no password, so kind and public key can be read without unlocking. They aren't
// authenticated at this stage: the check is unkeyed, and only container_open verifies the MAC.
int container_parse(byte_span b, container_view& view) {
    if (b.size() != container_size || !tag_is(b, container_tag)) return EINVAL;
    // Tested before the check so that another format version reports ENOTSUP rather than damage.
    if (b[4] != format_version) return ENOTSUP;
    if (!check_ok(b)) return EBADMSG;
    if ((b[c_kind] != container_dh && b[c_kind] != container_asym) || b[c_curve] != curve_tc26_256b ||
        b[c_kdf] != kdf_pbkdf2_streebog512)
        return EINVAL;
    std::uint32_t it = get_u32(&b[c_iter]);
    // The count comes from the input and sets the cost of PBKDF2, so it is bounded before any
    // derivation can use it.
    if (it < kdf_iterations_min || it > kdf_iterations_max) return EINVAL;
    container_view v;
    v.kind = b[c_kind];
    std::memcpy(v.pub.xy.data(), &b[c_pub], point_size);
    if (!valid_point(v.pub)) return EKEYREJECTED;
    view = v;
    return 0;
}

int container_open(byte_span b, byte_span password, std::uint8_t kind, private_key& key) {
    container_view view;
    if (int rc = container_parse(b, view); rc != 0) return rc;
    if (view.kind != kind) return EINVAL;
    try {
        secure_bytes kek;
        if (int rc = derive_kek(password, b.subspan(c_salt, kdf_salt_size), get_u32(&b[c_iter]), kek); rc != 0) return rc;
        std::uint8_t mac[streebog256_size];
        hmac_streebog256(kek.sub(32, 32), {b.first(c_mac)}, mac);
        // The MAC is compared before anything is decrypted. A wrong password gives a wrong MAC
        // key, so it ends in the same EBADMSG as altered data.
        if (!equal_ct(mac, b.subspan(c_mac, streebog256_size))) return EBADMSG;
        private_key k;
        k.d = secure_bytes(scalar_size);
        if (int rc = cipher_run(cipher_mode::cbc, false, kek.first(32), &b[c_iv], &b[c_enc], k.d.data(), scalar_size); rc != 0)
            return rc;
        // The stored public key must belong to the private key.
        if (complete_key(k) != 0 || !(k.pub == view.pub)) return EBADMSG;
        key = std::move(k);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

// ---- Public key blocks and key parameters ----

namespace {
constexpr std::string_view public_tag = "OVPK";
constexpr std::string_view kparam_tag = "OVKP";
// The 64-byte point occupies 6 to 69, so the check starts at 70 and covers everything before it.
constexpr std::size_t kparam_check = 70;
}  // namespace

std::vector<std::uint8_t> public_block(std::uint8_t role, const public_key& pub) {
    std::vector<std::uint8_t> b(public_block_size);
    std::memcpy(b.data(), public_tag.data(), 4);
    b[4] = format_version;
    b[5] = curve_tc26_256b;
    b[6] = role;
    std::memcpy(&b[7], pub.xy.data(), point_size);
    return b;
}

// The role must lie between role_dh and role_sender but isn't handed back; a caller that needs it
// has to read byte 6 itself. pub is written only if the whole block is accepted.
int public_block_parse(byte_span b, public_key& pub) {
    if (b.size() != public_block_size || !tag_is(b, public_tag)) return EINVAL;
    if (b[4] != format_version) return ENOTSUP;
    if (b[5] != curve_tc26_256b || b[6] < role_dh || b[6] > role_sender) return EINVAL;
    public_key p;
    std::memcpy(p.xy.data(), &b[7], point_size);
    if (!valid_point(p)) return EKEYREJECTED;
    pub = p;
    return 0;
}

std::vector<std::uint8_t> kparam_make(const public_key& pub) {
    std::vector<std::uint8_t> b(kparam_size);
    std::memcpy(b.data(), kparam_tag.data(), 4);
    b[4] = format_version;
    b[5] = curve_tc26_256b;
    std::memcpy(&b[6], pub.xy.data(), point_size);
    std::uint8_t h[streebog256_size];
    streebog256(byte_span(b.data(), kparam_check), h);
    // Only the first 8 bytes of the hash are kept, and kparam_parse compares just those.
    std::memcpy(&b[kparam_check], h, 8);
    return b;
}

int kparam_parse(byte_span b, public_key& pub) {
    if (b.size() != kparam_size || !tag_is(b, kparam_tag)) return EINVAL;
    if (b[4] != format_version) return ENOTSUP;
    if (b[5] != curve_tc26_256b) return EINVAL;
    std::uint8_t h[streebog256_size];
    streebog256(b.first(kparam_check), h);
    if (std::memcmp(h, &b[kparam_check], 8) != 0) return EBADMSG;
    public_key p;
    std::memcpy(p.xy.data(), &b[6], point_size);
    if (!valid_point(p)) return EKEYREJECTED;
    pub = p;
    return 0;
}

// ---- Wrapped key blobs ----
// KDF 1: KEK = PBKDF2(password, salt (32)). KDF 2: the salt field holds a salt of the password
// (16), kept per password in a process so that sealing runs no PBKDF2, then a salt of the blob
// (16): KEK = HMAC-Streebog-512(PBKDF2(password, password salt), label | blob salt), one per blob.

namespace {
constexpr std::string_view blob_tag = "OVSK";
constexpr std::uint8_t kdf_per_blob = 2;
constexpr std::size_t k_alg = 5, k_kdf = 6, k_iter = 8, k_salt = 12, k_iv = 44, k_enc = 60, k_mac = 92;
// Together they fill the 32-byte salt field, from 12 up to k_iv at 44, so both KDFs share one
// layout.
constexpr std::size_t blob_password_salt = 16, blob_own_salt = 16;
constexpr std::string_view blob_key_label = "OVSK blob key";

// An HMAC keyed with the PBKDF2 result is cheap next to PBKDF2 itself, so each blob can have its
// own KEK while the costly part comes from the cache.
void blob_kek(const secure_bytes& base, const std::uint8_t* blob_salt, secure_bytes& kek) {
    secure_bytes out(kek_size);
    hmac_streebog512(base, {byte_span(reinterpret_cast<const std::uint8_t*>(blob_key_label.data()), blob_key_label.size()),
                            byte_span(blob_salt, blob_own_salt)},
                     out.data());
    kek = std::move(out);
}

// kdf selects how the salt field is filled and is recorded in the blob, so key_blob_open can
// follow the same path.
int blob_seal(byte_span key, byte_span password, std::uint8_t kdf, std::vector<std::uint8_t>& out) {
    if (key.size() != session_key_size) return EINVAL;
    try {
        std::vector<std::uint8_t> b(key_blob_size);
        std::memcpy(b.data(), blob_tag.data(), 4);
        b[4] = format_version;
        b[k_alg] = alg_gost_34_12;
        b[k_kdf] = kdf;
        put_u32(&b[k_iter], kdf_iterations);
        secure_bytes kek;
        if (kdf == kdf_per_blob) {
            secure_bytes base;
            if (int rc = export_kek(password, &b[k_salt], blob_password_salt, base); rc != 0) return rc;
            if (int rc = random_bytes(&b[k_salt + blob_password_salt], blob_own_salt); rc != 0) return rc;
            blob_kek(base, &b[k_salt + blob_password_salt], kek);
        } else {
            // Under KDF 1, blobs sealed with one password share salt and KEK for as long as the
            // cache entry lives. The fresh IV below is then what keeps equal session keys from
            // encrypting alike.
            if (int rc = export_kek(password, &b[k_salt], kdf_salt_size, kek); rc != 0) return rc;
        }
        if (int rc = random_bytes(&b[k_iv], block_size); rc != 0) return rc;
        if (int rc = cipher_run(cipher_mode::cbc, true, kek.first(32), &b[k_iv], key.data(), &b[k_enc], session_key_size); rc != 0)
            return rc;
        hmac_streebog256(kek.sub(32, 32), {byte_span(b.data(), k_mac)}, &b[k_mac]);
        put_check(b);
        out = std::move(b);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

}  // namespace

int key_blob_seal(byte_span key, byte_span password, std::vector<std::uint8_t>& out) {
    return blob_seal(key, password, kdf_per_blob, out);
}

int key_blob_seal_kdf1(byte_span key, byte_span password, std::vector<std::uint8_t>& out) {
    return blob_seal(key, password, kdf_pbkdf2_streebog512, out);
}

int key_blob_open(byte_span b, byte_span password, secure_bytes& key) {
    if (b.size() != key_blob_size || !tag_is(b, blob_tag)) return EINVAL;
    if (b[4] != format_version) return ENOTSUP;
    if (!check_ok(b)) return EBADMSG;
    const std::uint8_t kdf = b[k_kdf];
    // Byte 7 is never set when sealing and stays zero from the vector's initialisation; any other
    // value is refused.
    if (b[k_alg] != alg_gost_34_12 || (kdf != kdf_pbkdf2_streebog512 && kdf != kdf_per_blob) || b[7] != 0) return EINVAL;
    std::uint32_t it = get_u32(&b[k_iter]);
    if (it < kdf_iterations_min || it > kdf_iterations_max) return EINVAL;
    try {
        secure_bytes kek;
        if (kdf == kdf_per_blob) {
            secure_bytes base;
            // Only the first 16 bytes of the salt field go into PBKDF2 here, matching what
            // export_kek was given. Passing all 32 would produce a different key and miss the
            // cache for every blob.
            if (int rc = derive_kek(password, b.subspan(k_salt, blob_password_salt), it, base); rc != 0) return rc;
            blob_kek(base, &b[k_salt + blob_password_salt], kek);
        } else if (int rc = derive_kek(password, b.subspan(k_salt, kdf_salt_size), it, kek); rc != 0) {
            return rc;
        }
        std::uint8_t mac[streebog256_size];
        hmac_streebog256(kek.sub(32, 32), {b.first(k_mac)}, mac);
        if (!equal_ct(mac, b.subspan(k_mac, streebog256_size))) return EBADMSG;
        secure_bytes k(session_key_size);
        if (int rc = cipher_run(cipher_mode::cbc, false, kek.first(32), &b[k_iv], &b[k_enc], k.data(), session_key_size); rc != 0)
            return rc;
        // key is replaced only after the MAC and the decryption have both succeeded; on any error
        // it keeps its old value.
        key = std::move(k);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

}  // namespace orv
