// Blocking sockets for the peer's side of the secure channel: one descriptor whose every call
// waits with poll and a time-out, a reader of fixed sizes or of everything up to the peer's close,
// and a writer of whole buffers; both can carry the transfer encrypted under a session key.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/ext/socket_async.h"  // domain, socket_protocol, hot_shutdown
#include "libcommon/ext/socket_base.h"
#include "libcommon/os/event.h"

namespace qx {

enum class can_status : int { e_ready = 0, e_close = 1, e_timeout = 2 };

// No single wait may be longer.
inline constexpr std::chrono::milliseconds max_timeout{60000};

class socket_base;
using socket_base_ptr = std::shared_ptr<socket_base>;

class socket_base {
public:
    socket_base() = default;
    virtual ~socket_base();
    socket_base(const socket_base&) = delete;
    socket_base& operator=(const socket_base&) = delete;

    // A non-blocking descriptor of the domain; TCP gets TCP_NODELAY and SO_REUSEADDR.
    void create(domain Domain, socket_protocol Protocol);
    // IPv4 for a dotted address or a name; an AF_INET6 socket takes an IPv6 text or name.
    void bind(const std::string& Host, unsigned short Port);
    void listen(int Backlog);
    // One accepted connection, non-blocking; null on a time-out, a cancel or a lost race.
    socket_base_ptr accept(event& Cancel, std::chrono::milliseconds Timeout);
    // Connects and waits; a refused connection, a time-out and a cancel are system errors
    // (the socket's error, ETIMEDOUT, ECANCELED). A time-out of 0 waits without limit.
    void connect(const std::string& Host, unsigned short Port, event& Cancel, std::chrono::milliseconds Timeout);
    void close();
    // SO_LINGER on with whole seconds (below 1000 ms: linger off).
    void set_linger(int Milliseconds);
    // After the send side is shut, waits up to about 1 s for the output queue to drain.
    void shutdown(hot_shutdown How);

    can_status can_read(std::chrono::milliseconds Timeout);
    can_status can_write(std::chrono::milliseconds Timeout);
    can_status wait_close(std::chrono::milliseconds Timeout);

    // The peer's address without the port.
    std::string get_ipaddress_dest() const;

    int get_handle() const { return handle_; }
    int get_domain() const { return domain_; }

    // Waits for Events on the socket or for the cancel event, whichever comes first; the
    // reader and writer use it so that a cancel ends a wait at once.
    can_status wait_for(short Events, event* Cancel, std::chrono::milliseconds Timeout);

protected:
    friend class socket_reader;
    friend class socket_writer;
    int get_error() const;

private:
    can_status wait(short Events, short Close, std::chrono::milliseconds Timeout);

    int handle_ = -1;
    int protoId_ = 0;
    int domain_ = 0;
    int type_ = 0;
    socket_protocol proto_ = socket_protocol::e_tcp;
};

class socket_reader {
public:
    // Whole-call limit (0 for none), then the limit of each single wait.
    socket_reader(socket_base_ptr Socket, std::size_t BufferSize, std::chrono::milliseconds WholeCall,
                  std::chrono::milliseconds SingleWait);

    // Exactly Size bytes, fewer when the peer closes first, none when cancelled.
    bytes read(event& Cancel, std::size_t Size);
    // Everything up to the peer's close; none when cancelled.
    bytes read_all(event& Cancel);
    // read_all, then decrypted under the session key; the padding stays.
    bytes read_all(event& Cancel, const auth_symmkey& Key, const auth_pass& Password, const auth_iv& Iv);

private:
    // Receives into Buffer while Grow says there is room; the shared loop of read and read_all.
    template <typename Grow>
    std::size_t receive(event& Cancel, bytes& Buffer, Grow&& grow, bool& Cancelled);

    socket_base_ptr socket_;
    std::chrono::milliseconds rtimeout_;
    std::chrono::milliseconds ctimeout_;
    std::size_t bufferSize_;
};

class socket_writer {
public:
    // Whole-call limit (0 for none), then the limit of each single wait.
    socket_writer(socket_base_ptr Socket, std::chrono::milliseconds WholeCall, std::chrono::milliseconds SingleWait);

    // One send; waits for writability while the socket has no room. May send less than Data.
    std::size_t write(const bytes& Data);
    // Everything, or an error: a cancel with bytes left raises ECANCELED.
    void write_all(event& Cancel, const bytes& Data);
    // Zero-padded to whole 16-byte blocks (16 zero bytes for nothing), encrypted, then written.
    void write_all(event& Cancel, const bytes& Data, const auth_symmkey& Key, const auth_pass& Password,
                   const auth_iv& Iv);

private:
    socket_base_ptr socket_;
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds ctimeout_;
};

}  // namespace qx
