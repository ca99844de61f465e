// The worker loop of the thread pool, registration and shutdown.
#include "libcommon/core/thread_pool.h"

#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <deque>
#include <map>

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

void thread_pool::completion::signal() {
    if ((state_.exchange(done_bit, std::memory_order_acq_rel) & waiter_bit) != 0)
        ::syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool thread_pool::completion::wait(const std::chrono::milliseconds& Timeout) {
    if (Timeout.count() > event::max_wait_ms)
        qxls_exception::throw_exception(e_internal, exception_codes::undefined, false, QX_FILE, __LINE__);
    const bool forever = Timeout.count() <= 0;
    const auto end = std::chrono::steady_clock::now() + Timeout;
    std::uint32_t seen = state_.load(std::memory_order_acquire);
    for (;;) {
        if ((seen & done_bit) != 0) return true;
        if ((seen & waiter_bit) == 0 &&
            !state_.compare_exchange_weak(seen, seen | waiter_bit, std::memory_order_acquire))
            continue;
        timespec left{};
        if (!forever) {
            const auto rest = end - std::chrono::steady_clock::now();
            if (rest <= std::chrono::nanoseconds::zero()) return false;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rest).count();
            left.tv_sec = static_cast<time_t>(ns / 1000000000);
            left.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        ::syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, waiter_bit, forever ? nullptr : &left, nullptr, 0);
        seen = state_.load(std::memory_order_acquire);
    }
}

struct thread_pool::core {
    core(int Epoll, event_ptr Close) : epoll_fd(Epoll), closer(std::move(Close)) {}
    ~core() { ::close(epoll_fd); }
    core(const core&) = delete;
    core& operator=(const core&) = delete;

    // One queued entry: a one-off task, or a descriptor task whose unit the poller has read.
    struct item {
        std::shared_ptr<task> one_off;
        std::shared_ptr<task> descriptor;
        int fd = -1;
    };

    void push(item entry);
    void worker_loop();
    void poller_loop();
    // Reads Fd's unit and runs its task (the whole descriptor step on the calling thread).
    void run_descriptor(int Fd);
    // The task registered under Fd, or null.
    std::shared_ptr<task> find(int Fd);
    // Runs a descriptor task whose unit was read, then re-arms a one-shot descriptor.
    void run_counted(int Fd, const std::shared_ptr<task>& t);
    void rearm(int Fd);
    static bool one_shot(const task& t) {
        const task_types type = t.get_type();
        return !t.is_single() && (type == task::e_task_timer || type == task::e_task_callback);
    }

    // Constant after construction.
    const int epoll_fd;
    const event_ptr closer;  // manual, never read: the poller sees it however often it looks

    qx::mutex lock_;
    std::condition_variable ready_cv;                   // workers wait here on lock_
    std::deque<item> queue QX_GUARDED_BY(lock_);         // waiting work, oldest first
    std::map<int, std::shared_ptr<task>> tasks QX_GUARDED_BY(lock_);  // descriptor tasks by descriptor
    bool closing QX_GUARDED_BY(lock_) = false;
};

void thread_pool::core::push(item entry) {
    {
        qx::lock_guard<qx::mutex> lock(lock_);
        queue.push_back(std::move(entry));
    }
    ready_cv.notify_one();
}

std::shared_ptr<thread_pool::task> thread_pool::core::find(int Fd) {
    qx::lock_guard<qx::mutex> lock(lock_);
    auto it = tasks.find(Fd);
    return it != tasks.end() ? it->second : nullptr;
}

void thread_pool::core::rearm(int Fd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.fd = Fd;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, Fd, &ev) != 0)
        qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
}

void thread_pool::core::run_counted(int Fd, const std::shared_ptr<task>& t) {
    try {
        t->run();
    } catch (...) {
        syslog::write(JornalError, "Exception:Undefined exception (%s:%d)", QX_FILE, __LINE__);
    }
    t->complete();
    if (one_shot(*t)) rearm(Fd);
}

