// Reads arbitrary bytes as a stream of wire blocks, the way the channels frame their receive
// buffer: each block by its mask, fixed blocks whole, headed blocks with their payload. A view
// either gives its fields or raises the coded error; framing never reads past the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/socket_base.h"

namespace {

// Field access through a checked view: fine exactly when the view is one whole valid block.
template <typename T>
void touch(const unsigned char* data, std::size_t size) {
    const qx::data_view<const T> view(data, size);
    const bool valid = view.is() && size == sizeof(T);
    try {
        // The whole block is readable.
        volatile unsigned char last = reinterpret_cast<const unsigned char*>(view.operator->())[sizeof(T) - 1];
        (void)last;
        if (!valid) std::abort();
    } catch (const qx::qxls_exception& e) {
        if (valid || e.code() != qx::exception_codes::undefined) std::abort();
    }
}

// Consumed bytes of one headed block, 0 to stop.
template <typename T>
std::size_t headed(const unsigned char* data, std::size_t size, bool required) {
    const auto f = qx::read_headed<T>(data, size, required);
    if (f.state != qx::frame_state::ready) return 0;
    if (f.total > size || f.total != sizeof(T) + f.payload_size || f.payload != data + sizeof(T)) std::abort();
    if constexpr (requires(const T& b) { b.Crc; }) {
        if (f.header->Crc != qx::payload_crc(f.payload, f.payload_size)) std::abort();
        if ((f.header->Crc >> 32) != 0) std::abort();
    }
    // The payload is readable to its last byte.
    volatile unsigned char sink = f.payload_size != 0 ? f.payload[f.payload_size - 1] : 0;
    (void)sink;
    return f.total;
}

template <typename T>
std::size_t fixed(const unsigned char* data, std::size_t size) {
    if (size < sizeof(T)) return 0;
    const qx::data_view<const T> view(data, sizeof(T));
    return view.is() ? sizeof(T) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One checked view per input, by the mask's low byte (a refused view raises with a
    // backtrace, which is slow).
    switch (size == 0 ? 0 : data[0]) {
        case 0x01: touch<qx::connect_header>(data, size); break;
        case 0x02: touch<qx::message_header>(data, size); break;
        case 0x03:
            if (size > 2 && (data[2] & 1))
                touch<qx::connect_confirm>(data, size);
            else
                touch<qx::message_confirm>(data, size);
            break;
        case 0x04: touch<qx::command_header>(data, size); break;
        case 0x05: touch<qx::handshake_command>(data, size); break;
        case 0x06: touch<qx::keepalive_request>(data, size); break;
        default: touch<qx::message_request>(data, size); break;
    }

    std::size_t offset = 0;
    while (offset + 2 <= size) {
        const unsigned char* p = data + offset;
        const std::size_t left = size - offset;
        std::size_t used = 0;
        switch (qx::detail::block_mask(p)) {
            case qx::connect_header::mask: used = fixed<qx::connect_header>(p, left); break;
            case qx::message_confirm::mask: used = fixed<qx::message_confirm>(p, left); break;
            case qx::message_request::mask: used = fixed<qx::message_request>(p, left); break;
            case qx::keepalive_request::mask: used = fixed<qx::keepalive_request>(p, left); break;
            case qx::handshake_command::mask: used = headed<qx::handshake_command>(p, left, false); break;
            case qx::message_header::mask: used = headed<qx::message_header>(p, left, false); break;
            case qx::command_header::mask: used = headed<qx::command_header>(p, left, true); break;
            default: break;
        }
        if (used == 0 || used > left) break;
        offset += used;
    }
    return 0;
}
