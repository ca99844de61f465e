// The worker loop of the thread pool, registration and shutdown.
#include "libcommon/core/thread_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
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

// Freed task blocks: a stack shared by all threads, with a rough count that bounds it.
struct free_block {
    free_block* next;
};
constexpr long max_free_blocks = 16384;  // 2 MiB
struct alignas(64) free_stack {
    std::atomic<free_block*> top{nullptr};
    std::atomic<long> count{0};
};
free_stack shared_free;

// A thread's own blocks, taken whole from the shared stack; given back to malloc when it ends.
struct local_blocks {
    free_block* head = nullptr;
    ~local_blocks() {
        while (head != nullptr) {
            free_block* b = head;
            head = b->next;
            ::operator delete(b);
        }
    }
};
thread_local local_blocks local;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool recycle_blocks = false;  // freed tasks stay visible to the sanitizer
#else
constexpr bool recycle_blocks = true;
#endif

}  // namespace

void* detail::task_block_get() {
    if (recycle_blocks) {
        free_block* b = local.head;
        if (b == nullptr && shared_free.top.load(std::memory_order_relaxed) != nullptr) {
            b = shared_free.top.exchange(nullptr, std::memory_order_acquire);
            // Blocks being pushed meanwhile go uncounted: the bound is a rough one.
            shared_free.count.store(0, std::memory_order_relaxed);
        }
        if (b != nullptr) {
            local.head = b->next;
            return b;
        }
    }
    return ::operator new(task_block_size);
}

void detail::task_block_put(void* p) noexcept {
    if (recycle_blocks && shared_free.count.fetch_add(1, std::memory_order_relaxed) < max_free_blocks) {
        auto* b = static_cast<free_block*>(p);
        free_block* top = shared_free.top.load(std::memory_order_relaxed);
        do {
            b->next = top;
        } while (!shared_free.top.compare_exchange_weak(top, b, std::memory_order_release, std::memory_order_relaxed));
        return;
    }
    if (recycle_blocks) shared_free.count.fetch_sub(1, std::memory_order_relaxed);
    ::operator delete(p);
}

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

namespace {

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    ::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The queue's lock: held for a few instructions, so a waiter spins a little before it sleeps.
class QX_CAPABILITY("mutex") adaptive_mutex {
public:
    adaptive_mutex() {
        pthread_mutexattr_t attr;
        ::pthread_mutexattr_init(&attr);
        ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        ::pthread_mutex_init(&m_, &attr);
        ::pthread_mutexattr_destroy(&attr);
    }
    ~adaptive_mutex() { ::pthread_mutex_destroy(&m_); }
    adaptive_mutex(const adaptive_mutex&) = delete;
    adaptive_mutex& operator=(const adaptive_mutex&) = delete;

    void lock() QX_ACQUIRE() { ::pthread_mutex_lock(&m_); }
    void unlock() QX_RELEASE() { ::pthread_mutex_unlock(&m_); }

private:
    pthread_mutex_t m_;
};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

struct thread_pool::core {
    core(int Epoll, event_ptr Close) : epoll_fd(Epoll), closer(std::move(Close)) {}
    ~core() { ::close(epoll_fd); }
    core(const core&) = delete;
    core& operator=(const core&) = delete;

    // One queued entry: a one-off task (fd -1), or a descriptor task whose unit the poller has read.
    struct item {
        std::shared_ptr<task> t;
        int fd = -1;
    };

    // Where one worker sleeps: a word of its own, set by the thread that wakes it.
    struct parker {
        std::atomic<std::uint32_t> woken{0};
    };

    // Queues an entry and wakes a worker when none is looking; false once the pool is closing.
    bool push(item entry);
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

    // Takes one unit of `available`, so the entry taken next under the lock is sure to be there.
    bool claim();
    bool spin() const;
    // Stops taking entries and wakes every sleeping worker.
    void begin_close();
    // What is left queued, taken out.
    std::vector<item> drain();
    void put(item entry) QX_REQUIRES(lock_);
    item take() QX_REQUIRES(lock_);
    // A sleeping worker to wake, now counted as searching, or null.
    parker* unpark() QX_REQUIRES(lock_);
    static void wake(parker* p);

