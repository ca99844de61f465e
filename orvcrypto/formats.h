// The plug-in's byte formats: key containers, public key blocks, key parameters and password-
// wrapped key blobs, with the password-derived key cache behind them. Layouts: README.md.
#pragma once

#include <cstdint>
#include <vector>

#include "orvcrypto/primitives.h"

namespace orv {

// PBKDF2 work factor of every password-protected format, and the range an import accepts.
constexpr std::uint32_t kdf_iterations = 10000;
constexpr std::uint32_t kdf_iterations_min = 1000;
constexpr std::uint32_t kdf_iterations_max = 200000;
constexpr std::size_t kdf_salt_size = 32;
constexpr std::size_t kek_size = 64;  // cipher key, then MAC key

// Key-encryption keys from a password and a salt, cached (bounded, wiped on eviction) so that the
// hot path of importing the same session-key blob per message runs the KDF once.
int derive_kek(byte_span password, byte_span salt, std::uint32_t iterations, secure_bytes& kek);
// Same, uncached (for measuring, and for the cache's own fill).
void derive_kek_uncached(byte_span password, byte_span salt, std::uint32_t iterations, secure_bytes& kek);
// For wrapping many short-lived blobs under one password: a salt of salt_size bytes (at most
// kdf_salt_size) and its key, kept per password.
int export_kek(byte_span password, std::uint8_t* salt, std::size_t salt_size, secure_bytes& kek);
// Drops every cached key (tests and benchmarks).
void kek_cache_clear() noexcept;
// Lookups served from the cache since the start (tests).
std::uint64_t kek_cache_hits() noexcept;

// Key container kinds.
enum : std::uint8_t { container_dh = 1, container_asym = 2 };
// Public key block roles.
enum : std::uint8_t { role_dh = 1, role_asym = 2, role_sender = 3 };

constexpr std::size_t container_size = 204;
constexpr std::size_t public_block_size = 71;
constexpr std::size_t kparam_size = 78;
constexpr std::size_t key_blob_size = 140;
constexpr std::size_t session_key_size = 32;

struct container_view {
    std::uint8_t kind = 0;
    public_key pub;
};

// Seals key under the password; out receives the container.
int container_seal(std::uint8_t kind, const private_key& key, byte_span password, std::vector<std::uint8_t>& out);
// Reads the public part, checking structure and point; no password needed.
int container_parse(byte_span bytes, container_view& view);
// Verifies and opens a container of the given kind; EINVAL for one of the other kind (refused
// before any key derivation), EBADMSG for a wrong password or any damage.
int container_open(byte_span bytes, byte_span password, std::uint8_t kind, private_key& key);

std::vector<std::uint8_t> public_block(std::uint8_t role, const public_key& pub);
int public_block_parse(byte_span bytes, public_key& pub);

std::vector<std::uint8_t> kparam_make(const public_key& pub);
int kparam_parse(byte_span bytes, public_key& pub);

// 32-byte symmetric key wrapped under a password. Sealing writes KDF 2 (a per-password salt and
// a per-blob salt); opening takes KDF 1 (one salt) as well.
int key_blob_seal(byte_span key, byte_span password, std::vector<std::uint8_t>& out);
int key_blob_open(byte_span bytes, byte_span password, secure_bytes& key);
// Seals with KDF 1, the layout of older blobs (tests of the reader).
int key_blob_seal_kdf1(byte_span key, byte_span password, std::vector<std::uint8_t>& out);

}  // namespace orv
