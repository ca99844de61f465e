// Session keys opened from password-wrapped blobs, cached with their keyed cipher so that the
// message path's import per message runs neither the unwrapping nor a key schedule.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvcrypto/primitives.h"

namespace orv {

// Opens a wrapped key blob under the password for an instance of the given mode: the key and a
// keyed cipher. Looked up by HMAC-Streebog-256 under a per-process secret of (mode, blob,
// password), so another blob or password never hits. 0 or the errno value of the blob's opening.
int session_key_open(byte_span blob, byte_span password, cipher_mode mode, secure_bytes& key, keyed_cipher& cipher);

constexpr std::size_t session_cache_capacity = 256;
// Drops every cached key (tests and benchmarks).
void session_cache_clear() noexcept;
// Lookups served from the cache since the start (tests).
std::uint64_t session_cache_hits() noexcept;
// True when any slot of the cache, used or free, holds these key bytes (tests: an evicted or
// cleared key must be gone from the cache's memory).
bool session_cache_holds(byte_span key) noexcept;

}  // namespace orv
