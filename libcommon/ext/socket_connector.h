// The secure channel's key exchange over blocking sockets: connect is the peer's (client's) side,
// accept a blocking server side. Both speak the handshake_command blocks of the server's own
// channel and prepare their Diffie-Hellman instance on a background task.
#pragma once

#include <chrono>
#include <memory>

#include "crypto-plugin-headers/orvwrappers.h"
#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/secure_string.h"
#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/ext/key_source.h"
#include "libcommon/ext/socket_blocking.h"
#include "libcommon/os/event.h"

namespace qx {

using auth_kkp = bytes;
using station_id = bytes;

class socket_connector {
public:
    // A whole operation may take no longer than this unless the constructor is told otherwise.
    static constexpr std::chrono::milliseconds default_limit{30000};

    // Whole read or write call, single wait, whole operation.
    socket_connector(socket_base_ptr Socket, std::chrono::milliseconds WholeCall, std::chrono::milliseconds SingleWait,
                     std::chrono::milliseconds Limit = default_limit);

    // The client side. Key holds the session key the client already has, if any, and after a new
    // exchange the new key exported under Password. With ServerKParam (the key parameter of the
    // server's container) the exchange fails with code 12 unless the server proves that key.
    void connect(event& Cancel, const auth_kkp& Kkp, const auth_pass& Password, bytes& Key,
                 const bytes& ServerKParam = {});
    // A blocking server side: Source supplies the station's stored session key and key parameter
    // and receives the new session key.
    void accept(event& Cancel, const station_id& Id, const auth_kkp& Kkp, const secure_string& Password,
                const authid_callback& Source);

    // One plug-in step of either side, under the plug-in lock: begin derives on one zero byte,
    // keymaterial on Data, finally exports the session key under Password. Data takes the output.
    // No output where one is due raises cryptoplugin_error (code 12).
    static bool handshake(DiffieHellman& Dh, const basecrypt_ptr& Context, handshake_stage Stage, const auth_pass& Password,
                          bytes& Data);
    // The same step with the code that a missing output raises (the server's side: undefined).
    static bool handshake(DiffieHellman& Dh, const basecrypt_ptr& Context, handshake_stage Stage, const auth_pass& Password,
                          bytes& Data, int EmptyCode);

private:
    socket_base_ptr socket_;
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds ctimeout_;
    std::chrono::milliseconds limit_;
};

}  // namespace qx
