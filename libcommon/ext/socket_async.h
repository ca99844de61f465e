// The non-blocking TCP socket that the socket service drives: a listener, an outgoing connector or
// an accepted connection. It owns its descriptor and a queue of outgoing chunks whose event wakes
// the service; what a connection means is left to the virtual operations, which the service calls
// on one of its workers with its close event as the cancel event.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/os/event.h"
#include "libcommon/tools/thread_annotations.h"

namespace qx {

enum socket_async_role : int { e_listener = 0, e_connector = 1, e_socket = 2 };
enum domain : int { e_ipv4 = 0, e_ipv6 = 1 };
enum socket_protocol : int { e_tcp = 0, e_udp = 1, e_icmp = 2 };
enum hot_shutdown : int { e_send = 0, e_receive = 1, e_both = 2 };

// Outgoing chunks of one socket. Every chunk and the completion mark add one count to the event,
// a semaphore eventfd; the service takes one count before it sends each chunk.
class socket_async_queue {
public:
    socket_async_queue();
    socket_async_queue(const socket_async_queue&) = delete;
    socket_async_queue& operator=(const socket_async_queue&) = delete;

    int get_handle() const { return data_event_->get_handle(); }
    void add_chunk(bytes chunk);
    // The oldest chunk, or an empty one when none is queued.
    bytes get_chunk();
    void clean();
    // Shut the connection down once the queue is drained.
    void add_complete();
    bool is_complete() const { return is_complete_.load(); }
    // Chunks queued between these two are not signalled: the caller sends them itself right after
    // (the service while a read handler runs, or a thread answering through the service's
    // send_now). Pairs may overlap; end_direct tells whether anything is to be sent.
    void begin_direct();
    bool end_direct();
    // A chunk or the completion mark waits.
    bool has_work();
    void signal() { data_event_->signal(); }

private:
    event_ptr data_event_;
    int direct_ QX_GUARDED_BY(lock_out_) = 0;  // begin_direct calls not yet ended
    std::deque<bytes> data_out_ QX_GUARDED_BY(lock_out_);
    qx::mutex lock_out_;
    std::atomic<bool> is_complete_{false};
};
using socket_async_queue_ptr = std::shared_ptr<socket_async_queue>;

class socket_async;
using socket_async_ptr = std::shared_ptr<socket_async>;
class socket_service;

class socket_async {
    friend class socket_service;

public:
    // do_write results besides the size of a chunk sent whole.
    static constexpr ssize_t write_pending = 0;  // part of a chunk is left: wait for output readiness
    static constexpr ssize_t write_done = -1;    // drained after write_disconnect: the connection ends
    static constexpr ssize_t write_idle = -2;    // nothing queued now
    // One read turn takes at most this many bytes; the rest waits for the next readiness, so a
    // fast sender neither holds a worker nor grows a buffer before the reader's checks run.
    static constexpr std::size_t max_read_turn = std::size_t{1} << 20;

    socket_async(domain Domain, socket_protocol Protocol);
    // Adopts an accepted descriptor; it is closed again when construction fails.
    socket_async(int Fd, domain Domain, socket_protocol Protocol);
    virtual ~socket_async();
    socket_async(const socket_async&) = delete;
    socket_async& operator=(const socket_async&) = delete;

    virtual void on_accept(const event_ptr& Cancel, socket_async_ptr Accepted) = 0;
    virtual void on_connect(const event_ptr& Cancel) = 0;
    // Everything that was available; never empty.
    virtual void on_read(const event_ptr& Cancel, bytes&& Data) = 0;
    // One queued chunk of Count bytes went out whole.
    virtual void on_write(const event_ptr& Cancel, std::size_t Count) = 0;
    // Taken out of the service; must close the socket. May be called twice.
    virtual void on_close(const event_ptr& Cancel) = 0;
    virtual void on_error(const event_ptr& Cancel, int Error) = 0;
    // The connection object for a descriptor this listener accepted. It takes the descriptor
    // over, also when it fails.
    virtual socket_async_ptr clone(int Fd) const = 0;
    // Work of this connection is still running elsewhere: the idle sweep leaves it alone.
    virtual bool is_busy() const { return false; }

