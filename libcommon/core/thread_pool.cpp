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

// A thread's own blocks: those it freed, handed back to the shared stack a batch at a time so
// freeing a task costs no atomic operation of its own, and those it took whole from the shared
// stack. Plain data, so it stays usable while the thread's other objects end.
constexpr long local_batch = 64;
struct local_blocks {
    free_block* freed;
    free_block* freed_last;  // the last of `freed` while freed_count > 0
    long freed_count;
    free_block* taken;
    bool listed;  // the thread's flusher is constructed
    bool gone;    // the thread is ending: blocks go straight back to malloc
};
thread_local local_blocks local{};

void delete_chain(free_block* b) {
    while (b != nullptr) {
        free_block* next = b->next;
        ::operator delete(b);
        b = next;
    }
}

// Gives the thread's blocks back to malloc when the thread ends.
struct local_flusher {
    ~local_flusher() {
        local.gone = true;
        delete_chain(local.freed);
        delete_chain(local.taken);
        local.freed = local.freed_last = local.taken = nullptr;
        local.freed_count = 0;
    }
};
thread_local local_flusher flusher;

void list_thread() {
    if (!local.listed) {
        static_cast<void>(&flusher);
        local.listed = true;
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool recycle_blocks = false;  // freed tasks stay visible to the sanitizer
#else
constexpr bool recycle_blocks = true;
#endif

// Moves the thread's freed blocks onto the shared stack, or back to malloc above the bound.
void flush_freed() {
    free_block* first = local.freed;
    free_block* last = local.freed_last;
    const long n = local.freed_count;
    local.freed = local.freed_last = nullptr;
    local.freed_count = 0;
    if (shared_free.count.fetch_add(n, std::memory_order_relaxed) >= max_free_blocks) {
        shared_free.count.fetch_sub(n, std::memory_order_relaxed);
        delete_chain(first);
        return;
    }
    free_block* top = shared_free.top.load(std::memory_order_relaxed);
    do {
        last->next = top;
    } while (!shared_free.top.compare_exchange_weak(top, first, std::memory_order_release, std::memory_order_relaxed));
}

}  // namespace

void* detail::task_block_get() {
    if (recycle_blocks && !local.gone) {
        // Own freed blocks first: they are the ones still in this core's cache.
        if (free_block* b = local.freed; b != nullptr) {
            local.freed = b->next;
            if (--local.freed_count == 0) local.freed_last = nullptr;
            return b;
        }
        if (local.taken == nullptr && shared_free.top.load(std::memory_order_relaxed) != nullptr) {
            local.taken = shared_free.top.exchange(nullptr, std::memory_order_acquire);
            // Blocks being pushed meanwhile go uncounted: the bound is a rough one.
            shared_free.count.store(0, std::memory_order_relaxed);
            if (local.taken != nullptr) list_thread();
        }
        if (free_block* b = local.taken; b != nullptr) {
            local.taken = b->next;
            return b;
        }
    }
    return ::operator new(task_block_size);
}

void detail::task_block_put(void* p) noexcept {
    if (!recycle_blocks || local.gone) {
        ::operator delete(p);
        return;
    }
    list_thread();
    auto* b = static_cast<free_block*>(p);
    b->next = local.freed;
    local.freed = b;
    if (local.freed_count++ == 0) local.freed_last = b;
    if (local.freed_count >= local_batch) flush_freed();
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

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

struct thread_pool::core {
    core(int Epoll, event_ptr Close) : epoll_fd(Epoll), closer(std::move(Close)), cells(new cell[ring_size]) {
        for (std::size_t i = 0; i < ring_size; ++i) cells[i].seq.store(i, std::memory_order_relaxed);
    }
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

    // The queue: a bounded ring of cells, each with a sequence number that says whose turn it is
    // (a writer at `seq == position`, a reader at `seq == position + 1`), and behind it a locked
    // overflow list that holds the newest entries while the ring is full, so the order stays.
    bool ring_put(item& entry);
    bool ring_take(item& out);
    bool put(item entry);
    bool take(item& out);
    bool has_work() const;
    // Looks at the queue Rounds times without sleeping; true once work (or a close) is there.
    bool spin(int Rounds) const;
    // Sleeps until woken; true when a waker woke it, false when work queued meanwhile kept it up.
    // A worker that only watched is listed to be woken last: the one that ran the last tasks
    // takes the next ones, so short work keeps to one thread and its core.
    bool park(parker& me, bool& looking, bool watched_only);
    // A woken worker while another is awake: see watch().
    bool watch() const;
    // Wakes one sleeping worker, which then counts as searching.
    void wake_one();
    // Stops taking entries and wakes every sleeping worker.
    void begin_close();
    // What is left queued, taken out.
    std::vector<item> drain();
    static void wake(parker* p);

    static constexpr std::size_t ring_size = 4096;  // a power of two
    // A line each: the pusher writing the next cell does not take the line from a reader of this one.
    struct alignas(64) cell {
        std::atomic<std::size_t> seq{0};
        item value;
    };

    // Constant after construction.
    const int epoll_fd;
    const event_ptr closer;  // manual, never read: the poller sees it however often it looks
    const std::unique_ptr<cell[]> cells;

    // Each on a cache line of its own, by who writes it: the pushing side, the taking side,
    // rare changes, and the workers' state.
    alignas(64) std::atomic<std::size_t> write_pos{0};
    alignas(64) std::atomic<std::size_t> read_pos{0};
    alignas(64) std::atomic<int> pushing{0};  // pushes under way, waited for by close()
    // Read by every worker on every turn, written once: kept off the lines pushes write.
    alignas(64) std::atomic<bool> closing{false};
    alignas(64) std::atomic<std::size_t> overflowing{0};  // entries in `overflow`
    qx::mutex overflow_lock_;
    std::deque<item> overflow QX_GUARDED_BY(overflow_lock_);
    alignas(64) std::atomic<bool> spinning{false};  // a worker is in its look before sleeping

    // Workers awake and not running a task. While one is, a push wakes nobody; the last one to
    // take an entry with more work queued wakes another, so queued work always has a worker coming
    // (one that first watches whether the others keep up: watch()).
    alignas(64) std::atomic<int> searching{0};
    alignas(64) std::atomic<int> idle{0};  // workers in `parked`
    std::atomic<int> workers{0};           // workers started
    qx::mutex park_lock_;
    std::vector<parker*> parked QX_GUARDED_BY(park_lock_);
    std::vector<std::unique_ptr<parker>> parkers QX_GUARDED_BY(park_lock_);  // one per worker, kept with the core

    qx::mutex lock_;
    std::map<int, std::shared_ptr<task>> tasks QX_GUARDED_BY(lock_);  // descriptor tasks by descriptor
};

bool thread_pool::core::ring_put(item& entry) {
    std::size_t pos = write_pos.load(std::memory_order_relaxed);
    for (;;) {
        cell& c = cells[pos & (ring_size - 1)];
        const std::size_t seq = c.seq.load(std::memory_order_acquire);
        const auto diff = static_cast<std::ptrdiff_t>(seq - pos);
        if (diff == 0) {
            if (write_pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                c.value = std::move(entry);
                c.seq.store(pos + 1, std::memory_order_seq_cst);
                return true;
            }
        } else if (diff < 0) {
            return false;  // full
        } else {
            pos = write_pos.load(std::memory_order_relaxed);
        }
    }
}

bool thread_pool::core::ring_take(item& out) {
    std::size_t pos = read_pos.load(std::memory_order_relaxed);
    for (;;) {
        cell& c = cells[pos & (ring_size - 1)];
        const std::size_t seq = c.seq.load(std::memory_order_acquire);
        const auto diff = static_cast<std::ptrdiff_t>(seq - (pos + 1));
        if (diff == 0) {
            if (read_pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                out = std::move(c.value);
                c.seq.store(pos + ring_size, std::memory_order_release);
                return true;
            }
        } else if (diff < 0) {
            return false;  // empty, or its next entry not written yet
        } else {
            pos = read_pos.load(std::memory_order_relaxed);
        }
    }
}

bool thread_pool::core::put(item entry) {
    if (overflowing.load(std::memory_order_acquire) == 0 && ring_put(entry)) return true;
    qx::lock_guard<qx::mutex> lock(overflow_lock_);
    // Emptied meanwhile: the entries before this one are all in the ring again.
    if (overflow.empty() && ring_put(entry)) return true;
    overflow.push_back(std::move(entry));
    overflowing.fetch_add(1, std::memory_order_seq_cst);
    return true;
}

bool thread_pool::core::take(item& out) {
    if (ring_take(out)) return true;
    if (overflowing.load(std::memory_order_acquire) == 0) return false;
    {
        // The oldest overflow entries move into the ring behind what it holds.
        qx::lock_guard<qx::mutex> lock(overflow_lock_);
        while (!overflow.empty() && ring_put(overflow.front())) {
            overflow.pop_front();
            overflowing.fetch_sub(1, std::memory_order_seq_cst);
        }
    }
    return ring_take(out);
}

bool thread_pool::core::has_work() const {
    const std::size_t pos = read_pos.load(std::memory_order_seq_cst);
    return cells[pos & (ring_size - 1)].seq.load(std::memory_order_seq_cst) == pos + 1 ||
           overflowing.load(std::memory_order_seq_cst) > 0;
}

void thread_pool::core::wake(parker* p) {
    // The parker belongs to the core, so it outlives its worker.
    p->woken.store(1, std::memory_order_release);
    futex_wake(p->woken);
}

void thread_pool::core::wake_one() {
    parker* p = nullptr;
    {
        qx::lock_guard<qx::mutex> lock(park_lock_);
        if (parked.empty()) return;
        p = parked.back();
        parked.pop_back();
        idle.fetch_sub(1, std::memory_order_seq_cst);
        searching.fetch_add(1, std::memory_order_seq_cst);
    }
    wake(p);
}

bool thread_pool::core::push(item entry) {
    // close() waits for pushes under way, so an entry never lands after it has drained the queue.
    pushing.fetch_add(1, std::memory_order_seq_cst);
    {
        // Also when the overflow list cannot grow: close() would wait for this push for ever.
        struct pushed {
            std::atomic<int>& count;
            ~pushed() { count.fetch_sub(1, std::memory_order_release); }
        } done{pushing};
        if (closing.load(std::memory_order_seq_cst)) return false;
        put(std::move(entry));
    }
    if (idle.load(std::memory_order_seq_cst) > 0 && searching.load(std::memory_order_seq_cst) == 0) wake_one();
    return true;
}

bool thread_pool::core::spin(int Rounds) const {
    for (int i = 0; i < Rounds; ++i) {
        if (has_work() || closing.load(std::memory_order_relaxed)) return true;
        cpu_relax();
    }
    return false;
}

bool thread_pool::core::park(parker& me, bool& looking, bool watched_only) {
    {
        qx::lock_guard<qx::mutex> lock(park_lock_);
        me.woken.store(0, std::memory_order_relaxed);
        if (watched_only)
            parked.insert(parked.begin(), &me);
        else
            parked.push_back(&me);
        idle.fetch_add(1, std::memory_order_seq_cst);
        searching.fetch_sub(1, std::memory_order_seq_cst);
    }
    looking = false;
    // Work queued (or a close begun) before this worker was listed found nobody to wake.
    if (has_work() || closing.load(std::memory_order_seq_cst)) {
        qx::lock_guard<qx::mutex> lock(park_lock_);
        for (auto it = parked.begin(); it != parked.end(); ++it) {
            if (*it != &me) continue;
            parked.erase(it);
            idle.fetch_sub(1, std::memory_order_seq_cst);
            searching.fetch_add(1, std::memory_order_seq_cst);
            looking = true;
            return false;
        }
        // Already taken by a waker, which counted this worker as searching: wait for its word.
    }
    while (me.woken.load(std::memory_order_acquire) == 0) futex_wait(me.woken, 0);
    looking = true;
    return true;
}

bool thread_pool::core::watch() const {
    // A worker woken while another is awake leaves the queue to the others as long as they would
    // empty it within a few looks at the pace of the last look, so short tasks stay on one core;
    // it joins in once more wait than that (none taken: the takers are busy with long tasks), and
    // sleeps once the queue has stayed empty or nobody else is awake. While it watches it counts
    // as searching, so pushes wake nobody.
    constexpr auto interval = std::chrono::microseconds(100);
    constexpr int empty_looks = 10;
    // Joining sooner pays only for tasks long enough to run side by side; on shorter ones a second
    // taker adds contention, and the feeder outpaces one taker by a little for long stretches.
    constexpr std::size_t looks_behind = 4;
    std::size_t last = 0;
    bool first = true;
    for (int empty = 0;;) {
        if (closing.load(std::memory_order_acquire)) return true;
        // Another worker awake (searching or running), to leave the queue to.
        const bool others = workers.load(std::memory_order_relaxed) - idle.load(std::memory_order_seq_cst) > 1;
        if (has_work()) {
            if (!others) return true;
            empty = 0;
            const std::size_t r = read_pos.load(std::memory_order_acquire);
            const std::size_t w = write_pos.load(std::memory_order_acquire);
            if ((!first && w - r > looks_behind * (r - last)) || overflowing.load(std::memory_order_acquire) > 0)
                return true;
            last = r;
            first = false;
        } else if (!others || ++empty >= empty_looks) {
            // Asleep, it is woken only after the worker that ran the last tasks.
            return false;
        } else {
            first = true;
        }
        std::this_thread::sleep_for(interval);
    }
}

void thread_pool::core::begin_close() {
    closing.store(true, std::memory_order_seq_cst);
    while (pushing.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    std::vector<parker*> all;
    {
        qx::lock_guard<qx::mutex> lock(park_lock_);
        all.swap(parked);
        idle.store(0, std::memory_order_seq_cst);
    }
    for (parker* p : all) wake(p);
}

std::vector<thread_pool::core::item> thread_pool::core::drain() {
    std::vector<item> out;
    item entry;
    while (take(entry)) out.push_back(std::move(entry));
    return out;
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
void guarded(Step step) {
    try {
        step();
    } catch (...) {
        report_current_exception(QX_FILE, __LINE__);
    }
}

void thread_pool::core::worker_loop() {
    parker* me = nullptr;
    {
        qx::lock_guard<qx::mutex> lock(park_lock_);
        parkers.push_back(std::make_unique<parker>());
        me = parkers.back().get();
        // Room for every worker, so parking never allocates.
        parked.reserve(parkers.size());
    }
    bool looking = true;  // counted in `searching`
    bool woken = false;   // by a waker, and not yet past watch()
    searching.fetch_add(1, std::memory_order_seq_cst);
    workers.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
        if (closing.load(std::memory_order_acquire)) return;
        if (woken) {
            woken = false;
            if (!watch()) {
                woken = park(*me, looking, true);
                continue;
            }
        }
        item entry;
        if (take(entry)) {
            // Leaving the search: the last searcher hands it on while work is still queued.
            if (looking) {
                looking = false;
                if (searching.fetch_sub(1, std::memory_order_seq_cst) == 1 && has_work()) wake_one();
            }
            guarded([&] {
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
            // Work that follows within a moment is taken without touching `searching`: pushes
            // read it, so a worker that kept up with them would move its line twice a task.
            if (spin(64)) continue;
            looking = true;
            searching.fetch_add(1, std::memory_order_seq_cst);
        }
        // One worker at a time looks on without sleeping; the others sleep at once.
        if (!spinning.exchange(true, std::memory_order_acquire)) {
            // A short look before sleeping: work that follows within microseconds costs no wake.
            const bool found = spin(2048);
            spinning.store(false, std::memory_order_release);
            if (found) continue;
        }
        woken = park(*me, looking, false);
    }
}

void thread_pool::core::poller_loop() {
    constexpr int batch = 16;
    bool stop = false;
    while (!stop) {
        epoll_event events[batch];
        int n = 0;
        guarded([&] {
            n = ::epoll_wait(epoll_fd, events, batch, -1);
            if (n >= 0) return;
            n = 0;
            if (errno == EINTR || errno == EAGAIN) return;
            qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
        });
        // Each descriptor's failure is its own: the others of the batch are still handed out (a
        // one-shot one left out would never fire again).
        for (int i = 0; i < n && !stop; ++i) {
            const epoll_event& ev = events[i];
            const int fd = ev.data.fd;
            if (fd == closer->get_handle()) {
                stop = true;
                break;
            }
            guarded([&] {
                if (ev.events & EPOLLERR)
                    qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, __LINE__);
                if (!(ev.events & EPOLLIN)) qxls_exception::throw_exception(errno, false, QX_FILE, __LINE__);
                // The unit is read here, so a level-triggered descriptor is handed out once per signal.
                std::uint64_t count = 0;
                const bool counted = ::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
                std::shared_ptr<task> t = find(fd);
                if (!t) return;
                if (!counted) {
                    if (one_shot(*t)) rearm(fd);
                    return;
                }
                try {
                    push(item{t, fd});
                } catch (...) {
                    // Not queued: a one-shot descriptor left disarmed would never fire again.
                    if (one_shot(*t)) rearm(fd);
                    throw;
                }
            });
        }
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
        qx::lock_guard<qx::mutex> lock(c->lock_);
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
