// The socket service: dispatching readiness to the sockets, the registry and the keep-alive sweep.
#include "libcommon/ext/socket_server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <mutex>
#include <utility>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/os/qxlssyslog.h"

namespace qx {

namespace {

// Both registry locks at once, without a fixed order between them.
class QX_SCOPED_CAPABILITY dual_lock {
public:
    // std::lock backs off and retries when one mutex is taken, so two threads that name the pair
    // in opposite order cannot deadlock. If it throws, neither mutex stays held.
    dual_lock(qx::mutex& a, qx::mutex& b) QX_ACQUIRE(a, b) : a_(a), b_(b) { std::lock(a_, b_); }
    ~dual_lock() QX_RELEASE() {
        a_.unlock();
        b_.unlock();
    }
    dual_lock(const dual_lock&) = delete;
    dual_lock& operator=(const dual_lock&) = delete;

private:
    qx::mutex& a_;
    qx::mutex& b_;
};

// With EPOLLONESHOT a descriptor falls silent after one delivered event, so each handler path has
// to re-arm it through mode_handle or the connection stalls. EPOLLERR is not in the mask because
// epoll reports it regardless.
constexpr std::uint32_t connection_events = EPOLLIN | EPOLLHUP | EPOLLONESHOT;

// The tag fills the upper 32 bits and the descriptor the lower: fd 7 with tag 3 gives
// 0x0000000300000007. The cast to 32 bits first keeps a negative fd from spreading sign bits into
// the tag. Tag 0 marks the service's own descriptors (close event and timers).
std::uint64_t key(int fd, std::uint32_t tag) {
    return (std::uint64_t{tag} << 32) | static_cast<std::uint32_t>(fd);
}

int epoll_add(int epool, int fd, std::uint32_t tag, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key(fd, tag);
    return ::epoll_ctl(epool, EPOLL_CTL_ADD, fd, &ev);
}

// EPOLL_CTL_MOD replaces the user data together with the mask, so the key must be given again. It
// also re-enables a descriptor that a one-shot event had disabled.
int epoll_mod(int epool, int fd, std::uint32_t tag, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key(fd, tag);
    return ::epoll_ctl(epool, EPOLL_CTL_MOD, fd, &ev);
}

bool is_descriptor_shortage(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }

}  // namespace

socket_service::socket_service() : close_(std::make_shared<event>(true)) {}

// destroy can throw, and an exception leaving a destructor would end the process. After an
// explicit destroy this second call finds no threads, sockets or open descriptors left to handle.
socket_service::~socket_service() {
    try {
        destroy();
    } catch (...) {
    }
}

// The workers start last because they read the epoll and timer descriptors without a lock. A
// Keepalive of 0 creates no sweep timer. When a step throws, what was opened before it stays in
// the members for destroy to close.
void socket_service::init(const std::string& Name, std::size_t Workers, std::uint8_t Keepalive, std::uint8_t Grace) {
    name_ = Name;
    timer_keepalive_ = Keepalive;
    grace_ = Grace;
    epool_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epool_ < 0) qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
    // Registered without EPOLLONESHOT and not read by the workers, so once signalled it stays
    // ready and wakes every one of them.
    if (epoll_add(epool_, close_->get_handle(), 0, EPOLLIN | EPOLLHUP) != 0)
        qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
    if (timer_keepalive_ != 0) {
        fd_keepalive_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd_keepalive_ < 0) qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
        itimerspec spec{};
        // Only it_value is set, so the timer fires once; rearm_keepalive starts the next period
        // after a sweep has ended, and two sweeps therefore do not overlap.
        spec.it_value.tv_sec = timer_keepalive_;
        if (::timerfd_settime(fd_keepalive_, 0, &spec, nullptr) != 0 ||
            epoll_add(epool_, fd_keepalive_, 0, EPOLLIN | EPOLLHUP | EPOLLONESHOT) != 0)
            qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
    }
    // Disarmed until a listener has to rest.
    fd_backoff_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_backoff_ < 0 || epoll_add(epool_, fd_backoff_, 0, EPOLLIN | EPOLLONESHOT) != 0)
        qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
    thread_.reserve(Workers);
    for (std::size_t i = 0; i < Workers; ++i) thread_.emplace_back([this] { worker(); });
}

