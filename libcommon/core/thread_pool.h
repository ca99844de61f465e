// Worker pool: queued one-off tasks, periodic timers (timerfd), callbacks bound to an event and
// event-driven tasks. Work waits in one queue (a ring, with a locked list behind it while it is
// full) that wakes a sleeping worker only when no worker is looking for work, so a queued task
// costs no system call of its own; the descriptors sit in one epoll set watched by one
// poller thread, which reads each unit and queues the descriptor's task. Timers and callbacks are
// armed one-shot and re-armed after each run, so each runs on one worker at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <unistd.h>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/os/event.h"
#include "libcommon/tools/thread_annotations.h"

namespace qx {

class thread_pool;
using thread_pool_ptr = std::shared_ptr<thread_pool>;

namespace detail {

// Memory for queued tasks: made by the queueing thread, freed by a worker. Blocks of one size go
// back to a shared stack that a queueing thread takes whole, so queueing rarely calls malloc.
inline constexpr std::size_t task_block_size = 128;
void* task_block_get();
void task_block_put(void* p) noexcept;

template <typename T>
struct task_allocator {
    using value_type = T;
    task_allocator() = default;
    template <typename U>
    task_allocator(const task_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n * sizeof(T) <= task_block_size && alignof(T) <= alignof(std::max_align_t))
            return static_cast<T*>(task_block_get());
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) <= task_block_size && alignof(T) <= alignof(std::max_align_t))
            task_block_put(p);
        else
            ::operator delete(p);
    }
    template <typename U>
    bool operator==(const task_allocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace detail

class thread_pool {
public:
    // Completion of one queued task: one word waited on with a futex, no descriptor; signalling
    // it makes a system call only when somebody waits.
    class completion {
    public:
        void signal();
        // As event::wait: 0 or a negative time-out waits without limit, more than 60,000 ms is refused.
        bool wait(const std::chrono::milliseconds& Timeout);
        bool is_signal() const { return (state_.load(std::memory_order_acquire) & done_bit) != 0; }

    private:
        static constexpr std::uint32_t done_bit = 1, waiter_bit = 2;
        std::atomic<std::uint32_t> state_{0};
    };
    using completion_ptr = std::shared_ptr<completion>;

    class task {
    public:
        enum task_types : unsigned {
            e_task_exe = 0,
            e_task_timer = 1,
            e_task_noargs = 2,
            e_task_callback = 3,
        };

        virtual ~task() = default;
        virtual void run() const = 0;
        virtual int complete() = 0;
        virtual bool is_single() const = 0;
        virtual int get_handle() const = 0;
        virtual task_types get_type() const = 0;
    };
    using task_types = task::task_types;

    // A function with arguments copied in at creation. Queued once, its completion lives in the
    // same allocation (the future shares it) and the function with its arguments is destroyed when
    // the task completes; bound to an event, it runs once per signal.
    template <typename Func, typename... Args>
    class exe_task : public task {
    public:
        exe_task(Func func, Args... args, event_ptr Event = {})
            : func_(std::in_place, std::move(func), std::move(args)...), event_(std::move(Event)) {}

        void run() const override { std::apply(std::get<0>(*func_), tail()); }
        int complete() override {
            if (!event_) func_.reset();
            complete_.signal();
            return 0;
        }
        bool is_single() const override { return single_; }
        int get_handle() const override { return event_ ? event_->get_handle() : -1; }
        task_types get_type() const override { return e_task_exe; }
        completion& completed() { return complete_; }

    private:
        auto tail() const {
            return std::apply([](auto&, auto&... rest) { return std::forward_as_tuple(rest...); }, *func_);
        }

        mutable std::optional<std::tuple<Func, Args...>> func_;
        completion complete_;
        event_ptr event_;
        bool single_ = false;
    };

    template <typename Func>
    class exe_task_noargs : public task {
    public:
        explicit exe_task_noargs(Func func) : func_(std::move(func)) {}

        void run() const override { (*func_)(); }
        int complete() override {
            func_.reset();
            complete_.signal();
            return 0;
        }
        bool is_single() const override { return single_; }
        int get_handle() const override { return -1; }
        task_types get_type() const override { return e_task_noargs; }
        completion& completed() { return complete_; }

    private:
        mutable std::optional<Func> func_;
        completion complete_;
        bool single_ = false;
    };

    // Timer descriptor helpers (CLOCK_BOOTTIME, whole seconds, absolute settings).
    struct timer_clock {
        // New non-blocking timer armed for now + Seconds, or now when Signal; -1 on failure.
        static int create(long Seconds, bool Signal);
        // Arms Fd for now + Seconds; throws a system error on failure.
        static void rearm(int Fd, long Seconds);
    };

    // Periodic timer; the period is counted from the end of each run.
    template <typename Func>
    class exe_timer : public task {
    public:
        exe_timer(Func func, long Seconds, bool Signal)
            : func_(std::move(func)), fd_(timer_clock::create(Seconds, Signal)), seconds_(Seconds) {}
        ~exe_timer() override { close(); }
        exe_timer(const exe_timer&) = delete;
        exe_timer& operator=(const exe_timer&) = delete;

        void run() const override {
            if (fd_ < 0)
                qxls_exception::throw_exception(e_internal, exception_codes::undefined, false, QX_FILE, __LINE__);
            func_();
        }
        int complete() override {
            timer_clock::rearm(fd_, seconds_);
            return 0;
        }
        bool is_single() const override { return single_; }
        int get_handle() const override { return fd_; }
        task_types get_type() const override { return e_task_timer; }
        void close();

    private:
        mutable Func func_;
        bool single_ = false;
        int fd_;
        long seconds_;
    };

    template <typename Func, typename Comp>
    class exe_callback : public task {
    public:
        exe_callback(Func work, Comp comp, event_ptr Event)
            : exe_(std::move(work)), comp_(std::move(comp)), event_(std::move(Event)) {}

        void run() const override { exe_(); }
        int complete() override {
            comp_();
            return 0;
        }
        bool is_single() const override { return false; }
        int get_handle() const override { return event_->get_handle(); }
        task_types get_type() const override { return e_task_callback; }

    private:
        mutable Func exe_;
        Comp comp_;
        event_ptr event_;
    };

    // Completion of a queued task.
    class future {
    public:
        future() = default;
        explicit future(event_ptr Event) : event_(std::move(Event)) {}
        explicit future(completion_ptr Done) : done_(std::move(Done)) {}

        // False at once when there is nothing to wait for.
        bool wait(const std::chrono::milliseconds& Timeout) {
            if (done_) return done_->wait(Timeout);
            return event_ && event_->wait(Timeout);
        }
        bool is_signal() {
            if (done_) return done_->is_signal();
            return event_ && event_->is_signal();
        }

    private:
        event_ptr event_;
        completion_ptr done_;
    };

    thread_pool();
    virtual ~thread_pool();
    thread_pool(const thread_pool&) = delete;
    thread_pool& operator=(const thread_pool&) = delete;

    virtual void start(int Max);
    virtual void close();
    virtual void worker();
    virtual void complete_task(event_ptr Event);
    virtual void add_task(event_ptr Event, bool OneShot);
    virtual void add_task(int Handle, bool OneShot);

    void remove_callback(int Handle);

    template <typename Func, typename... Args>
        requires(sizeof...(Args) > 0)
    future execute(Func&& func, Args&&... args) {
        using task_t = exe_task<std::decay_t<Func>, std::decay_t<Args>...>;
        require_started();
        auto t = std::allocate_shared<task_t>(detail::task_allocator<task_t>(), std::forward<Func>(func),
                                              std::forward<Args>(args)...);
        return enqueue(std::move(t));
    }

    template <typename Func>
    future execute(Func&& func) {
        require_started();
        using task_t = exe_task_noargs<std::decay_t<Func>>;
        auto t = std::allocate_shared<task_t>(detail::task_allocator<task_t>(), std::forward<Func>(func));
        return enqueue(std::move(t));
    }

    // Runs func once per signal of Event (level-triggered: two signals may run it on two workers).
    template <typename Func, typename... Args>
        requires std::invocable<std::decay_t<Func>&, std::decay_t<Args>&...>
    void add_task(event_ptr Event, Func&& func, Args&&... args) {
        using task_t = exe_task<std::decay_t<Func>, std::decay_t<Args>...>;
        require_started();
        // The task keeps the event alive, so its descriptor number cannot be reused under it.
        auto t = std::make_shared<task_t>(std::forward<Func>(func), std::forward<Args>(args)..., Event);
        register_task(Event->get_handle(), std::move(t), false);
    }

    template <typename Func>
    void add_timer(Func&& func, long Seconds, bool Signal) {
        require_started();
        auto t = std::make_shared<exe_timer<std::decay_t<Func>>>(std::forward<Func>(func), Seconds, Signal);
        const int fd = t->get_handle();
        register_task(fd, std::move(t), false);
    }

    template <typename Func, typename Comp>
    void add_callback(event_ptr Event, Func&& func, Comp&& comp) {
        require_started();
        const int fd = Event->get_handle();
        auto t = std::make_shared<exe_callback<std::decay_t<Func>, std::decay_t<Comp>>>(
            std::forward<Func>(func), std::forward<Comp>(comp), std::move(Event));
        register_task(fd, std::move(t), true);
    }

protected:
    // What the workers share with the pool. Each worker holds it, so a worker detached by a close()
    // from its own task goes on safely after the owner has released the pool.
    struct core;

    void require_started() const;
    template <typename Task>
    future enqueue(std::shared_ptr<Task> t) {
        future out(completion_ptr(t, &t->completed()));
        push(std::move(t));
        return out;
    }
    // Queues a task and wakes one sleeping worker.
    void push(std::shared_ptr<task> t);
    // Enters the task under Fd (an existing entry wins), then adds Fd to the epoll set.
    void register_task(int Fd, std::shared_ptr<task> Task, bool OneShot);
    void run_descriptor(int Fd);
    void rearm(int Fd);

    std::vector<std::thread> thread_;  // start and close only
    std::thread poller_;               // start and close only; none without workers
    std::shared_ptr<core> core_;       // set by start, kept after close
    std::atomic<int> epool_{-1};       // the epoll descriptor while started, -1 before and after
};

template <typename Func>
void thread_pool::exe_timer<Func>::close() {
    if (fd_ != -1) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace qx
