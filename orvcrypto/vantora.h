// "Vantora": the authenticated key exchange behind DiffieHellman_deriveKeyMaterial. Three
// messages; both static keys take part through ephemeral-static VKO agreements beside the
// ephemeral-ephemeral one, and both sides confirm the key with a MAC over the transcript.
// Message layouts and the derivation are in README.md.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "orvcrypto/primitives.h"

namespace orv {

class vantora {
public:
    enum class state { fresh, initiator_sent, responder_sent, complete, failed };

    // The static key pair of this side (created or imported).
    private_key static_key;
    // The peer's static key from its key parameter: required of the responder.
    std::optional<public_key> peer_static;

    // One step. in: the peer's message, or the single byte 0x00 to start as initiator.
    // out: the message to send (may stay empty). 0 or an errno value; any error fails the
    // exchange for good.
    int step(byte_span in, std::vector<std::uint8_t>& out, bool& complete);

    state current() const noexcept { return state_; }
    bool started() const noexcept { return state_ != state::fresh; }
    // The agreed 32-byte key, once complete.
    const secure_bytes& session_key() const noexcept { return session_; }

private:
    int start(std::vector<std::uint8_t>& out);
    int respond(byte_span m1, std::vector<std::uint8_t>& out);
    int finish_initiator(byte_span m2, std::vector<std::uint8_t>& out);
    int finish_responder(byte_span m3);
    int derive_keys(const secure_bytes& z_ee, const secure_bytes& z_es, const secure_bytes& z_se);

    state state_ = state::fresh;
    private_key eph_;
    std::vector<std::uint8_t> m1_;           // the first message as sent or received
    std::vector<std::uint8_t> th_;           // transcript hash once both halves are known
    secure_bytes k_confirm_i_, k_confirm_r_;  // key-confirmation keys
    secure_bytes session_;
};

}  // namespace orv