void socket_service::add_socket(const socket_async_ptr& Socket) {
    if (!Socket || Socket->fd_ < 0)
        qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, __LINE__);
    const int fd = Socket->handle_;
    // Each registration gets its own tag, so an event fetched for an earlier owner of a reused
    // descriptor number does not match the new one. When the counter yields 0, which is reserved,
    // the next value is taken.
    std::uint32_t tag = next_tag_.fetch_add(1);
    if (tag == 0) tag = next_tag_.fetch_add(1);

    if (Socket->get_role() == e_listener) {
        {
            qx::lock_guard arm(Socket->arm_lock_);
            Socket->tag_ = tag;
            Socket->registered_ = true;
        }
        {
            qx::lock_guard lock(lock_socket_);
            // The entry must be in place before epoll_add, since a worker can receive an event at
            // once and would find no socket for it.
            sockets_[fd] = entry{Socket, tag};
        }
        // A listener is level-triggered and not one-shot: connections left in the backlog after
        // one accept round raise the event again without a re-arm.
        if (epoll_add(epool_, fd, tag, EPOLLIN) != 0) {
            // Saved first, because the locking and erasing that follow may overwrite errno.
            const int error = errno;
            {
                qx::lock_guard lock(lock_socket_);
                auto it = sockets_.find(fd);
                if (it != sockets_.end() && it->second.socket == Socket) sockets_.erase(it);
            }
            qx::lock_guard arm(Socket->arm_lock_);
            Socket->registered_ = false;
            qxls_exception::throw_exception(error, false, QX_FILE, __LINE__);
        }
        return;
    }

    // A connection has two descriptors in epoll, the socket itself and the event of its output
    // queue. Both carry the same tag but are looked up in separate maps.
    const int queue = Socket->data_->get_handle();
    if (queue < 0) qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, __LINE__);
    // Handlers that fire before both registrations exist wait here, so none re-arms a half-made one.
    qx::lock_guard arm(Socket->arm_lock_);
    Socket->tag_ = tag;
    Socket->input_busy_ = false;
    // A connecting socket reports the end of its connect as output readiness. Starting with
    // output_wait_ set keeps take_send_turn from sending before then.
    Socket->output_wait_ = Socket->get_role() == e_connector;
    {
        // The registry locks are taken here while arm_lock_ is held. remove and get_remove_socket
        // let go of the registry locks before they take arm_lock_; nesting them the other way
        // round could deadlock with this function.
        dual_lock both(lock_socket_, lock_write_);
        sockets_[fd] = entry{Socket, tag};
        sockets_write_[queue] = entry{Socket, tag};
    }
    // Undoes the registry entries and, if the first epoll_add had succeeded, that registration
    // too. It returns the errno of the failed call, saved before the cleanup can change it.
    const auto rollback = [&](bool descriptor_added) {
        const int error = errno;
        if (descriptor_added) ::epoll_ctl(epool_, EPOLL_CTL_DEL, fd, nullptr);
        dual_lock both(lock_socket_, lock_write_);
        auto it = sockets_.find(fd);
        if (it != sockets_.end() && it->second.socket == Socket) sockets_.erase(it);
        auto w = sockets_write_.find(queue);
        if (w != sockets_write_.end() && w->second.socket == Socket) sockets_write_.erase(w);
        return error;
    };
    const std::uint32_t events = connection_events | (Socket->get_role() == e_connector ? std::uint32_t{EPOLLOUT} : 0u);
    if (epoll_add(epool_, fd, tag, events) != 0)
        qxls_exception::throw_exception(rollback(false), false, QX_FILE, __LINE__);
    if (epoll_add(epool_, queue, tag, connection_events) != 0)
        qxls_exception::throw_exception(rollback(true), false, QX_FILE, __LINE__);
    // Set only when both descriptors are in epoll. Until then take_send_turn refuses, and a
    // handler that was waiting on arm_lock_ does not re-arm anything after a rollback.
    Socket->registered_ = true;
}

std::size_t socket_service::size() const {
    qx::lock_guard lock(lock_socket_);
    return sockets_.size();
}

