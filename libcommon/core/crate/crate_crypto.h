// Hash and cipher steps of the key-container file, over the plug-in wrapper classes (Hash,
// Symmetric) or anything with the same members. Each step returns the plug-in's error code
// (0 on success); a wrapper that cannot resolve a plug-in function raises the coded error (code 12).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <variant>

#include "libcommon/core/crate/crate_types.h"

namespace qx::crt {

// Codes for misuse the plug-in never sees.
struct call_errors {
    static constexpr int too_long = 75;      // EOVERFLOW: a length beyond the plug-in's 32-bit sizes
    static constexpr int unsupported = 95;   // EOPNOTSUPP: the cipher's block or IV is not 16 bytes
};

namespace detail {
inline bool fits_u32(std::size_t n) { return n <= std::numeric_limits<std::uint32_t>::max(); }
}  // namespace detail

namespace hash {

template <typename Hash>
void try_init(Hash& h) {
    if (!h.isInit) h.init();
}

// Digest length of the wrapper: 32 for the 256-bit length (0), 64 otherwise.
template <typename Hash>
std::size_t size(const Hash& h) {
    return static_cast<int>(h.len) == 0 ? 32 : 64;
}

// Digest of data into out (at least size(h) bytes).
template <typename Hash>
int compute(Hash& h, const std::uint8_t* data, std::size_t length, std::uint8_t* out) {
    if (!detail::fits_u32(length)) return call_errors::too_long;
    std::int32_t error = 0;
    h.compHash(h.hashInst, data, static_cast<std::uint32_t>(length), out, &error);
    return error;
}

// True when the digest of data equals the stored one; 22 when the stored length is not the
// wrapper's; a plug-in error code otherwise.
template <typename Hash>
std::variant<bool, int> validate(Hash& h, const std::uint8_t* data, std::size_t length, const std::uint8_t* stored,
                                 std::size_t stored_length) {
    const std::size_t n = size(h);
    if (stored_length != n) return errors::invalid;
    std::uint8_t computed[64] = {};
    if (int error = compute(h, data, length, computed); error != 0) return error;
    unsigned diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned>(computed[i] ^ stored[i]);
    return diff == 0;
}

}  // namespace hash

namespace encdec {

// Keys the cipher from the password and the salt: resolves the wrapper's functions, creates a
// password instance (releasing one the wrapper held before) and reads the cipher's data.
template <typename Symmetric>
int init(Symmetric& c, std::string_view password, const std::uint8_t* salt, std::size_t salt_length) {
    if (!detail::fits_u32(password.size()) || !detail::fits_u32(salt_length)) return call_errors::too_long;
    c.loadFunctions();
    if (c.isInit && c.isOwner && c.symmInst != nullptr) {
        c.sym_deleteInst(c.cryptoContext, c.symmInst);
        c.symmInst = nullptr;
    }
    c.isInit = false;
    std::int32_t error = 0;
    auto* instance = c.sym_createSymAlgInstance_pass(c.cryptoContext, password.data(),
                                                     static_cast<std::uint32_t>(password.size()), salt,
                                                     static_cast<std::uint32_t>(salt_length), &error);
    if (error != 0) return error;
    if (instance == nullptr) return errors::invalid;
    c.symmInst = instance;
    // Ours from here on, and marked at once so that the wrapper releases it whatever follows.
    c.isOwner = true;
    c.isInit = true;
    c.sym_getData(c.symmInst, &c.data_, &error);
    if (error != 0) return error;
    if (c.data_.blockSize != 16 || c.data_.ivSize != 16) return call_errors::unsupported;
    return 0;
}

template <typename Symmetric>
int encrypt(Symmetric& c, const std::uint8_t* in, std::size_t length, std::uint8_t* out, std::size_t out_length,
            const std::uint8_t* iv, std::size_t iv_length) {
    if (!detail::fits_u32(length) || !detail::fits_u32(out_length) || !detail::fits_u32(iv_length))
        return call_errors::too_long;
    std::int32_t error = 0;
    c.sym_encrypt(c.symmInst, in, static_cast<std::uint32_t>(length), out, static_cast<std::uint32_t>(out_length), iv,
                  static_cast<std::uint32_t>(iv_length), &error);
    return error;
}

template <typename Symmetric>
int decrypt(Symmetric& c, const std::uint8_t* in, std::size_t length, std::uint8_t* out, std::size_t out_length,
            const std::uint8_t* iv, std::size_t iv_length) {
    if (!detail::fits_u32(length) || !detail::fits_u32(out_length) || !detail::fits_u32(iv_length))
        return call_errors::too_long;
    std::int32_t error = 0;
    c.sym_decrypt(c.symmInst, in, static_cast<std::uint32_t>(length), out, static_cast<std::uint32_t>(out_length), iv,
                  static_cast<std::uint32_t>(iv_length), &error);
    return error;
}

}  // namespace encdec

}  // namespace qx::crt
