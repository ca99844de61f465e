// The event loop of one server: worker threads over one epoll descriptor, the registry of the
// server's sockets, one-shot re-arming, the keep-alive sweep and an ordered stop.
//
// A connection has two one-shot registrations: its descriptor (input, and output while a chunk is
// unfinished) and its queue event (chunks to send). Input is handled by one worker at a time (the
// input turn), sending by one worker at a time (the send turn); the two may run at once. What a
// read handler queues is sent by the same worker right after it, when the send turn is free; a
// thread outside the service may take the free send turn the same way (send_now).
// Every registration carries its descriptor and a tag, so an event that was taken for a socket
// already removed is never delivered to a newer socket that got the same descriptor number.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "libcommon/ext/socket_async.h"
#include "libcommon/ext/socket_base.h"
#include "libcommon/os/event.h"
#include "libcommon/tools/thread_annotations.h"

namespace qx {

class socket_service {
public:
    // Idle limit beyond the keep-alive period announced to the peer.
    static constexpr std::uint8_t idle_grace = 10;
    // How long the listeners rest when no descriptor is free for a new connection.
    static constexpr long accept_backoff_ms = 100;
    // Whole chunks one send turn takes before it lets other sockets go first.
    static constexpr int max_send_chunks = 16;
    // Connections one listener event takes at most.
    static constexpr int max_accepts = 16;

    socket_service();
    virtual ~socket_service();
    socket_service(const socket_service&) = delete;
    socket_service& operator=(const socket_service&) = delete;

    // Keepalive is the period in seconds announced to peers and the sweep's period (0: no sweep).
    // A connection is dropped once idle for longer than Keepalive + Grace seconds.
    void init(const std::string& Name, std::size_t Workers, std::uint8_t Keepalive, std::uint8_t Grace = idle_grace);
    // Registers a listener, connector or connection.
    void add_socket(const socket_async_ptr& Socket);
    // Signals the workers, joins them, then closes every socket still registered. Safe to repeat.
    // Never called from one of the service's own workers.
    void destroy();

    // Whether a socket last active at Last (0: never) is past the idle limit at Now.
    static constexpr bool is_idle(time_t Last, std::uint8_t Period, std::uint8_t Grace, time_t Now) {
        return Last > 0 && Last + Period + Grace < Now;
    }

    // Registered sockets, listeners included.
    std::size_t size() const;
    // For a thread outside the service that has queued chunks between begin_direct and end_direct
    // (a pool task answering a command): sends them at once when the send turn is free, instead of
    // waking a worker for them; otherwise the queue event takes them. A failure ends the
    // connection and is logged as a worker's would be.
    void send_now(const socket_async_ptr& Socket) noexcept;
    const event_ptr& get_close_event() const { return close_; }

private:
    struct entry {
        socket_async_ptr socket;
        std::uint32_t tag = 0;
    };

    void worker() noexcept;
    // Runs Step; what escapes it is handled as a failure of Current.
    template <typename Body>
    void guarded(const socket_async_ptr& Current, Body&& Step) noexcept;
    // Takes the socket's send turn when nobody holds it or waits for output readiness.
    static bool take_send_turn(const socket_async_ptr& Socket);
    void dispatch(int Fd, std::uint32_t Tag, std::uint32_t Events, socket_async_ptr& Current);
    void handle_failure(const socket_async_ptr& Socket, const char* Text, const std::string& Backtrace) noexcept;
    void remove(const socket_async_ptr& Socket) noexcept;
    socket_async_ptr get_remove_socket();
    socket_async_ptr get_socket(int Fd, std::uint32_t Tag) const;
    socket_async_ptr get_socket_write(int Fd, std::uint32_t Tag) const;
    void mode_handle(int Fd, std::uint32_t Tag, bool Out) const;
    void epoll_socket(const socket_async_ptr& Socket, std::uint32_t Events);
    void epoll_in(const socket_async_ptr& Socket, std::uint32_t Events);
    void epoll_out(const socket_async_ptr& Socket);
    void epoll_queue(const socket_async_ptr& Socket);
    // With the send turn held: sends whole chunks, at most max_send_chunks, then gives the turn back.
    void send_chunks(const socket_async_ptr& Socket);
    // Gives the send turn back; Pending when a chunk waits for output readiness.
    void release_send(const socket_async_ptr& Socket, bool Pending);
    void epoll_accept(const socket_async_ptr& Listener);
    // False when no connection was pending.
    bool accept_one(const socket_async_ptr& Listener);
    void epoll_timer_keepalive(int Fd);
    void rearm_keepalive() const;
    void pause_listener(const socket_async_ptr& Listener, std::uint32_t Tag);
    void resume_listeners();

    std::string name_;
    event_ptr close_;
    mutable qx::mutex lock_socket_;
    mutable qx::mutex lock_write_;
    std::unordered_map<int, entry> sockets_ QX_GUARDED_BY(lock_socket_);        // descriptor to socket
    std::unordered_map<int, entry> sockets_write_ QX_GUARDED_BY(lock_write_);   // queue event to socket
    std::vector<std::thread> thread_;  // written by init and destroy only
    std::atomic<int> epool_{-1};  // read by pool threads removing sockets while destroy() closes it
    int fd_keepalive_ = -1;
    int fd_backoff_ = -1;
    std::uint8_t timer_keepalive_ = 0;
    std::uint8_t grace_ = idle_grace;
    std::atomic<std::uint32_t> next_tag_{1};
    qx::mutex lock_paused_;
    std::vector<entry> paused_ QX_GUARDED_BY(lock_paused_);  // listeners resting after EMFILE
    qx::mutex lock_destroy_;                                 // one destroy at a time
    log_limiter limiter_{20, std::chrono::seconds(10)};     // errors of unauthenticated peers
};

}  // namespace qx