// Each wait fetches a single event, so further ready descriptors remain available to the other
// workers while this one is inside a handler.
void socket_service::worker() noexcept {
    for (;;) {
        epoll_event ev{};
        const int n = ::epoll_wait(epool_, &ev, 1, -1);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // Nothing can be served any more: end the process with the error (the thread is noexcept).
            qxls_exception::throw_exception(errno, true, QX_FILE, __LINE__);
        }
        if (n == 0) continue;
        const int fd = static_cast<int>(ev.data.u64 & 0xFFFFFFFFu);
        const auto tag = static_cast<std::uint32_t>(ev.data.u64 >> 32);
        // The event is left unread so that the remaining workers see it too and return in their
        // turn.
        if (tag == 0 && fd == close_->get_handle()) return;

        // Declared outside the step because guarded holds a reference to it: dispatch fills it in,
        // and if the handler then throws, handle_failure gets the socket concerned. It stays null
        // for the timers. It also keeps the socket alive until failure handling is over.
        socket_async_ptr current;
        guarded(current, [&] {
            if (tag == 0 && fd == fd_keepalive_)
                epoll_timer_keepalive(fd);
            else if (tag == 0 && fd == fd_backoff_)
                resume_listeners();
            else
                dispatch(fd, tag, ev.events, current);
        });
    }
}

// Runs one step and turns whatever it throws into a handle_failure call, so that one connection's
// error does not end the worker. A null text stands for an exception of unknown type.
template <typename Body>
void socket_service::guarded(const socket_async_ptr& Current, Body&& Step) noexcept {
    try {
        Step();
    } catch (const qxls_exception& e) {
        handle_failure(Current, e.log_text(), e.backtrace());
    } catch (const std::exception& e) {
        handle_failure(Current, e.what(), std::string());
    } catch (...) {
        handle_failure(Current, nullptr, std::string());
    }
}

// At most one thread holds the send turn of a socket, which keeps its chunks in order.
// output_wait_ refuses as well, because a chunk is then partly sent and must continue first. A
// caller that gets true has to see that release_send is reached, as send_chunks does on its paths.
bool socket_service::take_send_turn(const socket_async_ptr& Socket) {
    qx::lock_guard arm(Socket->arm_lock_);
    if (Socket->send_busy_ || Socket->output_wait_ || !Socket->registered_) return false;
    Socket->send_busy_ = true;
    return true;
}

// Tries to send on the calling thread and falls back to waking the queue event. Errors do not
// reach the caller; they shut the connection down through handle_failure.
void socket_service::send_now(const socket_async_ptr& Socket) noexcept {
    if (!Socket) return;
    guarded(Socket, [&] {
        if (take_send_turn(Socket))
            send_chunks(Socket);
        else
            Socket->data_->signal();  // the turn's holder or the queue event takes it
    });
}

void socket_service::handle_failure(const socket_async_ptr& Socket, const char* Text, const std::string& Backtrace) noexcept {
    try {
        bool limited = false;
        // The connection is dealt with before any logging, so it is shut down even when the
        // limiter suppresses the message.
        if (Socket && Socket->get_role() != e_listener) {
            // Shut it down; the hang-up removes it. A socket that cannot be shut down goes at once.
            if (!Socket->disconnect()) remove(Socket);
            limited = !Socket->is_authenticated();
        } else if (Socket) {
            limited = true;  // a failed accept: the listener stays in service
        }
        const log_client_ptr log = log_server::get_client();
        // Failures of listeners and of connections not yet authenticated pass the limiter; those
        // of authenticated connections, or with no socket at all, are logged each time. An empty
        // result from allow means this one is dropped, otherwise it holds the count of those
        // dropped before.
        if (limited) {
            const auto dropped = limiter_.allow();
            if (!dropped) return;
            if (*dropped != 0) log->write("socket_service: %lu similar errors not logged", *dropped);
        }
        if (Text == nullptr) {
            syslog::write(JornalError, "Exception:Undefined exception (%s:%d)", QX_FILE, __LINE__);
            log->write("Exception:Undefined exception (%s:%d)", QX_FILE, __LINE__);
            return;
        }
        syslog::write(JornalError, "%s", Text);
        if (Backtrace.empty())
            log->write("%s", Text);
        else
            log->write("Exception:%s\n%s", Text, Backtrace);
    } catch (...) {
    }
}

