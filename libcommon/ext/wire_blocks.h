// The fixed blocks of the agent and console ports. Every block is little-endian, starts with its
// 16-bit mask and has no gaps between fields; a block that announces a payload is followed on the
// stream by exactly Size bytes. The layouts are byte-packed (alignment 1), so a block can be viewed
// at any offset of a receive buffer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace qx {

static_assert(std::endian::native == std::endian::little, "the wire blocks are read in host order");

// The Stage byte of a handshake_command; four bytes in memory, one on the wire.
enum handshake_stage : int {
    stage_begin = 1,        // start a key exchange
    stage_keymaterial = 2,  // key-exchange data follows
    stage_complete = 3,     // the sender has completed the exchange
    stage_finally = 4,      // use the session key already agreed
};

#pragma pack(push, 1)

struct connect_header {
    static constexpr std::uint16_t mask = 0xAA01;
    std::uint16_t ConnectMask;
    std::uint8_t Version;  // must be 1
    std::uint8_t IDStation[64];
    std::uint8_t Trailing;  // rounds the block to an even size; not read
};

// Handshake phase only; the data phase reuses the mask for message_confirm.
struct connect_confirm {
    static constexpr std::uint16_t mask = 0xAA03;
    std::uint16_t ConfirmMask;
    std::uint8_t Keepalive;  // the connection's keep-alive period in seconds
    std::uint8_t Padding[61];
};

struct handshake_command {
    static constexpr std::uint16_t mask = 0xAA05;
    std::uint16_t CommandMask;
    std::uint64_t Size;  // key-exchange bytes that follow; may be 0
    std::uint8_t Stage;  // a handshake_stage
    std::uint8_t Padding[53];
};

struct message_header {
    static constexpr std::uint16_t mask = 0xAA02;
    std::uint16_t MessageMask;
    std::uint64_t Size;      // payload bytes that follow (the encrypted body)
    std::uint64_t DataSize;  // plain body length before encryption
    std::uint8_t MessageId[16];
    std::uint8_t IV[16];
    std::uint8_t Hash[64];
    std::uint64_t Crc;  // payload_crc of the payload; upper half zero
};

struct message_confirm {
    static constexpr std::uint16_t mask = 0xAA03;
    std::uint16_t ConfirmMask;
    std::uint64_t Crc;
    std::uint8_t Preserved;  // 1 stored, 0 refused
    std::uint8_t MessageId[16];
    std::uint8_t Padding[37];
};

struct message_request {
    static constexpr std::uint16_t mask = 0xAA09;
    std::uint16_t RequestMask;
    std::uint8_t Padding[62];
};

struct command_header {
    static constexpr std::uint16_t mask = 0xAA04;
    std::uint16_t CommandMask;
    std::uint64_t Size;
    std::uint64_t DataSize;
    std::uint8_t IV[16];
    std::uint8_t Hash[64];
    std::uint64_t Crc;
};

// Only refreshes the connection's activity; the bytes after the mask are the peer's.
struct keepalive_request {
    static constexpr std::uint16_t mask = 0xAA06;
    std::uint16_t KeepaliveMask;
    std::uint8_t Reserved[496];
};

#pragma pack(pop)

static_assert(sizeof(connect_header) == 68 && offsetof(connect_header, Version) == 2 &&
              offsetof(connect_header, IDStation) == 3 && offsetof(connect_header, Trailing) == 67);
static_assert(sizeof(connect_confirm) == 64 && offsetof(connect_confirm, Keepalive) == 2 &&
              offsetof(connect_confirm, Padding) == 3);
static_assert(sizeof(handshake_command) == 64 && offsetof(handshake_command, Size) == 2 &&
              offsetof(handshake_command, Stage) == 10 && offsetof(handshake_command, Padding) == 11);
static_assert(sizeof(message_header) == 122 && offsetof(message_header, Size) == 2 &&
              offsetof(message_header, DataSize) == 10 && offsetof(message_header, MessageId) == 18 &&
              offsetof(message_header, IV) == 34 && offsetof(message_header, Hash) == 50 &&
              offsetof(message_header, Crc) == 114);
static_assert(sizeof(message_confirm) == 64 && offsetof(message_confirm, Crc) == 2 &&
              offsetof(message_confirm, Preserved) == 10 && offsetof(message_confirm, MessageId) == 11 &&
              offsetof(message_confirm, Padding) == 27);
static_assert(sizeof(message_request) == 64 && offsetof(message_request, Padding) == 2);
static_assert(sizeof(command_header) == 106 && offsetof(command_header, Size) == 2 &&
              offsetof(command_header, DataSize) == 10 && offsetof(command_header, IV) == 18 &&
              offsetof(command_header, Hash) == 34 && offsetof(command_header, Crc) == 98);
static_assert(sizeof(keepalive_request) == 498 && offsetof(keepalive_request, Reserved) == 2);

// zlib crc32 of a payload, zero-extended to the 64-bit Crc field.
std::uint64_t payload_crc(const unsigned char* data, std::size_t size);

// Whether Available buffered bytes hold a block of BlockSize bytes and the Size bytes it announces.
// Never wraps: a Size near 2^64 is simply never satisfied.
constexpr bool holds_payload(std::size_t available, std::size_t block_size, std::uint64_t size) noexcept {
    return available >= block_size && available - block_size >= size;
}

}  // namespace qx
