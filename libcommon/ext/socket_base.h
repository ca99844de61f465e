// Shared pieces of the socket layer: typed views over received wire blocks (data_view), building
// a block to send (data_build), framing of a headed block with its payload, and the address
// helpers of qx::socket_utils.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include <sys/socket.h>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/wire_blocks.h"
#include "libcommon/tools/thread_annotations.h"

namespace qx {

namespace detail {
// The mask at offset 0, little-endian.
inline std::uint16_t block_mask(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
}  // namespace detail

// A non-owning view of one block of type T over received (or to be sent) bytes. T may be const.
template <typename T>
class data_view {
    using block_type = std::remove_const_t<T>;
    using byte_type = std::conditional_t<std::is_const_v<T>, const unsigned char, unsigned char>;
    using vector_type = std::conditional_t<std::is_const_v<T>, const bytes, bytes>;

public:
    data_view() = default;
    explicit data_view(vector_type& data) : data_view(data.data(), data.size()) {}
    // Size is clamped to the vector's length.
    data_view(vector_type& data, std::size_t size) : data_view(data.data(), size < data.size() ? size : data.size()) {}
    data_view(byte_type* data, std::size_t size)
        : data_ptr_(data != nullptr && size != 0 ? reinterpret_cast<T*>(data) : nullptr), data_size_(size) {}
    data_view(const data_view&) = default;
    data_view(data_view&&) noexcept = default;
    data_view& operator=(const data_view&) = default;
    data_view& operator=(data_view&&) noexcept = default;

    // Whether the viewed bytes carry T's mask (and, for connect_header, Version 1).
    bool is() const noexcept {
        if (data_ptr_ == nullptr || data_size_ < 2) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(data_ptr_);
        if (detail::block_mask(p) != block_type::mask) return false;
        if constexpr (std::is_same_v<block_type, connect_header>) return data_size_ >= 3 && p[2] == 1;
        return true;
    }
    // Unchecked.
    T* as() const noexcept { return data_ptr_; }
    // Checked: the view must cover exactly one block of type T.
    T* operator->() const {
        if (data_ptr_ == nullptr || data_size_ != sizeof(T) || !is())
            qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, __LINE__);
        return data_ptr_;
    }
    bool is_null() const noexcept { return data_ptr_ == nullptr; }
    std::size_t size() const noexcept { return data_size_; }

private:
    T* data_ptr_ = nullptr;
    std::size_t data_size_ = 0;
};

// A new block of type T: all zero except its mask. With T = message_header it is also the reply
// that announces no mail.
template <typename T>
struct data_build {
    static bytes build() {
        bytes out(sizeof(T), 0);
        out[0] = static_cast<unsigned char>(T::mask & 0xFF);
        out[1] = static_cast<unsigned char>(T::mask >> 8);
        return out;
    }
};

// Looking for one headed block (handshake_command, message_header, command_header) and its
// payload at the front of a receive buffer.
enum class frame_state {
    incomplete,   // more bytes are needed; consume nothing
    wrong_block,  // the first bytes are not a T
    no_payload,   // Size is 0 where a payload is required
    bad_crc,      // the payload does not match Crc (blocks with a Crc field only)
    ready,        // header and payload are complete
};

template <typename T>
struct headed_frame {
    frame_state state = frame_state::incomplete;
    data_view<const T> header;              // set from wrong_block on
    const unsigned char* payload = nullptr;  // ready only
    std::size_t payload_size = 0;
    std::size_t total = 0;  // block plus payload: what to remove from the buffer once handled
};

template <typename T>
headed_frame<T> read_headed(const unsigned char* data, std::size_t size, bool payload_required) {
    headed_frame<T> out;
    if (data == nullptr || size < sizeof(T)) return out;
    out.header = data_view<const T>(data, sizeof(T));
    if (!out.header.is()) {
        out.state = frame_state::wrong_block;
        return out;
    }
    const std::uint64_t payload = out.header->Size;
    if (payload == 0 && payload_required) {
        out.state = frame_state::no_payload;
        return out;
    }
    if (!holds_payload(size, sizeof(T), payload)) return out;
    const auto* body = data + sizeof(T);
    const auto length = static_cast<std::size_t>(payload);
    if constexpr (requires(const T& block) { block.Crc; }) {
        if (out.header->Crc != payload_crc(body, length)) {
            out.state = frame_state::bad_crc;
            return out;
        }
    }
    out.payload = body;
    out.payload_size = length;
    out.total = sizeof(T) + length;
    out.state = frame_state::ready;
    return out;
}

// A resolved socket address of either family.
struct socket_address {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }
};

// Static address helpers.
class socket_utils {
public:
    // A bad block's hexadecimal dump in the log shows at most this many bytes.
    static constexpr std::size_t max_dump = 64;

    // The first IPv4 address of Host (network byte order). A resolver failure, or a host that
    // resolves to nothing, raises an internal error whose code is the resolver's result.
    static std::uint32_t get_ipaddress(const std::string& host, int family, int type);
    // Host and Port as an address of Family (AF_INET or AF_INET6). A numeric address is taken
    // without a lookup; an empty host is the wildcard address; a name is resolved as above.
    static socket_address resolve(const std::string& host, int port, int family, int type);
    // "a.b.c.d:port" for IPv4 (also an IPv4-mapped IPv6 address), "[v6]:port" for IPv6.
    static std::string format_address(const sockaddr* address, socklen_t length);
    // The first bytes of Data for a log dump.
    static bytes dump_prefix(const bytes& data, std::size_t limit = max_dump);
    static bytes dump_prefix(const unsigned char* data, std::size_t size, std::size_t limit = max_dump);
    static std::string get_hostname();
    static std::string get_domainname();
};

// Lets at most Burst log lines through per Window, so a peer that keeps sending bad blocks
// cannot flood the text log and the audit trail.
class log_limiter {
public:
    using clock = std::chrono::steady_clock;

    log_limiter(unsigned Burst, std::chrono::seconds Window) : burst_(Burst), window_(Window) {}
    log_limiter(const log_limiter&) = delete;
    log_limiter& operator=(const log_limiter&) = delete;

    // Empty when the line is to be dropped; otherwise the number of lines dropped before it.
    std::optional<unsigned long> allow(clock::time_point Now = clock::now());

private:
    const unsigned burst_;
    const clock::duration window_;
    qx::mutex lock_;
    clock::time_point start_ QX_GUARDED_BY(lock_){};
    unsigned used_ QX_GUARDED_BY(lock_) = 0;
    unsigned long dropped_ QX_GUARDED_BY(lock_) = 0;
};

}  // namespace qx