// Current is set before the handler runs so that the caller's failure handling knows the socket.
// Descriptor and tag must both match, first among the sockets and then among the queue events.
void socket_service::dispatch(int Fd, std::uint32_t Tag, std::uint32_t Events, socket_async_ptr& Current) {
    if (socket_async_ptr s = get_socket(Fd, Tag)) {
        Current = s;
        if (s->get_role() == e_listener) {
            if (Events & EPOLLIN) epoll_accept(s);
            return;
        }
        epoll_socket(s, Events);
        return;
    }
    if (socket_async_ptr s = get_socket_write(Fd, Tag)) {
        Current = s;
        epoll_queue(s);
    }
    // Otherwise the event was taken before its socket was removed: nothing is left to serve.
}

// Input and output of one connection are served under separate turns, so one worker can read while
// another sends. This function claims the turns the event allows, and the order is input first,
// then output.
void socket_service::epoll_socket(const socket_async_ptr& Socket, std::uint32_t Events) {
    bool take_in = false;
    bool take_out = false;
    {
        qx::lock_guard arm(Socket->arm_lock_);
        // If another worker holds the input turn the readiness is not lost: epoll is
        // level-triggered here, so it is reported again once that worker re-arms the descriptor.
        if (!Socket->input_busy_ && (Events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
            Socket->input_busy_ = true;
            take_in = true;
        }
        // Output readiness continues the unfinished chunk: that is the send turn.
        if ((Events & EPOLLOUT) && Socket->output_wait_) {
            // The change from waiting to sending happens under one lock, so no other thread can
            // take the send turn in between.
            Socket->output_wait_ = false;
            Socket->send_busy_ = true;
            take_out = true;
        }
    }
    // Whatever happens below: give the turns back and re-arm once nobody holds the input turn.
    // A send turn that was taken but not served waits for readiness again.
    bool out_served = false;
    // The work is in a destructor so that it also happens on an early return or an exception;
    // without it the one-shot descriptor would stay silent.
    struct finish {
        const socket_service* service;
        const socket_async_ptr& socket;
        bool take_in;
        bool take_out;
        bool& out_served;
        ~finish() {
            qx::lock_guard arm(socket->arm_lock_);
            if (take_in) socket->input_busy_ = false;
            // If epoll_in threw before the output was served, the turn goes back as output_wait_,
            // and the re-arm below asks for EPOLLOUT again.
            if (take_out && !out_served) {
                socket->send_busy_ = false;
                socket->output_wait_ = true;
            }
            // Once remove has cleared registered_ nothing is re-armed, because the descriptor
            // number may by then belong to another connection.
            if (!socket->input_busy_ && socket->registered_)
                service->mode_handle(socket->handle_, socket->tag_, socket->output_wait_);
        }
    } done{this, Socket, take_in, take_out, out_served};

    if (take_in) {
        epoll_in(Socket, Events);
        // Reading may have closed the socket. The send turn is then only handed back, with nothing
        // left to send on.
        if (Socket->fd_ < 0 && take_out) {
            out_served = true;
            release_send(Socket, false);
            return;
        }
    }
    if (take_out) {
        // Set before the call because epoll_out gives the turn back itself, even when it throws.
        // Setting it afterwards would let the destructor above reset a turn that another thread
        // has taken meanwhile.
        out_served = true;
        epoll_out(Socket);
    }
}

void socket_service::epoll_in(const socket_async_ptr& Socket, std::uint32_t Events) {
    if (Events & EPOLLERR) {
        Socket->on_error(close_, Socket->get_error());
        remove(Socket);
        return;
    }
    bool closed = false;
    // One call reads a bounded amount. A result shorter than max_read_turn means the receive
    // buffer was emptied; a full one means more may be waiting.
    bytes data = Socket->do_read(close_, closed);
    // A hang-up ends the connection once what is buffered has been read.
    const bool drained = data.size() < socket_async::max_read_turn;
    if (!data.empty()) {
        Socket->set_keepalive_time();
        // What the handler queues goes out from here, without waking another worker.
        const socket_async_queue_ptr& queue = Socket->data_;
        queue->begin_direct();
        try {
            Socket->on_read(close_, std::move(data));
        } catch (...) {
            // Output queued before the exception is not sent from here, so the queue event is
            // signalled for it.
            if (queue->end_direct()) queue->signal();
            if (closed) remove(Socket);
            throw;
        }
        if (queue->end_direct()) {
            if (take_send_turn(Socket))
                send_chunks(Socket);
            else
                queue->signal();  // the turn's holder or the queue event takes it
        }
    }
    // With a hang-up and a full read the socket stays: the re-arm reports the hang-up again and
    // the next turn reads the rest. It goes on the first short read or when do_read reports the
    // end.
    if (closed || ((Events & EPOLLHUP) && drained)) remove(Socket);
}

void socket_service::epoll_out(const socket_async_ptr& Socket) {
    // First output readiness of a connector means the connect has finished; a failed one comes
    // with EPOLLERR, which epoll_in handles earlier. The role changes before on_connect so that
    // later readiness leads to sending. What on_connect queues is picked up by release_send.
    if (Socket->get_role() == e_connector) {
        Socket->set_role(e_socket);
        try {
            Socket->on_connect(close_);
        } catch (...) {
            release_send(Socket, false);
            throw;
        }
        release_send(Socket, false);
        return;
    }
    send_chunks(Socket);
}

void socket_service::epoll_queue(const socket_async_ptr& Socket) {
    eventfd_t count = 0;
    // Reading resets the counter, so the level-triggered event goes quiet. EAGAIN only means that
    // it was already reset.
    if (::eventfd_read(Socket->data_->get_handle(), &count) != 0 && errno != EAGAIN)
        qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, __LINE__);
    {
        // The queue event stays disarmed until the send turn is free again.
        qx::lock_guard arm(Socket->arm_lock_);
        // Set before the turn is tested: if somebody else is sending, this function returns
        // without re-arming, and the flag tells that thread's release_send to do it.
        Socket->queue_parked_ = true;
        if (Socket->send_busy_ || Socket->output_wait_ || !Socket->registered_) return;
        Socket->send_busy_ = true;
    }
    send_chunks(Socket);
}

