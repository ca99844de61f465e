// Byte layout of the two payloads: a type byte, then length-prefixed fields.
#include "libcommon/core/crate/crate_types.h"

namespace qx::crt {

namespace {

template <typename Field>
void put_field(byte_vector& out, const Field& field) {
    le::put_u16(out, static_cast<std::uint16_t>(field.size()));
    out.insert(out.end(), field.begin(), field.end());
}

}  // namespace

byte_vector workstation::serialize_impl() const {
    byte_vector out;
    out.reserve(7 + pub_key_.size() + address_.size());
    out.push_back(static_cast<std::uint8_t>(type));
    put_field(out, pub_key_);
    put_field(out, address_);
    le::put_u16(out, port_);
    return out;
}

bool workstation::deserialize_impl(const std::uint8_t* data, std::size_t size) {
    pub_key_.clear();
    address_.clear();
    port_ = 0;
    le::reader in(data, size);
    std::uint8_t kind = 0;
    return in.u8(kind) && kind == static_cast<std::uint8_t>(type) && in.field(pub_key_) && in.field(address_) &&
           in.u16(port_);
}

byte_vector console::serialize_impl() const {
    byte_vector out;
    out.reserve(5 + user_.size() + k_param_.size());
    out.push_back(static_cast<std::uint8_t>(type));
    put_field(out, user_);
    put_field(out, k_param_);
    return out;
}

bool console::deserialize_impl(const std::uint8_t* data, std::size_t size) {
    user_.clear();
    k_param_.clear();
    le::reader in(data, size);
    std::uint8_t kind = 0;
    return in.u8(kind) && kind == static_cast<std::uint8_t>(type) && in.field(user_) && in.field(k_param_);
}

}  // namespace qx::crt
