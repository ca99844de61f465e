// Value types of the key-container file ("crate"): the per-file salt and IV, the 16-byte header
// and the two payload kinds. All multi-byte integers are little-endian on disk.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qx::crt {

using byte_vector = std::vector<std::uint8_t>;

enum class crate_type : std::uint8_t {
    admin = 0,
    workstation = 1,
};

enum class crate_version : std::uint8_t {
    v1 = 0,
};

// Error codes of the format code (Linux error numbers).
struct errors {
    static constexpr int message_size = 90;  // EMSGSIZE: too short, declared sizes past the data, a field too long
    static constexpr int no_message = 42;    // ENOMSG: version, payload type or payload limit
    static constexpr int invalid = 22;       // EINVAL: hash length not the wrapper's
    static constexpr int bad_message = 74;   // EBADMSG: hash mismatch or malformed payload
};

namespace le {

inline void put_u16(byte_vector& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFFu));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void put_u32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint16_t get_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads length-prefixed fields from a bounded range; every read checks what is left first.
class reader {
public:
    reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool u8(std::uint8_t& v) {
        if (size_ - pos_ < 1) return false;
        v = data_[pos_++];
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (size_ - pos_ < 2) return false;
        v = get_u16(data_ + pos_);
        pos_ += 2;
        return true;
    }
    // A uint16 length, then that many bytes.
    template <typename Out>
    bool field(Out& out) {
        std::uint16_t n = 0;
        if (!u16(n) || size_ - pos_ < n) return false;
        out.assign(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return true;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace le

// The random values of one file: the salt of the password-derived key and the CBC IV.
class crypto_context {
public:
    static constexpr std::size_t salt_size = 32;
    static constexpr std::size_t iv_size = 16;

    crypto_context() = default;
    crypto_context(const crypto_context&) = default;
    crypto_context& operator=(const crypto_context&) = default;

    // Copies at most the array sizes; a shorter range leaves the rest zero.
    template <typename SaltIt, typename IvIt>
    crypto_context(SaltIt salt_begin, SaltIt salt_end, IvIt iv_begin, IvIt iv_end) {
        copy_into(salt_, salt_begin, salt_end);
        copy_into(iv_, iv_begin, iv_end);
    }
    template <typename Salt, typename Iv>
        requires requires(const Salt& s, const Iv& i) {
            std::begin(s);
            std::begin(i);
        }
    crypto_context(const Salt& salt, const Iv& iv)
        : crypto_context(std::begin(salt), std::end(salt), std::begin(iv), std::end(iv)) {}

    const std::array<std::uint8_t, salt_size>& salt() const { return salt_; }
    const std::array<std::uint8_t, iv_size>& iv() const { return iv_; }

private:
    template <typename Array, typename It>
    static void copy_into(Array& out, It begin, It end) {
        std::size_t i = 0;
        for (; begin != end && i < out.size(); ++begin, ++i) out[i] = static_cast<std::uint8_t>(*begin);
    }

    std::array<std::uint8_t, salt_size> salt_{};
    std::array<std::uint8_t, iv_size> iv_{};
};

// The decoded header: payload length, fill length and hash length.
template <typename Meta>
class basic_meta {
public:
    static constexpr std::size_t header_size = 16;
    using header = std::array<std::uint8_t, header_size>;

    std::uint32_t payload_size() const { return payload_size_; }
    std::uint8_t padding() const { return padding_; }
    std::uint8_t hash_size() const { return hash_size_; }
    crate_version version() const { return crate_version::v1; }

    void set(std::uint32_t payload_size, std::uint8_t padding, std::uint8_t hash_size) {
        payload_size_ = payload_size;
        padding_ = padding;
        hash_size_ = hash_size;
    }

    header serialize() const { return static_cast<const Meta*>(this)->serialize_impl(); }
    // False when the version byte is not one this code reads.
    bool deserialize(const header& h) { return static_cast<Meta*>(this)->deserialize_impl(h); }

protected:
    std::uint32_t payload_size_ = 0;
    std::uint8_t padding_ = 0;
    std::uint8_t hash_size_ = 0;
};

// Header: version, fill, hash length, payload length (uint32), nine zero bytes.
class meta : public basic_meta<meta> {
public:
    header serialize_impl() const {
        header h{};
        h[0] = static_cast<std::uint8_t>(version());
        h[1] = padding_;
        h[2] = hash_size_;
        le::put_u32(h.data() + 3, payload_size_);
        return h;
    }
    bool deserialize_impl(const header& h) {
        if (h[0] != static_cast<std::uint8_t>(crate_version::v1)) return false;
        padding_ = h[1];
        hash_size_ = h[2];
        payload_size_ = le::get_u32(h.data() + 3);
        return true;
    }
};

// Common base of the payloads. Derived types give serialize_impl, deserialize_impl (false on a
// malformed payload), fits (every field within its length prefix), and the constants type and
// max_size (the largest payload the fields allow).
template <typename Stuff>
class serialized {
public:
    byte_vector serialize() const { return static_cast<const Stuff*>(this)->serialize_impl(); }
    template <typename It>
    bool deserialize(It begin, It end) {
        const auto* p = std::to_address(begin);
        return static_cast<Stuff*>(this)->deserialize_impl(p, static_cast<std::size_t>(end - begin));
    }
};

// What an agent needs to reach the server: its public key, address and agent port.
class workstation : public serialized<workstation> {
public:
    static constexpr crate_type type = crate_type::workstation;
    static constexpr std::size_t max_size = 7 + 2 * 65535;

    workstation() = default;
    workstation(workstation&&) noexcept = default;
    workstation(const workstation&) = default;
    workstation& operator=(workstation&&) noexcept = default;
    workstation& operator=(const workstation&) = default;
    workstation(byte_vector pub_key, std::string address, std::uint16_t port)
        : pub_key_(std::move(pub_key)), address_(std::move(address)), port_(port) {}

    const byte_vector& pub_key() const { return pub_key_; }
    byte_vector& mut_pub_key() { return pub_key_; }
    const std::string& address() const { return address_; }
    std::string& mut_address() { return address_; }
    std::uint16_t port() const { return port_; }

    bool fits() const { return pub_key_.size() <= 0xFFFF && address_.size() <= 0xFFFF; }
    byte_vector serialize_impl() const;
    bool deserialize_impl(const std::uint8_t* data, std::size_t size);

private:
    byte_vector pub_key_;
    std::string address_;
    std::uint16_t port_ = 0;
};

// An administrator's user name and key parameter.
class console : public serialized<console> {
public:
    static constexpr crate_type type = crate_type::admin;
    static constexpr std::size_t max_size = 5 + 2 * 65535;

    console() = default;
    console(console&&) noexcept = default;
    console(const console&) = default;
    console& operator=(console&&) noexcept = default;
    console& operator=(const console&) = default;
    console(std::string user, byte_vector k_param) : user_(std::move(user)), k_param_(std::move(k_param)) {}

    const std::string& user() const { return user_; }
    const byte_vector& k_param() const { return k_param_; }

    bool fits() const { return user_.size() <= 0xFFFF && k_param_.size() <= 0xFFFF; }
    byte_vector serialize_impl() const;
    bool deserialize_impl(const std::uint8_t* data, std::size_t size);

private:
    std::string user_;
    byte_vector k_param_;
};

}  // namespace qx::crt