// The caller must hold the send turn, and every path gives it back. The budget keeps one
// connection with a long queue from occupying a worker; what remains makes release_send signal the
// queue event, and sending resumes from there.
void socket_service::send_chunks(const socket_async_ptr& Socket) {
    for (int budget = max_send_chunks; budget > 0; --budget) {
        ssize_t n = 0;
        try {
            n = Socket->do_write(close_);
        } catch (...) {
            release_send(Socket, false);
            remove(Socket);
            throw;
        }
        if (n == socket_async::write_done) {
            release_send(Socket, false);
            remove(Socket);
            return;
        }
        // The socket accepts no more for now. The unfinished chunk keeps its place and continues
        // in epoll_socket when EPOLLOUT arrives.
        if (n == socket_async::write_pending) {
            release_send(Socket, true);
            return;
        }
        if (n == socket_async::write_idle) break;
        try {
            Socket->on_write(close_, static_cast<std::size_t>(n));
        } catch (...) {
            release_send(Socket, false);
            throw;
        }
    }
    release_send(Socket, false);
}

// Ends a send turn. Pending means a chunk is unfinished: the socket then waits for EPOLLOUT and a
// parked queue event stays parked, since new work could not be sent before that chunk anyway.
void socket_service::release_send(const socket_async_ptr& Socket, bool Pending) {
    bool registered = false;
    {
        qx::lock_guard arm(Socket->arm_lock_);
        Socket->send_busy_ = false;
        registered = Socket->registered_;
        if (Pending) {
            // The chunk goes on at output readiness; the input turn's holder re-arms if there is one.
            Socket->output_wait_ = true;
            // When a worker holds the input turn, re-arming here would let a second event in while
            // it still reads. Its own re-arm includes EPOLLOUT because output_wait_ is already
            // set.
            if (!Socket->input_busy_ && Socket->registered_) mode_handle(Socket->handle_, Socket->tag_, true);
            return;
        }
        // epoll_queue left this event disarmed while the turn was taken; it is enabled again here.
        if (Socket->queue_parked_ && Socket->registered_) {
            Socket->queue_parked_ = false;
            mode_handle(Socket->data_->get_handle(), Socket->tag_, false);
        }
    }
    // Work queued while the turn was held, whose signal found the turn taken.
    if (registered && Socket->data_->has_work()) Socket->data_->signal();
}