void thread_pool::core::run_descriptor(int Fd) {
    std::uint64_t count = 0;
    const bool counted = ::read(Fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
    std::shared_ptr<task> t = find(Fd);
    if (!t) return;
    if (!counted) {
        // Another reader took the unit; a one-shot descriptor left disarmed would never fire again.
        if (one_shot(*t)) rearm(Fd);
        return;
    }
    run_counted(Fd, t);
}

// Logs what escaped a step of a pool thread; the thread goes on.
template <typename Step>
void guarded(const log_client_ptr& log, Step step) {
    try {
        step();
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

void thread_pool::core::worker_loop() {
    log_client_ptr log = log_server::get_client();
    for (;;) {
        item entry;
        {
            qx::unique_lock lock(lock_);
            lock.wait(ready_cv, [this]() QX_REQUIRES(lock_) { return closing || !queue.empty(); });
            if (closing) return;
            entry = std::move(queue.front());
            queue.pop_front();
        }
        guarded(log, [&] {
            if (entry.one_off) {
                try {
                    entry.one_off->run();
                } catch (...) {
                    syslog::write(JornalError, "Exception:Undefined exception (%s:%d)", QX_FILE, __LINE__);
                }
                entry.one_off->complete();
            } else {
                run_counted(entry.fd, entry.descriptor);
            }
        });
    }
}

void thread_pool::core::poller_loop() {
    log_client_ptr log = log_server::get_client();
    constexpr int batch = 16;
    bool stop = false;
    while (!stop) {
        guarded(log, [&] {
            epoll_event events[batch];
            const int n = ::epoll_wait(epoll_fd, events, batch, -1);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) return;
                qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
            }
            for (int i = 0; i < n; ++i) {
                const epoll_event& ev = events[i];
                const int fd = ev.data.fd;
                if (fd == closer->get_handle()) {
                    stop = true;
                    return;
                }
                if (ev.events & EPOLLERR)
                    qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, __LINE__);
                if (!(ev.events & EPOLLIN)) qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
                // The unit is read here, so a level-triggered descriptor is handed out once per signal.
                std::uint64_t count = 0;
                const bool counted = ::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
                std::shared_ptr<task> t = find(fd);
                if (!t) continue;
                if (!counted) {
                    if (one_shot(*t)) rearm(fd);
                    continue;
                }
                push(item{nullptr, std::move(t), fd});
            }
        });
    }
}

thread_pool::thread_pool() = default;

thread_pool::~thread_pool() { close(); }

void thread_pool::require_started() const {
    if (epool_ < 0) qxls_exception::throw_exception(e_internal, exception_codes::undefined, false, QX_FILE, __LINE__);
}

void thread_pool::start(int Max) {
    if (epool_ >= 0) qxls_exception::throw_exception(e_internal, exception_codes::undefined, false, QX_FILE, __LINE__);
    auto closer = std::make_shared<event>(true);
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
    core_ = std::make_shared<core>(fd, std::move(closer));
    epool_ = fd;
    add_task(core_->closer, false);
    if (Max <= 0) return;
    // One thread watches the descriptors and queues their work; the workers only take the queue.
    poller_ = std::thread([c = core_] { c->poller_loop(); });
    for (int i = 0; i < Max; ++i) thread_.emplace_back([this, c = core_] {
        static_cast<void>(c);  // held for the thread's life
        worker();
    });
}

void thread_pool::worker() {
    // A copy: the pool may be gone by the time a detached worker leaves its loop.
    std::shared_ptr<core> c = core_;
    if (c) c->worker_loop();
}

void thread_pool::close() {
    std::shared_ptr<core> c = core_;
    if (!c) return;
    {
        qx::lock_guard<qx::mutex> lock(c->lock_);
        c->closing = true;
    }
    c->ready_cv.notify_all();
    c->closer->signal();
    if (poller_.joinable()) poller_.join();
    for (auto& t : thread_) {
        if (!t.joinable()) continue;
        // A pool closed from one of its own tasks cannot join that worker; the worker holds the
        // core and ends once its task returns.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
    thread_.clear();
    std::deque<core::item> dropped;
    std::map<int, std::shared_ptr<task>> registered;
    {
        qx::lock_guard<qx::mutex> lock(c->lock_);
        epool_ = -1;
        dropped.swap(c->queue);
        registered.swap(c->tasks);
    }
    // Tasks that never ran still complete, so nobody waits on their futures forever.
    for (auto& entry : dropped) {
        if (!entry.one_off) continue;
        try {
            entry.one_off->complete();
        } catch (...) {
        }
    }
    dropped.clear();
    registered.clear();
}

void thread_pool::push(std::shared_ptr<task> t) {
    core* c = core_.get();
    if (c == nullptr) require_started();
    {
        qx::lock_guard<qx::mutex> lock(c->lock_);
        // A pool closed meanwhile has already drained its queue.
        if (c->closing) {
            epool_ = -1;
            require_started();
        }
        c->queue.push_back(core::item{std::move(t), nullptr, -1});
    }
    c->ready_cv.notify_one();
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
    core& c = *core_;
    bool inserted;
    {
        qx::lock_guard<qx::mutex> lock(c.lock_);
        inserted = c.tasks.emplace(Fd, std::move(Task)).second;
    }
    try {
        add_task(Fd, OneShot);
    } catch (...) {
        // A task whose descriptor never entered the set would only linger.
        if (inserted) {
            qx::lock_guard<qx::mutex> lock(c.lock_);
            c.tasks.erase(Fd);
        }
        throw;
    }
}

void thread_pool::remove_callback(int Handle) {
    if (::epoll_ctl(epool_, EPOLL_CTL_DEL, Handle, nullptr) != 0)
        qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
    qx::lock_guard<qx::mutex> lock(core_->lock_);
    core_->tasks.erase(Handle);
}

void thread_pool::rearm(int Fd) { core_->rearm(Fd); }

void thread_pool::run_descriptor(int Fd) { core_->run_descriptor(Fd); }

}  // namespace qx