    // Constant after construction.
    const int epoll_fd;
    const event_ptr closer;  // manual, never read: the poller sees it however often it looks

    // One cache line for what every push and take touches: the lock, the count of unclaimed
    // entries and the ring's read position and length.
    alignas(64) adaptive_mutex lock_;
    // Entries in the ring no worker has claimed: raised under the lock, lowered by claim().
    std::atomic<std::size_t> available{0};
    std::size_t head QX_GUARDED_BY(lock_) = 0;
    std::size_t queued QX_GUARDED_BY(lock_) = 0;
    alignas(64) std::unique_ptr<item[]> slots QX_GUARDED_BY(lock_);  // a ring, first in first out
    std::size_t capacity QX_GUARDED_BY(lock_) = 0;  // a power of two
    // Workers awake and not running a task. While one is, a push wakes nobody; the last one to
    // take an entry with more work queued wakes another, so queued work always has a worker coming.
    int searching QX_GUARDED_BY(lock_) = 0;
    std::vector<parker*> parked QX_GUARDED_BY(lock_);
    std::vector<std::unique_ptr<parker>> parkers QX_GUARDED_BY(lock_);  // one per worker, kept with the core
    std::atomic<bool> closing{false};  // set under the lock
    std::atomic<bool> spinning{false};  // a worker is in spin()

