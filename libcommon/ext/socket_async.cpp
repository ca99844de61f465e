// The asynchronous socket: creation, listening, accepting, chunked receiving and queued sending.
#include "libcommon/ext/socket_async.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/socket_base.h"

namespace qx {

namespace {

// A pure test of a manual event: no waiting.
bool signalled_now(const event_ptr& e) {
    // A null event counts as not signalled, so a caller may pass no cancel event at all.
    if (!e) return false;
    pollfd p{e->get_handle(), POLLIN, 0};
    // The zero timeout makes poll return at once, and poll does not consume the event, so the
    // other workers watching it still see it. A failed poll gives -1 and reads as not signalled.
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

int family_of(domain d) { return d == e_ipv6 ? AF_INET6 : AF_INET; }
int type_of(socket_protocol p) { return p == e_udp || p == e_icmp ? SOCK_DGRAM : SOCK_STREAM; }

}  // namespace

socket_async_queue::socket_async_queue() : data_event_(std::make_shared<event>(false)) {}

// Whether to signal is decided in the same critical section as the push. If a direct sender is
// active, its end_direct takes the lock later and finds the chunk; if none is, the event is
// signalled. Either way the chunk is noticed. The signal comes after unlocking, so a woken worker
// does not run straight into the lock.
void socket_async_queue::add_chunk(bytes chunk) {
    bool direct = false;
    {
        qx::lock_guard lock(lock_out_);
        data_out_.push_back(std::move(chunk));
        direct = direct_ > 0;
    }
    if (!direct) data_event_->signal();
}

bytes socket_async_queue::get_chunk() {
    qx::lock_guard lock(lock_out_);
    if (data_out_.empty()) return {};
    bytes out = std::move(data_out_.front());
    data_out_.pop_front();
    return out;
}

// Drops the chunks only: counts already added to the event and the completion mark stay, so a
// later wake-up may find an empty queue.
void socket_async_queue::clean() {
    qx::lock_guard lock(lock_out_);
    data_out_.clear();
}

void socket_async_queue::add_complete() {
    bool direct = false;
    {
        qx::lock_guard lock(lock_out_);
        is_complete_ = true;
        direct = direct_ > 0;
    }
    if (!direct) data_event_->signal();
}

void socket_async_queue::begin_direct() {
    qx::lock_guard lock(lock_out_);
    ++direct_;
}

// With overlapping pairs the answer covers the whole queue, not just this caller's chunks.
// Example: A and B both begin, A queues one chunk, B ends first and gets true; if B sends the
// chunk, A may then get false.
bool socket_async_queue::end_direct() {
    qx::lock_guard lock(lock_out_);
    --direct_;
    return !data_out_.empty() || is_complete_;
}

bool socket_async_queue::has_work() {
    qx::lock_guard lock(lock_out_);
    return !data_out_.empty() || is_complete_;
}

socket_async::socket_async(domain Domain, socket_protocol Protocol)
    : data_(std::make_shared<socket_async_queue>()) {
    handle_ = create(Domain, Protocol);
    fd_ = handle_;
}

socket_async::socket_async(int Fd, domain Domain, socket_protocol Protocol)
    : domain_(family_of(Domain)), type_(type_of(Protocol)) {
    // A throwing constructor never runs the destructor, so the adopted descriptor has to be closed
    // here or it would leak.
    try {
        data_ = std::make_shared<socket_async_queue>();
    } catch (...) {
        if (Fd >= 0) ::close(Fd);
        throw;
    }
    handle_ = Fd;
    fd_ = Fd;
}

// The shutdown in destroy comes first; only then is the number given back to the kernel through
// handle_, since fd_ is already -1 by now.
socket_async::~socket_async() {
    destroy();
    if (handle_ >= 0) ::close(handle_);
}

int socket_async::create(domain Domain, socket_protocol Protocol) {
    domain_ = family_of(Domain);
    const char* name = nullptr;
    switch (Protocol) {
        case e_tcp: name = "tcp"; break;
        case e_udp: name = "udp"; break;
        case e_icmp: name = "icmp"; break;
        default: qxls_exception::throw_exception(EINVAL, true, QX_FILE, __LINE__);
    }
    type_ = type_of(Protocol);
    // Reentrant: sockets may be created on several threads at once.
    protoent entry{};
    protoent* proto = nullptr;
    char buffer[1024];
    // An unknown protocol name is reported as return value 0 with a null result, so both have to
    // be tested.
    if (::getprotobyname_r(name, &entry, buffer, sizeof buffer, &proto) != 0 || proto == nullptr)
        qxls_exception::throw_exception(ENOPROTOOPT, true, QX_FILE, __LINE__);
    const int level = proto->p_proto;
    // Close-on-exec is set in the same call, leaving no moment in which a fork and exec on another
    // thread could inherit the descriptor.
    const int fd = ::socket(domain_, type_ | SOCK_CLOEXEC, 0);
    if (fd < 0) qxls_exception::throw_exception(errno, true, QX_FILE, __LINE__);
    if (Protocol == e_tcp) {
        const int one = 1;
        // TCP_NODELAY lets small chunks leave without waiting for earlier ones to be acknowledged;
        // SO_REUSEADDR lets a listener bind its port again while old connections linger in
        // TIME_WAIT.
        if (::setsockopt(fd, level, TCP_NODELAY, &one, sizeof one) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            qxls_exception::throw_exception(error, true, QX_FILE, __LINE__);
        }
    }
    return fd;
}

void socket_async::listener(const std::string& Host, int Port, int Backlog) {
    role_ = e_listener;
    const socket_address address = socket_utils::resolve(Host, Port, domain_, type_);
    if (::bind(fd_, address.get(), address.length) != 0)
        qxls_exception::throw_exception(errno, true, "%s (%s:%d)", QX_FILE, __LINE__, Host, Port);
    if (::listen(fd_, Backlog) != 0) qxls_exception::throw_exception(errno, true, QX_FILE, __LINE__);
    // Several workers wake for one pending connection; those that find none must not wait in accept.
    set_async();
}

void socket_async::connector(const std::string& Host, int Port) {
    role_ = e_connector;
    const socket_address address = socket_utils::resolve(Host, Port, domain_, type_);
    // Must precede connect, which would otherwise block the caller until the handshake ends.
    // EINPROGRESS is then the normal answer, and get_error can tell the outcome later.
    set_async();
    if (::connect(fd_, address.get(), address.length) != 0 && errno != EINPROGRESS)
        qxls_exception::throw_exception(errno, true, "%s (%s:%d)", QX_FILE, __LINE__, Host, Port);
}

void socket_async::close() {
    // The atomic exchange lets exactly one of several concurrent callers obtain the descriptor, so
    // the shutdown happens once and repeated calls do nothing.
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

int socket_async::destroy() {
    close();
    data_->clean();
    return 0;
}

void socket_async::set_keepalive_time() {
    timespec now{};
    // This clock ignores changes to the wall time and keeps counting while the machine is
    // suspended, so idle times stay comparable.
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
    keepalive_ = now.tv_sec;
}

void socket_async::set_soft_buffer(int Size) {
    if (Size < 1)
        qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, true, QX_FILE, __LINE__);
    buffer_size_ = Size;
}

void socket_async::set_linger(int Milliseconds) {
    linger l{};
    // The kernel takes whole seconds here, so the remainder is cut off: 2500 becomes 2 seconds,
    // 999 switches linger off.
    l.l_onoff = Milliseconds >= 1000 ? 1 : 0;
    l.l_linger = Milliseconds >= 1000 ? Milliseconds / 1000 : 0;
    if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0)
        qxls_exception::throw_exception(errno, true, QX_FILE, __LINE__);
}

void socket_async::set_tcp_keepalive(bool On) {
    const int value = On ? 1 : 0;
    if (::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value) != 0)
        qxls_exception::throw_exception(errno, true, QX_FILE, __LINE__);
}

