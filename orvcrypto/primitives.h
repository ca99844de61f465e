// Algorithms of the plug-in, each a thin layer over nettle or OpenSSL: Streebog and its HMAC and
// PBKDF2, the 128-bit block cipher in ECB/CBC, random bytes, GOST R 34.10-2012 keys on the 256-bit
// curve tc26 B and VKO key agreement. Nothing here is exported from the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace orv {

using byte_span = std::span<const std::uint8_t>;

// Wipes memory in a way the compiler does not drop.
void wipe(void* p, std::size_t n) noexcept;

// Byte vector that wipes itself on release.
class secure_bytes {
public:
    secure_bytes() = default;
    explicit secure_bytes(std::size_t n) : v_(n) {}
    secure_bytes(byte_span s) : v_(s.begin(), s.end()) {}
    secure_bytes(const secure_bytes&) = default;
    secure_bytes& operator=(const secure_bytes& o) {
        if (this != &o) { clear(); v_ = o.v_; }
        return *this;
    }
    secure_bytes(secure_bytes&& o) noexcept : v_(std::move(o.v_)) { o.v_.clear(); }
    secure_bytes& operator=(secure_bytes&& o) noexcept {
        if (this != &o) { clear(); v_ = std::move(o.v_); o.v_.clear(); }
        return *this;
    }
    ~secure_bytes() { clear(); }
    void clear() noexcept { wipe(v_.data(), v_.size()); v_.clear(); }
    std::uint8_t* data() noexcept { return v_.data(); }
    const std::uint8_t* data() const noexcept { return v_.data(); }
    std::size_t size() const noexcept { return v_.size(); }
    bool empty() const noexcept { return v_.empty(); }
    std::uint8_t& operator[](std::size_t i) { return v_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return v_[i]; }
    operator byte_span() const noexcept { return {v_.data(), v_.size()}; }
    byte_span first(std::size_t n) const { return byte_span(*this).first(n); }
    byte_span sub(std::size_t off, std::size_t n) const { return byte_span(*this).subspan(off, n); }
private:
    std::vector<std::uint8_t> v_;
};

// Constant-time equality of two equally long spans (false when the lengths differ).
bool equal_ct(byte_span a, byte_span b) noexcept;

// ---- GOST R 34.11-2012 ----
constexpr std::size_t streebog512_size = 64;
constexpr std::size_t streebog256_size = 32;
void streebog512(byte_span data, std::uint8_t* out);
void streebog256(byte_span data, std::uint8_t* out);

// Incremental Streebog of either length.
class streebog {
public:
    explicit streebog(bool long_digest);
    ~streebog();
    streebog(const streebog&) = delete;
    streebog& operator=(const streebog&) = delete;
    void update(byte_span data);
    // Writes digest_size() bytes and starts over.
    void digest(std::uint8_t* out);
    std::size_t digest_size() const noexcept { return long_ ? streebog512_size : streebog256_size; }
private:
    bool long_;
    alignas(16) std::uint8_t state_[512];
};

// A cache key that is already a keyed Streebog-256 hash, and its hash for unordered maps (its
// first bytes).
using cache_tag = std::array<std::uint8_t, streebog256_size>;
struct tag_hash {
    std::size_t operator()(const cache_tag& t) const noexcept {
        std::size_t h;
        std::memcpy(&h, t.data(), sizeof h);
        return h;
    }
};

// HMAC (R 50.1.113-2016) over the concatenation of parts.
void hmac_streebog512(byte_span key, std::initializer_list<byte_span> parts, std::uint8_t* out);
void hmac_streebog256(byte_span key, std::initializer_list<byte_span> parts, std::uint8_t* out);

// PBKDF2 with HMAC-Streebog-512 (R 50.1.111-2016).
void pbkdf2_streebog512(byte_span password, byte_span salt, std::uint32_t iterations, std::uint8_t* out, std::size_t length);

// ---- GOST R 34.12-2015 128-bit block cipher (OpenSSL with the GOST provider) ----
constexpr std::size_t block_size = 16;
constexpr std::size_t cipher_key_size = 32;
enum class cipher_mode { ecb, cbc };

// Loads the provider into the plug-in's private library context; 0 or an errno value.
int cipher_init() noexcept;
// Whole blocks; out may equal in. 0 or an errno value. Keys the cipher for this one call.
int cipher_run(cipher_mode mode, bool encrypt, byte_span key, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, std::size_t size) noexcept;

// A cipher context keyed once: each call only sets the IV and the direction, so the key schedule
// is not built again. Used by one thread at a time; freeing it clears the key schedule.
class keyed_cipher {
public:
    keyed_cipher() = default;
    ~keyed_cipher();
    keyed_cipher(const keyed_cipher&) = delete;
    keyed_cipher& operator=(const keyed_cipher&) = delete;
    keyed_cipher(keyed_cipher&& o) noexcept;
    keyed_cipher& operator=(keyed_cipher&& o) noexcept;

    // Builds the key schedule for mode; 0 or an errno value (the old key stays on failure).
    int set(cipher_mode mode, byte_span key) noexcept;
    // Takes a copy of another keyed context (no key schedule is built); 0 or an errno value.
    int copy_from(const keyed_cipher& o) noexcept;
    // Whole blocks; out may equal in. 0, ENOKEY without a key, or an errno value.
    int run(bool encrypt, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, std::size_t size) noexcept;
    bool empty() const noexcept { return ctx_ == nullptr; }
    cipher_mode mode() const noexcept { return mode_; }
    void clear() noexcept;

private:
    void* ctx_ = nullptr;  // EVP_CIPHER_CTX
    cipher_mode mode_ = cipher_mode::cbc;
};

// ---- Random numbers from the kernel ----
int random_bytes(std::uint8_t* out, std::size_t n) noexcept;

// ---- GOST R 34.10-2012 keys on the 256-bit curve tc26 B ----
constexpr std::size_t scalar_size = 32;
constexpr std::size_t point_size = 64;  // X then Y, 32 bytes each, little-endian

struct public_key {
    std::array<std::uint8_t, point_size> xy{};
    bool operator==(const public_key&) const = default;
};

class private_key {
public:
    // d as 32 little-endian bytes.
    secure_bytes d;
    public_key pub;
    bool empty() const noexcept { return d.empty(); }
};

// A fresh key pair; 0 or an errno value.
int generate_key(private_key& key) noexcept;
// Sets key.pub from key.d; EINVAL when d is not in [1, q-1].
int complete_key(private_key& key) noexcept;
// True when the point lies on the curve.
bool valid_point(const public_key& pub) noexcept;
// KEK_VKO (RFC 7836 section 4.3.1): Streebog-256 of (ukm * d) * Q. 0, EKEYREJECTED for an
// invalid point, EINVAL for an empty UKM or one longer than 32 bytes.
int vko256(const private_key& key, const public_key& peer, byte_span ukm, std::uint8_t* out) noexcept;
// The raw point (ukm * d) * Q as nettle's gostdsa_vko gives it.
int vko_point(const private_key& key, const public_key& peer, byte_span ukm, std::uint8_t* out) noexcept;

}  // namespace orv
