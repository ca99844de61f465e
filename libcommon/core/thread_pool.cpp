// The worker loop of the epoll thread pool, registration and shutdown.
#include "libcommon/core/thread_pool.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>

#include <cerrno>
#include <ctime>

#include "libcommon/os/qxlssyslog.h"

namespace qx {

namespace {

bool arm_at(int fd, long seconds) {
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return false;
    itimerspec spec{};
    spec.it_value.tv_sec = now.tv_sec + seconds;
    spec.it_value.tv_nsec = 0;
    return ::timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
}

}  // namespace

int thread_pool::timer_clock::create(long Seconds, bool Signal) {
    int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd == -1) return -1;
    // Signal: the whole second of now is already past, so the first expiry is immediate.
    if (!arm_at(fd, Signal ? 0 : Seconds)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void thread_pool::timer_clock::rearm(int Fd, long Seconds) {
    if (!arm_at(Fd, Seconds)) qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
}

thread_pool::thread_pool() : close_(std::make_shared<event>(true)), event_(std::make_shared<event>(false)) {}

thread_pool::~thread_pool() { close(); }

void thread_pool::require_started() const {
    if (epool_ < 0) qxls_exception::throw_exception(e_internal, exception_codes::undefined, false, QX_FILE, __LINE__);
}

void thread_pool::start(int Max) {
    if (epool_ >= 0) qxls_exception::throw_exception(e_internal, exception_codes::undefined, false, QX_FILE, __LINE__);
    const int fd = ::epoll_create1(0);
    if (fd < 0) qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
    epool_ = fd;
    add_task(event_, false);
    add_task(close_, false);
    for (int i = 0; i < Max; ++i) thread_.emplace_back([this] { worker(); });
}

void thread_pool::close() {
    close_->signal();
    for (auto& t : thread_) {
        if (!t.joinable()) continue;
        // A pool closed from one of its own tasks cannot join that worker.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
    thread_.clear();
    std::deque<std::unique_ptr<task>> dropped;
    std::map<int, std::shared_ptr<task>> registered;
    int epoll_fd;
    {
        std::lock_guard lock(lock_);
        epoll_fd = epool_.exchange(-1);
        dropped.swap(queue_);
        registered.swap(tasks_);
    }
    // Tasks that never ran still complete, so nobody waits on their futures forever.
    for (auto& t : dropped) {
        try {
            t->complete();
        } catch (...) {
        }
    }
    dropped.clear();
    registered.clear();
    if (epoll_fd != -1) ::close(epoll_fd);
}

void thread_pool::complete_task(event_ptr) {}

void thread_pool::add_task(int Handle, bool OneShot) {
    epoll_event ev{};
    ev.events = EPOLLIN | (OneShot ? EPOLLONESHOT : 0u);
    ev.data.fd = Handle;
    if (::epoll_ctl(epool_, EPOLL_CTL_ADD, Handle, &ev) != 0)
        qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
}

void thread_pool::add_task(event_ptr Event, bool OneShot) { add_task(Event->get_handle(), OneShot); }

void thread_pool::register_task(int Fd, std::shared_ptr<task> Task, bool OneShot) {
    bool inserted;
    {
        std::lock_guard lock(lock_);
        inserted = tasks_.emplace(Fd, std::move(Task)).second;
    }
    try {
        add_task(Fd, OneShot);
    } catch (...) {
        // A task whose descriptor never entered the set would only linger.
        if (inserted) {
            std::lock_guard lock(lock_);
            tasks_.erase(Fd);
        }
        throw;
    }
}

void thread_pool::remove_callback(int Handle) {
    if (::epoll_ctl(epool_, EPOLL_CTL_DEL, Handle, nullptr) != 0)
        qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
    std::lock_guard lock(lock_);
    tasks_.erase(Handle);
}

void thread_pool::rearm(int Fd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.fd = Fd;
    if (::epoll_ctl(epool_, EPOLL_CTL_MOD, Fd, &ev) != 0)
        qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
}

void thread_pool::run_queued() {
    std::uint64_t unit = 0;
    if (::read(event_->get_handle(), &unit, sizeof unit) != static_cast<ssize_t>(sizeof unit)) return;
    std::unique_ptr<task> t;
    {
        std::lock_guard lock(lock_);
        if (queue_.empty()) return;
        t = std::move(queue_.front());
        queue_.pop_front();
    }
    try {
        t->run();
    } catch (...) {
        syslog::write(JornalError, "Exception:Undefined exception (%s:%d)", QX_FILE, __LINE__);
    }
    t->complete();
}

void thread_pool::run_descriptor(int Fd) {
    std::uint64_t count = 0;
    const bool counted = ::read(Fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
    std::shared_ptr<task> t;
    {
        std::lock_guard lock(lock_);
        auto it = tasks_.find(Fd);
        if (it != tasks_.end()) t = it->second;
    }
    if (!t) return;
    const auto rearmed = [&t] {
        const task_types type = t->get_type();
        return !t->is_single() && (type == task::e_task_timer || type == task::e_task_callback);
    };
    if (!counted) {
        // Another reader took the unit; a one-shot descriptor left disarmed would never fire again.
        if (rearmed()) rearm(Fd);
        return;
    }
    try {
        t->run();
    } catch (...) {
        syslog::write(JornalError, "Exception:Undefined exception (%s:%d)", QX_FILE, __LINE__);
    }
    t->complete();
    if (rearmed()) rearm(Fd);
}

void thread_pool::worker() {
    log_client_ptr log = log_server::get_client();
    for (;;) {
        // A worker detached by a close() from its own task finds the descriptor gone: it ends too.
        const int epoll_fd = epool_;
        if (epoll_fd < 0) return;
        try {
            epoll_event ev{};
            const int n = ::epoll_wait(epoll_fd, &ev, 1, -1);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
            }
            if (n == 0) continue;
            if (ev.events & EPOLLERR)
                qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, __LINE__);
            if (!(ev.events & EPOLLIN)) qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
            const int fd = ev.data.fd;
            // close_ is never read, so every worker sees it.
            if (fd == close_->get_handle()) return;
            if (fd == event_->get_handle())
                run_queued();
            else
                run_descriptor(fd);
        } catch (const qxls_exception& e) {
            syslog::write(JornalError, "%s", e.what());
            if (!e.backtrace().empty())
                log->write("Exception:%s\n%s", e.what(), e.backtrace());
            else
                log->write("%s", e.what());
        } catch (const std::exception& e) {
            syslog::write(JornalError, "%s", e.what());
            log->write("%s", e.what());
        } catch (...) {
            syslog::write(JornalError, "Exception:Undefined exception (%s:%d)", QX_FILE, __LINE__);
            log->write("Exception:Undefined exception (%s:%d)", QX_FILE, __LINE__);
        }
    }
}

}  // namespace qx