// The limit returns the worker to other sockets under a flood of connections; the listener's event
// comes back while the backlog is not empty.
void socket_service::epoll_accept(const socket_async_ptr& Listener) {
    for (int i = 0; i < max_accepts && accept_one(Listener); ++i) {
    }
}

// Returns false when nothing waits to be accepted and true to go on, also after a connection that
// clone declined. Exceptions pass up to guarded, which logs them and leaves the listener
// registered.
bool socket_service::accept_one(const socket_async_ptr& Listener) {
    try {
        const int fd = Listener->do_accept();
        if (fd < 0) return false;
        socket_async_ptr s = Listener->clone(fd);
        if (!s) {
            ::close(fd);
            return true;
        }
        try {
            // The order matters: the time stamp must be set before the sweep can see the socket,
            // and on_accept must have supplied the connection's parts before add_socket lets the
            // first event in.
            s->set_keepalive_time();
            s->set_keepalive_timeout(timer_keepalive_);
            Listener->on_accept(close_, s);
            add_socket(s);
        } catch (...) {
            // The half-made connection goes; the listener stays in service.
            s->close();
            throw;
        }
        return true;
    } catch (const qxls_exception& e) {
        // A connection needs more descriptors than its socket (its queue's event, its epoll
        // entry): short of any of them, the listener rests instead of draining the backlog
        // connection by connection.
        if (is_descriptor_shortage(e.code())) {
            std::uint32_t tag = 0;
            {
                qx::lock_guard arm(Listener->arm_lock_);
                tag = Listener->tag_;
            }
            pause_listener(Listener, tag);
        }
        throw;
    }
}

void socket_service::pause_listener(const socket_async_ptr& Listener, std::uint32_t Tag) {
    {
        // Several workers can hit the shortage on the same listener; only the first enters it and
        // starts the timer.
        qx::lock_guard lock(lock_paused_);
        for (const entry& e : paused_)
            if (e.socket == Listener) return;
        paused_.push_back(entry{Listener, Tag});
    }
    // An empty mask stops input events while the descriptor stays registered, so pending
    // connections wait in the kernel's backlog.
    epoll_mod(epool_, Listener->handle_, Tag, 0);
    itimerspec spec{};
    // Milliseconds to nanoseconds: 250 would give 250,000,000. The timer accepts tv_nsec only
    // below 1,000,000,000, so the constant has to stay under 1000.
    spec.it_value.tv_nsec = accept_backoff_ms * 1'000'000;
    if (::timerfd_settime(fd_backoff_, 0, &spec, nullptr) != 0 ||
        epoll_mod(epool_, fd_backoff_, 0, EPOLLIN | EPOLLONESHOT) != 0) {
        // Without the timer the listener must not stay disarmed.
        log_server::get_client()->write("socket_service::pause_listener %d", errno);
        resume_listeners();
    }
}

void socket_service::resume_listeners() {
    std::uint64_t expired = 0;
    // The descriptor is non-blocking, so the direct call from pause_listener returns at once even
    // though the timer has not expired.
    [[maybe_unused]] const ssize_t r = ::read(fd_backoff_, &expired, sizeof expired);
    std::vector<entry> resting;
    {
        qx::lock_guard lock(lock_paused_);
        resting.swap(paused_);
    }
    for (const entry& e : resting) {
        // A listener removed while it rested, or whose descriptor number now has another owner, is
        // skipped.
        if (get_socket(e.socket->handle_, e.tag) != e.socket) continue;
        if (epoll_mod(epool_, e.socket->handle_, e.tag, EPOLLIN) != 0)
            log_server::get_client()->write("socket_service::mode_handle %d %d", errno, e.socket->handle_);
    }
}