void socket_async::set_async() {
    const int fd = fd_;
    // The current flags are read first so that adding O_NONBLOCK keeps the others.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        qxls_exception::throw_exception(errno, true, QX_FILE, __LINE__);
}

std::string socket_async::get_ipaddress_dest() const {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Uses handle_, which stays valid until destruction, whereas fd_ turns -1 on close.
    if (::getpeername(handle_, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return std::string();
    return socket_utils::format_address(reinterpret_cast<const sockaddr*>(&peer), length);
}

int socket_async::get_error() const {
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so a second call returns 0 unless a new error has occurred.
    if (::getsockopt(handle_, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        qxls_exception::throw_exception(errno, true, QX_FILE, __LINE__);
    return error;
}

bool socket_async::shutdown(hot_shutdown How) const {
    const int fd = fd_;
    if (fd < 0) return false;
    const int how = How == e_send ? SHUT_WR : How == e_receive ? SHUT_RD : SHUT_RDWR;
    if (::shutdown(fd, how) != 0) return false;
    // Only a send-side shutdown waits, and it blocks the calling thread: 100 rounds of 10 ms.
    // disconnect uses e_both and returns at once.
    if (How == e_send) {
        // Bounded drain: about one second for the kernel to send what is queued.
        for (int round = 0; round < 100; ++round) {
            int queued = 0;
            if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) break;
            timespec pause{0, 10'000'000};
            // nanosleep writes the time left back into pause, so a signal resumes the rest instead
            // of starting the 10 ms again.
            while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
            }
        }
    }
    return true;
}

int socket_async::do_accept() {
    for (;;) {
        // On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so it is
        // requested here.
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        switch (errno) {
            case EINTR: continue;
            // Another worker took it, or it went away before it was taken.
            case EAGAIN:
            // Linux also hands pending network errors of the new connection to accept. These
            // concern that one connection, so the listener carries on; other errors, such as
            // running out of descriptors, are thrown.
            case ECONNABORTED:
            case EPROTO:
            case ENETDOWN:
            case ENOPROTOOPT:
            case EHOSTDOWN:
            case ENONET:
            case EHOSTUNREACH:
            case EOPNOTSUPP:
            case ENETUNREACH:
            case EPERM: return -1;
            default: qxls_exception::throw_exception(errno, true, QX_FILE, __LINE__);
        }
    }
}

// Example with the default 4096 and 10000 bytes waiting: receives of 4096, 4096 and 1808 bytes
// into buffers of 4096, 8192 and 16384; the third is short, ends the loop, and the result is cut
// to 10000.
bytes socket_async::do_read(const event_ptr& Cancel, bool& Closed) {
    Closed = false;
    const int fd = fd_;
    if (fd < 0 || signalled_now(Cancel)) {
        Closed = true;
        return {};
    }
    // Capped before the allocation: a moved-in vector keeps its capacity for the connection's life.
    bytes out(std::min(static_cast<std::size_t>(buffer_size_.load()), max_read_turn));
    std::size_t offset = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, out.data() + offset, out.size() - offset, MSG_NOSIGNAL);
        if (n > 0) {
            // Compared before offset moves, while the difference is still the room offered to
            // recv.
            const bool short_read = static_cast<std::size_t>(n) < out.size() - offset;
            offset += static_cast<std::size_t>(n);
            // A short read took everything there was; more data re-arms the readiness.
            if (short_read) break;
            // This check also guarantees that the growth below leaves free room. A recv with zero
            // room would return 0 and be mistaken for the peer closing.
            if (offset >= max_read_turn) break;
            // Doubling keeps a large read at O(n) copies and O(log n) receives; reserved first, so
            // the last step does not grow the capacity past the cap.
            const std::size_t next = std::min(out.size() * 2, max_read_turn);
            out.reserve(next);
            out.resize(next);
            continue;
        }
        if (n == 0) {
            // Bytes received earlier in this turn are still returned, so Closed can be set
            // together with a non-empty result.
            Closed = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        qxls_exception::throw_exception(errno, true, QX_FILE, __LINE__);
    }
    out.resize(offset);
    return out;
}

// An unfinished chunk stays in current_buffer_ between calls and goes before anything queued.
// Example: of 10000 bytes the kernel takes 6000, giving write_pending; the next call sends the
// other 4000 and returns 10000, the size of the whole chunk.
ssize_t socket_async::do_write(const event_ptr&) {
    const int fd = fd_;
    if (fd < 0) return write_done;
    if (current_buffer_.empty()) {
        current_buffer_ = data_->get_chunk();
        current_offset_ = 0;
        if (current_buffer_.empty()) {
            if (!data_->is_complete()) return write_idle;
            // This shuts both directions down but leaves fd_ set; close and the destructor do the
            // rest.
            disconnect();
            return write_done;
        }
    }
    for (;;) {
        const ssize_t n = ::send(fd, current_buffer_.data() + current_offset_, current_buffer_.size() - current_offset_,
                                 MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The offset is untouched, so the next call resumes at the first unsent byte.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return write_pending;
            qxls_exception::throw_exception(errno, true, QX_FILE, __LINE__);
        }
        // Any progress is activity: a slow reader of a large mail is not idle.
        if (n > 0) set_keepalive_time();
        current_offset_ += static_cast<std::size_t>(n);
        if (current_offset_ < current_buffer_.size()) return write_pending;
        const auto sent = static_cast<ssize_t>(current_buffer_.size());
        current_buffer_.clear();
        current_offset_ = 0;
        return sent;
    }
}

}  // namespace qx