    // Binds Host (numeric, a name, or empty for every interface) and Port and listens; the
    // listener is non-blocking. A host that resolves to nothing fails.
    void listener(const std::string& Host, int Port, int Backlog);
    // Starts a non-blocking connection; returns at once while it is in progress.
    void connector(const std::string& Host, int Port);
    bool disconnect() { return shutdown(e_both); }
    // Shuts the connection down at once; the descriptor number itself is released with the
    // object, so a worker still holding this socket never reads another connection's bytes.
    void close();
    int get_handle() const { return fd_.load(); }
    socket_async_role get_role() const { return role_.load(); }
    const socket_async_queue_ptr& get_write_queue() const { return data_; }
    // Seconds on CLOCK_BOOTTIME of the last activity; 0 before any.
    time_t get_keepalive_time() const { return static_cast<time_t>(keepalive_.load()); }
    void set_keepalive_time();
    void set_keepalive_timeout(std::uint8_t Seconds) { keepalive_timeout_ = Seconds; }
    // The first receive of a read turn takes this many bytes; later ones grow geometrically.
    void set_soft_buffer(int Size);
    // Below 1000 ms linger stays off: a zero linger time would reset every closed connection.
    void set_linger(int Milliseconds);
    void set_tcp_keepalive(bool On);
    void set_async();
    // "a.b.c.d:port", or "[v6]:port" for an IPv6 peer; empty when the peer is unknown.
    std::string get_ipaddress_dest() const;
    // Set once the peer has authenticated; protocol errors of other peers are logged rate-limited.
    void set_authenticated() { authenticated_ = true; }
    bool is_authenticated() const { return authenticated_.load(); }

protected:
    void write(bytes&& Chunk) { data_->add_chunk(std::move(Chunk)); }
    void write(const bytes& Chunk) { data_->add_chunk(Chunk); }
    void write_disconnect() { data_->add_complete(); }
    int create(domain Domain, socket_protocol Protocol);
    void set_role(socket_async_role Role) { role_ = Role; }
    int destroy();
    int get_error() const;
    bool shutdown(hot_shutdown How) const;
    int get_domain() const { return domain_; }
    std::uint8_t get_keepalivetimeout() const { return keepalive_timeout_.load(); }
    int get_soft_buffer() const { return buffer_size_.load(); }
    // One pending connection's descriptor (non-blocking), or -1 when none is pending now.
    int do_accept();
    // What is available, up to max_read_turn bytes. Closed is set when the peer closed or Cancel
    // is signalled; an empty result without it means nothing is available now.
    bytes do_read(const event_ptr& Cancel, bool& Closed);
    // Sends from the queue, one chunk at most: its size when it went out whole, else one of the
    // write_ results above.
    ssize_t do_write(const event_ptr& Cancel);

private:
    std::atomic<int> fd_{-1};  // the open descriptor; -1 once closed
    int handle_ = -1;          // the descriptor number owned, released by the destructor
    std::atomic<socket_async_role> role_{e_socket};
    socket_async_queue_ptr data_;
    // Touched only by the worker holding the socket's send turn.
    bytes current_buffer_;
    std::size_t current_offset_ = 0;
    int domain_ = 0;
    int type_ = 0;
    std::atomic<std::int64_t> keepalive_{0};
    std::atomic<std::uint8_t> keepalive_timeout_{0};
    std::atomic<int> buffer_size_{4096};
    std::atomic<bool> authenticated_{false};

    // The service's view of the socket's two registrations (its descriptor and its queue event).
    qx::mutex arm_lock_;
    bool input_busy_ QX_GUARDED_BY(arm_lock_) = false;   // a worker holds the input turn
    bool send_busy_ QX_GUARDED_BY(arm_lock_) = false;    // a worker holds the send turn
    bool output_wait_ QX_GUARDED_BY(arm_lock_) = false;  // an unfinished chunk waits for output readiness
    bool queue_parked_ QX_GUARDED_BY(arm_lock_) = false; // the queue event is disarmed until the turn is free
    bool registered_ QX_GUARDED_BY(arm_lock_) = false;   // in the epoll set; no re-arming once removed
    std::uint32_t tag_ QX_GUARDED_BY(arm_lock_) = 0;     // tells this registration from a reused number's
};

}  // namespace qx