void socket_service::epoll_timer_keepalive(int Fd) {
    std::uint64_t expired = 0;
    [[maybe_unused]] const ssize_t r = ::read(Fd, &expired, sizeof expired);
    // Re-arms on every way out, including the clock error below and an exception.
    struct rearm {
        const socket_service* service;
        ~rearm() { service->rearm_keepalive(); }
    } again{this};

    const log_client_ptr log = log_server::get_client();
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
        log->write("!%s: keep-alive clock error %d", name_, errno);
        return;
    }
    // Idle sockets are collected under the lock and disconnected after it is released, because
    // remove takes the same lock and erases from the map being walked.
    std::vector<socket_async_ptr> expired_sockets;
    std::size_t alive = 0;
    {
        qx::lock_guard lock(lock_socket_);
        alive = sockets_.size();
        for (const auto& [fd, e] : sockets_) {
            const std::uint8_t announced = e.socket->get_keepalivetimeout();
            // Busy sockets are spared. A timeout of 0 on the socket falls back to the service's
            // own period.
            if (!e.socket->is_busy() &&
                is_idle(e.socket->get_keepalive_time(), announced != 0 ? announced : timer_keepalive_, grace_, now.tv_sec))
                expired_sockets.push_back(e.socket);
        }
    }
    log->write("!%s: alive %d disconnect %d", name_, static_cast<int>(alive), static_cast<int>(expired_sockets.size()));
    for (const socket_async_ptr& s : expired_sockets) {
        // After a successful disconnect the resulting hang-up event removes the socket through
        // epoll_in; only a failed one needs remove here.
        if (s->disconnect()) continue;
        log->write("!%s: disconnect %d fail", name_, s->handle_);
        remove(s);
    }
}

void socket_service::rearm_keepalive() const {
    // Both steps are needed, a new expiry for the timer and re-enabling its one-shot entry in
    // epoll, so each attempt repeats the two.
    for (int attempt = 0; attempt < 3; ++attempt) {
        itimerspec spec{};
        spec.it_value.tv_sec = timer_keepalive_;
        if (::timerfd_settime(fd_keepalive_, 0, &spec, nullptr) == 0 &&
            epoll_mod(epool_, fd_keepalive_, 0, EPOLLIN | EPOLLHUP | EPOLLONESHOT) == 0)
            return;
        log_server::get_client()->write("!%s: keep-alive timer error %d", name_, errno);
    }
}

void socket_service::mode_handle(int Fd, std::uint32_t Tag, bool Out) const {
    if (epoll_mod(epool_, Fd, Tag, connection_events | (Out ? std::uint32_t{EPOLLOUT} : 0u)) != 0)
        log_server::get_client()->write("socket_service::mode_handle %d %d", errno, Fd);
}

// Example: descriptor 9 is closed under tag 4 and reused under tag 5; a late event with tag 4
// finds the number but not the tag and gets null. The returned pointer keeps the socket alive
// after the lock is released.
socket_async_ptr socket_service::get_socket(int Fd, std::uint32_t Tag) const {
    qx::lock_guard lock(lock_socket_);
    auto it = sockets_.find(Fd);
    return it != sockets_.end() && it->second.tag == Tag ? it->second.socket : nullptr;
}

socket_async_ptr socket_service::get_socket_write(int Fd, std::uint32_t Tag) const {
    qx::lock_guard lock(lock_write_);
    auto it = sockets_write_.find(Fd);
    return it != sockets_write_.end() && it->second.tag == Tag ? it->second.socket : nullptr;
}

