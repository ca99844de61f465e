// Blocking socket calls over non-blocking descriptors: every wait is a poll with a time-out.
#include "libcommon/ext/socket_blocking.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "libcommon/core/qxls_exception.h"

namespace qx {

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t cipher_block = 16;
// Rounds of 10 ms that a send-side shutdown waits for the output queue to drain.
constexpr int drain_rounds = 100;

[[noreturn]] void internal_error(int line) {
    qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, line);
}

[[noreturn]] void system_error(int error, int line) {
    qxls_exception::throw_exception(error, true, QX_FILE, line);
}

[[noreturn]] void plugin_error(int code, int line) {
    qxls_exception::throw_exception(e_internal, exception_codes::cryptoplugin_error, true, QX_FILE, line, code);
}

void check_timeout(milliseconds Timeout) {
    if (Timeout > max_timeout || Timeout.count() < 0) internal_error(__LINE__);
}

int poll_timeout(milliseconds Timeout) {
    return Timeout.count() == 0 ? -1 : static_cast<int>(Timeout.count());
}

// Whether the event is set, without waiting and without taking its signal.
bool is_set(event& Cancel) {
    pollfd p{Cancel.get_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Time left of a whole-call limit started at Start; 0 means no limit, so a spent limit raises.
milliseconds left_of(clock::time_point Start, milliseconds Limit) {
    if (Limit.count() == 0) return milliseconds(0);
    const auto spent = std::chrono::duration_cast<milliseconds>(clock::now() - Start);
    if (spent >= Limit) internal_error(__LINE__);
    return Limit - spent;
}

// The single wait bounded by what is left of the whole call.
milliseconds next_wait(milliseconds Single, milliseconds Left) {
    if (Left.count() == 0) return Single;
    // What is left of a long call may exceed one single wait; the loop waits again.
    if (Single.count() == 0 || Left < Single) return Left < max_timeout ? Left : max_timeout;
    return Single;
}

}  // namespace

socket_base::~socket_base() {
    close();
}

void socket_base::create(domain Domain, socket_protocol Protocol) {
    domain_ = Domain == domain::e_ipv6 ? AF_INET6 : AF_INET;
    const char* name = nullptr;
    switch (Protocol) {
        case socket_protocol::e_tcp:
            type_ = SOCK_STREAM;
            name = "tcp";
            break;
        case socket_protocol::e_udp:
            type_ = SOCK_DGRAM;
            name = "udp";
            break;
        case socket_protocol::e_icmp:
            type_ = SOCK_DGRAM;
            name = "icmp";
            break;
        default:
            system_error(EPROTONOSUPPORT, __LINE__);
    }
    // The reentrant form: clients open sockets on many threads at once, and getprotobyname's
    // shared result and endprotoent race between them.
    protoent entry{};
    protoent* found = nullptr;
    char buffer[1024];
    if (::getprotobyname_r(name, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        system_error(ENOPROTOOPT, __LINE__);
    protoId_ = found->p_proto;
    proto_ = Protocol;
    handle_ = ::socket(domain_, type_ | SOCK_CLOEXEC, 0);
    if (handle_ < 0) system_error(errno, __LINE__);
    if (Protocol == socket_protocol::e_tcp) {
        const int one = 1;
        if (::setsockopt(handle_, protoId_, TCP_NODELAY, &one, sizeof one) != 0) system_error(errno, __LINE__);
        if (::setsockopt(handle_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) system_error(errno, __LINE__);
    }
    const int flags = ::fcntl(handle_, F_GETFL);
    if (flags < 0 || ::fcntl(handle_, F_SETFL, flags | O_NONBLOCK) != 0) system_error(errno, __LINE__);
}

void socket_base::bind(const std::string& Host, unsigned short Port) {
    if (proto_ == socket_protocol::e_icmp) return;
    if (handle_ == -1) internal_error(__LINE__);
    const socket_address a = socket_utils::resolve(Host, Port, domain_, type_);
    if (::bind(handle_, a.get(), a.length) != 0)
        qxls_exception::throw_exception(errno, true, "%s (%s:%d)", QX_FILE, __LINE__, Host, static_cast<int>(Port));
}

void socket_base::listen(int Backlog) {
    if (handle_ == -1) internal_error(__LINE__);
    if (::listen(handle_, Backlog) != 0) system_error(errno, __LINE__);
}

socket_base_ptr socket_base::accept(event& Cancel, milliseconds Timeout) {
    if (handle_ == -1) internal_error(__LINE__);
    check_timeout(Timeout);
    pollfd p[2] = {{handle_, static_cast<short>(POLLIN | POLLERR | POLLHUP | POLLNVAL | POLLRDHUP), 0},
                   {Cancel.get_handle(), POLLIN, 0}};
    int n;
    for (;;) {
        n = ::poll(p, 2, poll_timeout(Timeout));
        if (n >= 0) break;
        if (errno != EINTR && errno != EAGAIN) system_error(get_error(), __LINE__);
    }
    if (n == 0 || (p[1].revents & POLLIN) != 0) return nullptr;
    if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
        qxls_exception::throw_exception(e_system, exception_codes::undefined, true, QX_FILE, __LINE__);
    if ((p[0].revents & POLLIN) == 0) return nullptr;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(handle_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        // Another thread took the connection, or it went away before it was taken.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) return nullptr;
        system_error(errno, __LINE__);
    }
    auto accepted = std::make_shared<socket_base>();
    accepted->handle_ = fd;
    accepted->protoId_ = protoId_;
    accepted->domain_ = domain_;
    accepted->type_ = type_;
    accepted->proto_ = proto_;
    return accepted;
}

void socket_base::connect(const std::string& Host, unsigned short Port, event& Cancel, milliseconds Timeout) {
    if (handle_ == -1) internal_error(__LINE__);
    check_timeout(Timeout);
    const socket_address a = socket_utils::resolve(Host, Port, domain_, type_);
    if (::connect(handle_, a.get(), a.length) == 0) return;
    if (errno != EINPROGRESS)
        qxls_exception::throw_exception(errno, true, "%s (%s:%d)", QX_FILE, __LINE__, Host, static_cast<int>(Port));
    const auto start = clock::now();
    for (;;) {
        pollfd p[2] = {{handle_, static_cast<short>(POLLOUT | POLLERR | POLLHUP), 0}, {Cancel.get_handle(), POLLIN, 0}};
        int wait = -1;
        if (Timeout.count() != 0) {
            const auto spent = std::chrono::duration_cast<milliseconds>(clock::now() - start);
            wait = spent >= Timeout ? 0 : static_cast<int>((Timeout - spent).count());
        }
        const int n = ::poll(p, 2, wait);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            system_error(errno, __LINE__);
        }
        if (n == 0)
            qxls_exception::throw_exception(ETIMEDOUT, true, "%s (%s:%d)", QX_FILE, __LINE__, Host, static_cast<int>(Port));
        if (p[0].revents != 0) {
            // Writable is not connected: the pending error tells whether the connection stands.
            const int error = get_error();
            if (error != 0 || (p[0].revents & POLLOUT) == 0)
                qxls_exception::throw_exception(error != 0 ? error : ECONNREFUSED, true, "%s (%s:%d)", QX_FILE, __LINE__,
                                                Host, static_cast<int>(Port));
            return;
        }
        qxls_exception::throw_exception(ECANCELED, true, "%s (%s:%d)", QX_FILE, __LINE__, Host, static_cast<int>(Port));
    }
}

void socket_base::close() {
    if (handle_ != -1) {
        ::close(handle_);
        handle_ = -1;
    }
}

void socket_base::set_linger(int Milliseconds) {
    if (handle_ == -1) internal_error(__LINE__);
    // Linger on with 0 s would reset the connection and drop what is still queued.
    linger l{};
    l.l_onoff = Milliseconds >= 1000 ? 1 : 0;
    l.l_linger = Milliseconds / 1000;
    if (::setsockopt(handle_, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) system_error(errno, __LINE__);
}

void socket_base::shutdown(hot_shutdown How) {
    if (handle_ == -1) internal_error(__LINE__);
    int how = SHUT_RDWR;
    if (How == hot_shutdown::e_send) how = SHUT_WR;
    if (How == hot_shutdown::e_receive) how = SHUT_RD;
    if (::shutdown(handle_, how) != 0) system_error(errno, __LINE__);
    if (How != hot_shutdown::e_send) return;
    for (int round = 0; round < drain_rounds; ++round) {
        int queued = 0;
        if (::ioctl(handle_, TIOCOUTQ, &queued) != 0 || queued == 0) return;
        timespec pause{0, 10 * 1000 * 1000};
        while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
}

can_status socket_base::wait(short Events, short Close, milliseconds Timeout) {
    if (handle_ == -1) internal_error(__LINE__);
    check_timeout(Timeout);
    pollfd p{handle_, static_cast<short>(Events | Close), 0};
    int n;
    for (;;) {
        n = ::poll(&p, 1, poll_timeout(Timeout));
        if (n >= 0) break;
        if (errno != EINTR && errno != EAGAIN) system_error(errno, __LINE__);
    }
    if (n == 0) return can_status::e_timeout;
    if (p.revents & Close) return can_status::e_close;
    if (p.revents & Events) return can_status::e_ready;
    system_error(get_error(), __LINE__);
}

can_status socket_base::can_read(milliseconds Timeout) {
    return wait(POLLIN, POLLERR | POLLHUP, Timeout);
}

can_status socket_base::can_write(milliseconds Timeout) {
    return wait(POLLOUT, POLLERR | POLLHUP, Timeout);
}

can_status socket_base::wait_close(milliseconds Timeout) {
    return wait(0, POLLRDHUP | POLLHUP | POLLERR, Timeout);
}

can_status socket_base::wait_for(short Events, event* Cancel, milliseconds Timeout) {
    if (handle_ == -1) internal_error(__LINE__);
    check_timeout(Timeout);
    pollfd p[2] = {{handle_, static_cast<short>(Events | POLLERR | POLLHUP), 0}, {Cancel ? Cancel->get_handle() : -1, POLLIN, 0}};
    int n;
    for (;;) {
        n = ::poll(p, Cancel ? 2 : 1, poll_timeout(Timeout));
        if (n >= 0) break;
        if (errno != EINTR && errno != EAGAIN) system_error(errno, __LINE__);
    }
    if (n == 0) return can_status::e_timeout;
    // Readable data still comes before a hang-up: the bytes sent before a close are read first.
    if (p[0].revents & Events) return can_status::e_ready;
    if (p[0].revents & (POLLERR | POLLHUP)) return can_status::e_close;
    return can_status::e_timeout;  // the cancel event: the caller tests it
}

std::string socket_base::get_ipaddress_dest() const {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (handle_ == -1 || ::getpeername(handle_, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        system_error(handle_ == -1 ? EBADF : errno, __LINE__);
    char text[INET6_ADDRSTRLEN] = {};
    const void* where = peer.ss_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr);
    if (::inet_ntop(peer.ss_family, where, text, sizeof text) == nullptr) system_error(errno, __LINE__);
    return text;
}

int socket_base::get_error() const {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(handle_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

socket_reader::socket_reader(socket_base_ptr Socket, std::size_t BufferSize, milliseconds WholeCall, milliseconds SingleWait)
    : socket_(std::move(Socket)), rtimeout_(SingleWait), ctimeout_(WholeCall), bufferSize_(BufferSize == 0 ? 1024 : BufferSize) {
    check_timeout(rtimeout_);
}

template <typename Grow>
std::size_t socket_reader::receive(event& Cancel, bytes& Buffer, Grow&& grow, bool& Cancelled) {
    const auto start = clock::now();
    std::size_t offset = 0;
    Cancelled = false;
    while (grow(offset)) {
        if (is_set(Cancel)) {
            Cancelled = true;
            return 0;
        }
        const milliseconds left = left_of(start, ctimeout_);
        if (socket_->wait_for(POLLIN, &Cancel, next_wait(rtimeout_, left)) == can_status::e_timeout) continue;
        const ssize_t n = ::recv(socket_->get_handle(), Buffer.data() + offset, Buffer.size() - offset, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            // A reset peer is a close: what came before it is the result.
            if (errno == ECONNRESET) return offset;
            system_error(errno, __LINE__);
        }
        if (n == 0) return offset;
        offset += static_cast<std::size_t>(n);
    }
    return offset;
}

bytes socket_reader::read(event& Cancel, std::size_t Size) {
    bytes buffer(Size, 0);
    if (Size == 0) return buffer;
    bool cancelled = false;
    const std::size_t got = receive(Cancel, buffer, [&](std::size_t offset) { return offset < Size; }, cancelled);
    if (cancelled) return bytes();
    buffer.resize(got);
    return buffer;
}

bytes socket_reader::read_all(event& Cancel) {
    bytes buffer(bufferSize_, 0);
    bool cancelled = false;
    const std::size_t got = receive(
        Cancel, buffer,
        [&](std::size_t offset) {
            if (offset == buffer.size()) buffer.resize(buffer.size() + bufferSize_);
            return true;
        },
        cancelled);
    if (cancelled) return bytes();
    buffer.resize(got);
    return buffer;
}

namespace {

// A keyed cipher instance under the plug-in lock; released when the scope ends.
template <typename Body>
void with_cipher(const auth_symmkey& Key, const auth_pass& Password, Body&& body) {
    auto lock = crypto::lock_operations();
    basecrypt_ptr context = crypto::build_context();
    cryptlib_ptr lib = crypto::get_lib();
    try {
        Symmetric symm(lib->libHandle, context->get_cryptoContext(), SymmAlgDef::Gost_34_12, SymmAlgMode::cbc, true);
        symm.loadFunctions();
        symm.init();
        std::int32_t error = 0;
        if (Key.size() > std::numeric_limits<std::uint32_t>::max()) plugin_error(EINVAL, __LINE__);
        symm.sym_importKeyByPass(symm.symmInst, Password->c_str(), Key.data(), static_cast<std::uint32_t>(Key.size()), &error);
        if (error != 0) plugin_error(error, __LINE__);
        body(symm);
    } catch (int code) {
        plugin_error(code, __LINE__);
    }
}

void cipher_in_place(Symmetric& Symm, bytes& Data, const auth_iv& Iv, bool Encrypt) {
    if (Data.size() > std::numeric_limits<std::uint32_t>::max()) plugin_error(EINVAL, __LINE__);
    const auto n = static_cast<std::uint32_t>(Data.size());
    std::int32_t error = 0;
    if (Encrypt)
        Symm.sym_encrypt(Symm.symmInst, Data.data(), n, Data.data(), n, Iv.data(), static_cast<std::uint32_t>(Iv.size()), &error);
    else
        Symm.sym_decrypt(Symm.symmInst, Data.data(), n, Data.data(), n, Iv.data(), static_cast<std::uint32_t>(Iv.size()), &error);
    if (error != 0) plugin_error(error, __LINE__);
}

}  // namespace

bytes socket_reader::read_all(event& Cancel, const auth_symmkey& Key, const auth_pass& Password, const auth_iv& Iv) {
    bytes data = read_all(Cancel);
    with_cipher(Key, Password, [&](Symmetric& symm) {
        if (!data.empty()) cipher_in_place(symm, data, Iv, false);
    });
    return data;
}

socket_writer::socket_writer(socket_base_ptr Socket, milliseconds WholeCall, milliseconds SingleWait)
    : socket_(std::move(Socket)), timeout_(SingleWait), ctimeout_(WholeCall) {
    check_timeout(timeout_);
}

std::size_t socket_writer::write(const bytes& Data) {
    for (;;) {
        const ssize_t n = ::send(socket_->get_handle(), Data.data(), Data.size(), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) system_error(errno, __LINE__);
        if (socket_->can_write(timeout_) == can_status::e_close) {
            const int error = socket_->get_error();
            system_error(error != 0 ? error : EPIPE, __LINE__);
        }
    }
}

void socket_writer::write_all(event& Cancel, const bytes& Data) {
    const auto start = clock::now();
    std::size_t offset = 0;
    while (offset < Data.size()) {
        if (is_set(Cancel)) system_error(ECANCELED, __LINE__);
        const milliseconds left = left_of(start, ctimeout_);
        const can_status status = socket_->wait_for(POLLOUT, &Cancel, next_wait(timeout_, left));
        if (status == can_status::e_timeout) continue;
        if (status == can_status::e_close) {
            const int error = socket_->get_error();
            system_error(error != 0 ? error : EPIPE, __LINE__);
        }
        const ssize_t n = ::send(socket_->get_handle(), Data.data() + offset, Data.size() - offset, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            system_error(errno, __LINE__);
        }
        offset += static_cast<std::size_t>(n);
    }
}

void socket_writer::write_all(event& Cancel, const bytes& Data, const auth_symmkey& Key, const auth_pass& Password,
                              const auth_iv& Iv) {
    bytes sealed(Data);
    std::size_t padded = (sealed.size() + cipher_block - 1) / cipher_block * cipher_block;
    if (padded == 0) padded = cipher_block;
    sealed.resize(padded, 0);
    with_cipher(Key, Password, [&](Symmetric& symm) { cipher_in_place(symm, sealed, Iv, true); });
    write_all(Cancel, sealed);
}

}  // namespace qx
