// The key-container file: salt (32), IV (16), an encrypted block of header (16), payload, zero fill
// and the hash of those, then the key container in plain. Packing and unpacking return their
// result or an int error code and never throw (a wrapper that lacks a plug-in function throws).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include "libcommon/core/crate/crate_crypto.h"
#include "libcommon/core/crate/crate_types.h"

namespace qx::crt {

using pack_result = std::variant<byte_vector, int>;
using unpack_result = std::variant<std::monostate, int>;

// Bytes before the encrypted block, and the least a file can hold.
inline constexpr std::size_t prefix_size = crypto_context::salt_size + crypto_context::iv_size;
inline constexpr std::size_t min_file_size = 64;

// The fill that brings the payload to a multiple of 16 bytes, and to at least 16.
inline constexpr std::size_t fill_size(std::size_t payload) {
    const std::size_t padded = (payload + 15 > 16 ? payload + 15 : 16) / 16 * 16;
    return padded - payload;
}

template <typename Stuff, typename Meta>
class crate {
public:
    crate() = default;
    crate(crate&&) noexcept = default;
    crate& operator=(crate&&) noexcept = default;
    crate(byte_vector&& container, Stuff stuff, const crypto_context& crypto)
        : container_(std::move(container)), stuff_(std::move(stuff)), crypto_(crypto) {}
    template <typename It>
    crate(It begin, It end, Stuff stuff, const crypto_context& crypto)
        : container_(begin, end), stuff_(std::move(stuff)), crypto_(crypto) {}

    const crypto_context& crypto_cxt() const { return crypto_; }
    crypto_context& mut_crypto_cxt() { return crypto_; }
    const Stuff& stuff() const { return stuff_; }
    Stuff& mut_stuff() { return stuff_; }
    const byte_vector& container() const { return container_; }
    const Meta& meta() const { return meta_; }

    // Header, payload and fill (16 + P + F bytes), without the hash; fills the meta.
    byte_vector serialize_payload(std::size_t hash_length) {
        byte_vector payload = stuff_.serialize();
        const std::size_t fill = fill_size(payload.size());
        meta_.set(static_cast<std::uint32_t>(payload.size()), static_cast<std::uint8_t>(fill),
                  static_cast<std::uint8_t>(hash_length));
        const auto header = meta_.serialize();
        byte_vector out;
        out.reserve(header.size() + payload.size() + fill + hash_length);
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), payload.begin(), payload.end());
        out.resize(out.size() + fill, 0);
        return out;
    }

    template <typename Cipher, typename Hasher>
    pack_result pack(Cipher& cipher, Hasher& hasher, std::string_view password) {
        if (!stuff_.fits()) return errors::message_size;
        hash::try_init(hasher);
        const std::size_t hash_length = hash::size(hasher);
        byte_vector block = serialize_payload(hash_length);
        const std::size_t hashed = block.size();
        block.resize(hashed + hash_length, 0);
        if (int error = hash::compute(hasher, block.data(), hashed, block.data() + hashed); error != 0) return error;
        if (int error = encdec::init(cipher, password, crypto_.salt().data(), crypto_context::salt_size); error != 0)
            return error;
        if (int error = encdec::encrypt(cipher, block.data(), block.size(), block.data(), block.size(),
                                        crypto_.iv().data(), crypto_context::iv_size);
            error != 0)
            return error;
        byte_vector out;
        out.reserve(prefix_size + block.size() + container_.size());
        out.insert(out.end(), crypto_.salt().begin(), crypto_.salt().end());
        out.insert(out.end(), crypto_.iv().begin(), crypto_.iv().end());
        out.insert(out.end(), block.begin(), block.end());
        out.insert(out.end(), container_.begin(), container_.end());
        return out;
    }

    // Reads a whole file. Every size is checked against the bytes present before it is used.
    template <std::contiguous_iterator It, typename Cipher, typename Hasher>
    unpack_result unpack(It begin, It end, Cipher& cipher, Hasher& hasher, std::string_view password) {
        const std::size_t size = static_cast<std::size_t>(end - begin);
        if (size < min_file_size) return errors::message_size;
        const auto* data = reinterpret_cast<const std::uint8_t*>(std::to_address(begin));
        static_assert(sizeof(*std::to_address(begin)) == 1, "the file is read as bytes");

        const std::uint8_t* salt = data;
        const std::uint8_t* iv = data + crypto_context::salt_size;
        if (int error = encdec::init(cipher, password, salt, crypto_context::salt_size); error != 0) return error;

        typename Meta::header header{};
        if (int error = encdec::decrypt(cipher, data + prefix_size, header.size(), header.data(), header.size(), iv,
                                        crypto_context::iv_size);
            error != 0)
            return error;
        Meta decoded;
        if (!decoded.deserialize(header)) return errors::no_message;

        // Everything that bounds the second decryption, before it runs.
        const std::size_t hash_length = decoded.hash_size();
        if (hash_length != hash::size(hasher)) return errors::invalid;
        const std::size_t payload_length = decoded.payload_size();
        if (payload_length > Stuff::max_size) return errors::no_message;
        const std::size_t hashed = header.size() + payload_length + decoded.padding();
        const std::size_t block_length = hashed + hash_length;
        if (block_length % 16 != 0 || block_length > size - prefix_size) return errors::message_size;

        byte_vector block(block_length);
        if (int error = encdec::decrypt(cipher, data + prefix_size, block_length, block.data(), block.size(), iv,
                                        crypto_context::iv_size);
            error != 0)
            return error;

        hash::try_init(hasher);
        auto valid = hash::validate(hasher, block.data(), hashed, block.data() + hashed, hash_length);
        if (const int* error = std::get_if<int>(&valid)) return *error;
        if (!std::get<bool>(valid)) return errors::bad_message;

        const std::uint8_t* payload = block.data() + header.size();
        if (payload_length == 0 || payload[0] != static_cast<std::uint8_t>(Stuff::type)) return errors::no_message;
        if (!stuff_.deserialize(payload, payload + payload_length)) return errors::bad_message;

        crypto_ = crypto_context(salt, salt + crypto_context::salt_size, iv, iv + crypto_context::iv_size);
        meta_ = decoded;
        container_.assign(data + prefix_size + block_length, data + size);
        return std::monostate{};
    }

private:
    byte_vector container_;
    Stuff stuff_;
    crypto_context crypto_;
    Meta meta_;
};

}  // namespace qx::crt