    std::map<int, std::shared_ptr<task>> tasks QX_GUARDED_BY(lock_);  // descriptor tasks by descriptor
};

void thread_pool::core::put(item entry) {
    if (queued == capacity) {
        const std::size_t grown = capacity == 0 ? 64 : capacity * 2;
        auto bigger = std::make_unique<item[]>(grown);
        for (std::size_t i = 0; i < queued; ++i) bigger[i] = std::move(slots[(head + i) & (capacity - 1)]);
        slots = std::move(bigger);
        capacity = grown;
        head = 0;
    }
    slots[(head + queued) & (capacity - 1)] = std::move(entry);
    ++queued;
    available.fetch_add(1, std::memory_order_release);
}

thread_pool::core::item thread_pool::core::take() {
    // Empty only when close() has drained the ring meanwhile.
    if (queued == 0) return {};
    item entry = std::move(slots[head]);
    head = (head + 1) & (capacity - 1);
    --queued;
    return entry;
}

thread_pool::core::parker* thread_pool::core::unpark() {
    if (parked.empty()) return nullptr;
    parker* p = parked.back();
    parked.pop_back();
    ++searching;
    return p;
}

void thread_pool::core::wake(parker* p) {
    // The parker belongs to the core, so it outlives its worker.
    p->woken.store(1, std::memory_order_release);
    futex_wake(p->woken);
}

bool thread_pool::core::push(item entry) {
    parker* p = nullptr;
    {
        qx::lock_guard<adaptive_mutex> lock(lock_);
        if (closing.load(std::memory_order_relaxed)) return false;
        put(std::move(entry));
        if (searching == 0) p = unpark();
    }
    if (p != nullptr) wake(p);
    return true;
}

bool thread_pool::core::claim() {
    std::size_t n = available.load(std::memory_order_relaxed);
    while (n > 0)
        if (available.compare_exchange_weak(n, n - 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    return false;
}

bool thread_pool::core::spin() const {
    // A short look before sleeping: work that follows within microseconds costs no wake.
    constexpr int rounds = 2048;
    for (int i = 0; i < rounds; ++i) {
        if (available.load(std::memory_order_relaxed) > 0 || closing.load(std::memory_order_relaxed)) return true;
        cpu_relax();
    }
    return false;
}

void thread_pool::core::begin_close() {
    std::vector<parker*> all;
    {
        qx::lock_guard<adaptive_mutex> lock(lock_);
        closing.store(true, std::memory_order_relaxed);
        all.swap(parked);
    }
    for (parker* p : all) wake(p);
}

std::vector<thread_pool::core::item> thread_pool::core::drain() {
    std::vector<item> out;
    qx::lock_guard<adaptive_mutex> lock(lock_);
    out.reserve(queued);
    while (queued != 0) out.push_back(take());
    available.store(0, std::memory_order_relaxed);
    return out;
}

std::shared_ptr<thread_pool::task> thread_pool::core::find(int Fd) {
    qx::lock_guard<adaptive_mutex> lock(lock_);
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
    parker* me = nullptr;
    bool looking = true;  // counted in `searching`
    {
        qx::lock_guard<adaptive_mutex> lock(lock_);
        parkers.push_back(std::make_unique<parker>());
        me = parkers.back().get();
        ++searching;
    }
    for (;;) {
        if (closing.load(std::memory_order_acquire)) return;
        if (claim()) {
            item entry;
            parker* p = nullptr;
            {
                qx::lock_guard<adaptive_mutex> lock(lock_);
                entry = take();
                if (looking) {
                    looking = false;
                    if (--searching == 0 && available.load(std::memory_order_relaxed) > 0) p = unpark();
                }
            }
            if (p != nullptr) wake(p);
            if (!entry.t) continue;
            guarded(log, [&] {
                if (entry.fd < 0) {
                    try {
                        entry.t->run();
                    } catch (...) {
                        syslog::write(JornalError, "Exception:Undefined exception (%s:%d)", QX_FILE, __LINE__);
                    }
                    entry.t->complete();
                } else {
                    run_counted(entry.fd, entry.t);
                }
            });
            continue;
        }
        if (!looking) {
            qx::lock_guard<adaptive_mutex> lock(lock_);
            looking = true;
            ++searching;
        }
        // One worker at a time looks on without sleeping; the others sleep at once.
        if (!spinning.exchange(true, std::memory_order_acquire)) {
            const bool found = spin();
            spinning.store(false, std::memory_order_release);
            if (found) continue;
        }
        {
            qx::lock_guard<adaptive_mutex> lock(lock_);
            if (available.load(std::memory_order_relaxed) > 0 || closing.load(std::memory_order_relaxed)) continue;
            looking = false;
            --searching;
            me->woken.store(0, std::memory_order_relaxed);
            parked.push_back(me);
        }
        while (me->woken.load(std::memory_order_acquire) == 0) futex_wait(me->woken, 0);
        looking = true;  // the waker counted this worker as searching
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
                push(item{std::move(t), fd});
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
    c->begin_close();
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
    std::vector<core::item> dropped = c->drain();
    std::map<int, std::shared_ptr<task>> registered;
    {
        qx::lock_guard<adaptive_mutex> lock(c->lock_);
        epool_ = -1;
        registered.swap(c->tasks);
    }
    // Tasks that never ran still complete, so nobody waits on their futures forever.
    for (auto& entry : dropped) {
        if (entry.fd >= 0) continue;
        try {
            entry.t->complete();
        } catch (...) {
        }
    }
    dropped.clear();
    registered.clear();
}

void thread_pool::push(std::shared_ptr<task> t) {
    core* c = core_.get();
    if (c == nullptr) require_started();
    // A pool closed meanwhile has already drained its queue.
    if (!c->push(core::item{std::move(t), -1})) {
        epool_ = -1;
        require_started();
    }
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
        qx::lock_guard<adaptive_mutex> lock(c.lock_);
        inserted = c.tasks.emplace(Fd, std::move(Task)).second;
    }
    try {
        add_task(Fd, OneShot);
    } catch (...) {
        // A task whose descriptor never entered the set would only linger.
        if (inserted) {
            qx::lock_guard<adaptive_mutex> lock(c.lock_);
            c.tasks.erase(Fd);
        }
        throw;
    }
}

void thread_pool::remove_callback(int Handle) {
    if (::epoll_ctl(epool_, EPOLL_CTL_DEL, Handle, nullptr) != 0)
        qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
    qx::lock_guard<adaptive_mutex> lock(core_->lock_);
    core_->tasks.erase(Handle);
}

void thread_pool::rearm(int Fd) { core_->rearm(Fd); }

void thread_pool::run_descriptor(int Fd) { core_->run_descriptor(Fd); }

}  // namespace qx
