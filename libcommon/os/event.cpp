// eventfd-based event with poll and epoll waits.
#include "libcommon/os/event.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "libcommon/core/qxls_exception.h"

namespace qx {

namespace {

// Closes a temporary epoll descriptor on every path.
struct epoll_holder {
    int fd;
    ~epoll_holder() {
        if (fd >= 0) ::close(fd);
    }
};

void check_limit(const std::chrono::milliseconds& Timeout) {
    if (Timeout.count() > event::max_wait_ms)
        qxls_exception::throw_exception(e_internal, exception_codes::undefined, false, QX_FILE, __LINE__);
}

// Shared part of both multi_wait forms; Find maps a descriptor to its event (nullptr when unknown).
template <typename Find>
event* multi_wait_impl(const std::vector<int>& handles, const std::chrono::milliseconds& Timeout, Find find,
                       bool by_errno) {
    check_limit(Timeout);
    epoll_holder ep{::epoll_create1(EPOLL_CLOEXEC)};
    if (ep.fd < 0) qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
    for (int h : handles) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLERR | EPOLLET;
        ev.data.fd = h;
        if (::epoll_ctl(ep.fd, EPOLL_CTL_ADD, h, &ev) != 0)
            qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
    }
    int timeout = Timeout.count() < 0 ? -1 : static_cast<int>(Timeout.count());
    epoll_event ready[4];
    int n;
    for (;;) {
        n = ::epoll_wait(ep.fd, ready, 4, timeout);
        if (n >= 0) break;
        if (errno != EINTR && errno != EAGAIN) qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
    }
    for (int i = 0; i < n; ++i) {
        if (ready[i].events & EPOLLERR) {
            if (by_errno) qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
            qxls_exception::throw_exception(e_system, exception_codes::undefined, false, QX_FILE, __LINE__);
        }
        if (!(ready[i].events & EPOLLIN)) continue;
        event* e = find(ready[i].data.fd);
        if (e == nullptr)
            qxls_exception::throw_exception(e_internal, exception_codes::undefined, false, QX_FILE, __LINE__);
        // Only the returned event's signal is taken, so no other waiter loses one.
        if (e->is_manual()) return e;
        std::uint64_t unit = 0;
        if (::read(e->get_handle(), &unit, sizeof unit) == static_cast<ssize_t>(sizeof unit)) return e;
    }
    return nullptr;
}

}  // namespace

event::event(bool Manual)
    : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)), is_manual_(Manual) {
    if (handle_ < 0) qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
}

event::~event() { ::close(handle_); }

void event::signal() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(handle_, &one, sizeof one);
}

bool event::take_one() {
    std::uint64_t unit = 0;
    return ::read(handle_, &unit, sizeof unit) == static_cast<ssize_t>(sizeof unit);
}

std::uint64_t event::reset() {
    if (!is_manual_) return 0;
    return take_one() ? 1 : 0;
}

bool event::wait(const std::chrono::milliseconds& Timeout) {
    check_limit(Timeout);
    const bool unlimited = Timeout.count() <= 0;
    // A wait that loses the signal to another waiter goes on only for what is left of its time.
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        int timeout = -1;
        if (!unlimited) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd pfd{handle_, POLLIN | POLLERR | POLLHUP, 0};
        int n = ::poll(&pfd, 1, timeout);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
        }
        if (n == 0) return false;
        if (!(pfd.revents & POLLIN)) qxls_exception::throw_exception(errno, true, QX_FILE, __LINE__);
        if (is_manual_ || take_one()) return true;
    }
}

bool event::is_signal() { return wait(std::chrono::milliseconds(1)); }

event_ptr event::multi_wait(const std::vector<event_ptr>& Events, const std::chrono::milliseconds& Timeout) {
    std::vector<int> handles;
    handles.reserve(Events.size());
    for (const auto& e : Events) handles.push_back(e->get_handle());
    auto find = [&](int fd) -> event* {
        for (const auto& e : Events)
            if (e->get_handle() == fd) return e.get();
        return nullptr;
    };
    event* found = multi_wait_impl(handles, Timeout, find, true);
    if (found == nullptr) return {};
    for (const auto& e : Events)
        if (e.get() == found) return e;
    return {};
}

std::optional<std::reference_wrapper<event>> event::multi_wait(
    const std::vector<std::reference_wrapper<event>>& Events, const std::chrono::milliseconds& Timeout) {
    std::vector<int> handles;
    handles.reserve(Events.size());
    for (event& e : Events) handles.push_back(e.get_handle());
    auto find = [&](int fd) -> event* {
        for (event& e : Events)
            if (e.get_handle() == fd) return &e;
        return nullptr;
    };
    event* found = multi_wait_impl(handles, Timeout, find, false);
    if (found == nullptr) return std::nullopt;
    return std::ref(*found);
}

}  // namespace qx
