// One connection of the test client to a server port: the connect_header and connect_confirm,
// the key exchange through the blocking connector, then agent messages, mail and console commands
// with their payloads encrypted under the session key as the server's crypto binding does it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/ext/socket_blocking.h"
#include "libcommon/os/event.h"
#include "tests/client/key_file.h"

namespace qx::test_client {

// The largest reply payload the client takes.
inline constexpr std::size_t max_reply = 64u << 20;

struct confirm {
    std::uint64_t crc = 0;
    bool preserved = false;
    bytes message_id;
};

struct mail {
    bytes message_id;
    std::uint64_t crc = 0;  // of the payload as received, for the confirmation
    std::string body;
};

class session {
public:
    // Each single wait and each whole read or write is bounded by Timeout.
    explicit session(std::chrono::milliseconds Timeout = std::chrono::milliseconds(10000));
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Connects, sends the connect_header with Key's id and returns the Keepalive the server
    // announces in its connect_confirm.
    std::uint8_t open(const std::string& Host, std::uint16_t Port, const station_key& Key);
    // The key exchange; ServerKParam is the key parameter of the server's container, which the
    // server must prove. SessionKey may hold a key from an earlier connection to offer for reuse.
    void handshake(const station_key& Key, const bytes& ServerKParam, bytes SessionKey = {});
    // open, then handshake.
    std::uint8_t connect(const std::string& Host, std::uint16_t Port, const station_key& Key, const bytes& ServerKParam,
                         bytes SessionKey = {});

    // An agent message with a new id (or MessageId), answered by the server's message_confirm.
    confirm send_message(const std::string& Body, const bytes& MessageId = {});
    // Asks for the next mail; none when the server answers that there is none.
    std::optional<mail> request_mail();
    // Confirms a mail, which the server then deletes from the outbox.
    void confirm_mail(const mail& Mail);
    // A console command and the server's reply.
    std::string command(const std::string& Request);
    // The whole frame (header and payload) of the last command sent, and a frame sent again as it
    // stands, with the server's reply: what a replay on another connection looks like.
    const bytes& last_command() const { return last_command_; }
    std::string resend(const bytes& Frame);
    void keepalive();
    void close();

    const bytes& session_key() const { return session_key_; }
    const socket_base_ptr& socket() const { return socket_; }

private:
    bytes read(std::size_t Size);
    void write(const bytes& Data);
    // A payload as the server's binding seals it: (IV, hash, ciphertext).
    void seal(const std::string& Plain, bytes& Iv, bytes& Hash, bytes& Payload) const;
    std::string open_payload(const bytes& Payload, std::uint64_t DataSize, const std::uint8_t* Iv, const std::uint8_t* Hash) const;

    std::chrono::milliseconds timeout_;
    event cancel_{true};
    socket_base_ptr socket_;
    bytes session_key_;
    secure_string password_;
    bytes last_command_;
};

// Bytes from a hexadecimal text (spaces and a leading 0x ignored); an odd count or a foreign digit
// raises code 5 (invalid_argument).
bytes from_hex(const std::string& Text);
std::string to_hex(const bytes& Data);

}  // namespace qx::test_client