// Several workers may call this for one socket. Whoever erases the registry entry has claimed it
// and alone goes on to on_close; the others return.
void socket_service::remove(const socket_async_ptr& Socket) noexcept {
    if (!Socket) return;
    const int fd = Socket->handle_;
    const int queue = Socket->data_->get_handle();
    const bool listener = Socket->get_role() == e_listener;
    bool claimed = false;
    {
        // Only the entries of this very socket: a reused number belongs to another connection.
        dual_lock both(lock_socket_, lock_write_);
        auto it = sockets_.find(fd);
        if (it != sockets_.end() && it->second.socket == Socket) {
            sockets_.erase(it);
            claimed = true;
        }
        auto w = sockets_write_.find(queue);
        if (w != sockets_write_.end() && w->second.socket == Socket) sockets_write_.erase(w);
    }
    if (!claimed) return;
    {
        // Cleared under arm_lock_ before epoll forgets the descriptors, so that a handler still
        // finishing does not re-arm them.
        qx::lock_guard arm(Socket->arm_lock_);
        Socket->registered_ = false;
    }
    try {
        // Must come before on_close, which closes the descriptor and frees its number for reuse.
        if (::epoll_ctl(epool_, EPOLL_CTL_DEL, fd, nullptr) != 0)
            log_server::get_client()->write("socket:%d error %d (%s:%d)", fd, errno, QX_FILE, __LINE__);
        if (!listener && ::epoll_ctl(epool_, EPOLL_CTL_DEL, queue, nullptr) != 0)
            log_server::get_client()->write("socket:%d error %d (%s:%d)", fd, errno, QX_FILE, __LINE__);
    } catch (...) {
    }
    try {
        Socket->on_close(close_);
    } catch (const std::exception& e) {
        // Passed without a socket, since naming it would have handle_failure try to disconnect or
        // remove it again.
        handle_failure(nullptr, e.what(), std::string());
    } catch (...) {
        handle_failure(nullptr, nullptr, std::string());
    }
    // on_close is to close it; make sure of it.
    Socket->close();
}

// Takes an arbitrary entry out of both maps and epoll, and returns null once the registry is
// empty. Calling on_close and close is left to the caller.
socket_async_ptr socket_service::get_remove_socket() {
    entry taken;
    {
        dual_lock both(lock_socket_, lock_write_);
        if (sockets_.empty()) return nullptr;
        auto it = sockets_.begin();
        taken = std::move(it->second);
        sockets_.erase(it);
        auto w = sockets_write_.find(taken.socket->data_->get_handle());
        if (w != sockets_write_.end() && w->second.socket == taken.socket) sockets_write_.erase(w);
    }
    {
        qx::lock_guard arm(taken.socket->arm_lock_);
        taken.socket->registered_ = false;
    }
    const log_client_ptr log = log_server::get_client();
    if (::epoll_ctl(epool_, EPOLL_CTL_DEL, taken.socket->handle_, nullptr) != 0)
        log->write("socket:%d error %d (%s:%d)", taken.socket->handle_, errno, QX_FILE, __LINE__);
    if (taken.socket->get_role() != e_listener &&
        ::epoll_ctl(epool_, EPOLL_CTL_DEL, taken.socket->data_->get_handle(), nullptr) != 0)
        log->write("socket:%d error %d (%s:%d)", taken.socket->data_->get_handle(), errno, QX_FILE, __LINE__);
    return taken.socket;
}

void socket_service::destroy() {
    // Serialises concurrent calls; a later one finds the descriptors at -1 and skips their
    // cleanup.
    qx::lock_guard once(lock_destroy_);
    close_->signal();
    // No worker may still hold a socket while the registry is closed.
    for (std::thread& t : thread_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    thread_.clear();
    {
        qx::lock_guard lock(lock_paused_);
        // These entries hold references that would keep resting listeners alive.
        paused_.clear();
    }
    if (epool_ >= 0) {
        for (bool more = true; more;) {
            // Each socket gets its own guard, so an exception from one on_close does not stop the
            // rest: more is already true by then and the loop goes on.
            guarded(nullptr, [&] {
                socket_async_ptr s = get_remove_socket();
                more = s != nullptr;
                if (!more) return;
                // on_close closes it (and says so in the log); close makes sure of it.
                s->on_close(close_);
                s->close();
            });
        }
    }
    if (fd_keepalive_ >= 0) {
        ::epoll_ctl(epool_, EPOLL_CTL_DEL, fd_keepalive_, nullptr);
        ::close(fd_keepalive_);
        fd_keepalive_ = -1;
    }
    if (fd_backoff_ >= 0) {
        ::epoll_ctl(epool_, EPOLL_CTL_DEL, fd_backoff_, nullptr);
        ::close(fd_backoff_);
        fd_backoff_ = -1;
    }
    // Closed last, because the removals above still need the epoll descriptor.
    if (epool_ >= 0) {
        ::epoll_ctl(epool_, EPOLL_CTL_DEL, close_->get_handle(), nullptr);
        ::close(epool_);
        epool_ = -1;
    }
}

}  // namespace qx
