// Key-material operations of the server outside the message channels: Diffie-Hellman key
// containers with their id and key parameter, public key data, asymmetric key pairs, password
// encryption for a container's holder and random passwords.
#pragma once

#include <tuple>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/secure_string.h"

namespace qx {

class server_crypto {
public:
    server_crypto() = delete;

    // (kkpid: 64-byte digest of the container, key parameter, container under Password).
    static std::tuple<bytes, bytes, bytes> gen_kkp(const secure_string& Password);
    // The public key data of a container; bytes that are no container raise code 12 with the
    // plug-in's number.
    static bytes export_public_data(const bytes& Kkp);
    // (key-pair container under Password, its public data).
    static std::tuple<bytes, bytes> gen_asymkkp(const secure_string& Password);
    // (Password encrypted for the holder of Kkp, the container's public key data, the sender's
    // public data that the holder needs to decrypt it).
    static std::tuple<bytes, bytes, bytes> encrypt_password(const bytes& Kkp, const secure_string& Password);
    // 16 characters drawn without bias from the operating system's secure random source.
    static secure_string generate_password();

    static constexpr std::size_t password_length = 16;
    static const char alphabet[];
};

}  // namespace qx
