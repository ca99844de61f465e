// Worker pool on one epoll descriptor: queued one-off tasks, periodic timers (timerfd), callbacks
// bound to an event and event-driven tasks. Timers and callbacks are armed one-shot and re-armed
// after each run, so each runs on one worker at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <unistd.h>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/os/event.h"

namespace qx {

class thread_pool;
using thread_pool_ptr = std::shared_ptr<thread_pool>;

class thread_pool {
public:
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

    // A function with arguments copied in at creation.
    template <typename Func, typename... Args>
    class exe_task : public task {
    public:
        exe_task(Func func, Args... args, event_ptr Event = {})
            : func_(std::move(func), std::move(args)...), complete_(std::make_shared<event>(true)),
              event_(std::move(Event)) {}

        void run() const override { std::apply(std::get<0>(func_), tail()); }
        int complete() override {
            complete_->signal();
            return 0;
        }
        bool is_single() const override { return single_; }
        int get_handle() const override { return event_ ? event_->get_handle() : -1; }
        task_types get_type() const override { return e_task_exe; }
        const event_ptr& completion() const { return complete_; }

    private:
        auto tail() const {
            return std::apply([](auto&, auto&... rest) { return std::forward_as_tuple(rest...); }, func_);
        }

        mutable std::tuple<Func, Args...> func_;
        event_ptr complete_;
        event_ptr event_;
        bool single_ = false;
    };

    template <typename Func>
    class exe_task_noargs : public task {
    public:
        explicit exe_task_noargs(Func func) : func_(std::move(func)), complete_(std::make_shared<event>(true)) {}

        void run() const override { func_(); }
        int complete() override {
            complete_->signal();
            return 0;
        }
        bool is_single() const override { return single_; }
        int get_handle() const override { return -1; }
        task_types get_type() const override { return e_task_noargs; }
        const event_ptr& completion() const { return complete_; }

    private:
        mutable Func func_;
        event_ptr complete_;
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

        // False at once when there is no event.
        bool wait(const std::chrono::milliseconds& Timeout) { return event_ && event_->wait(Timeout); }
        bool is_signal() { return event_ && event_->is_signal(); }

    private:
        event_ptr event_;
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
        auto t = std::make_unique<task_t>(std::forward<Func>(func), std::forward<Args>(args)...);
        return enqueue(std::move(t));
    }

    template <typename Func>
    future execute(Func&& func) {
        require_started();
        auto t = std::make_unique<exe_task_noargs<std::decay_t<Func>>>(std::forward<Func>(func));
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
    void require_started() const;
    template <typename Task>
    future enqueue(std::unique_ptr<Task> t) {
        future out(t->completion());
        {
            std::lock_guard lock(lock_);
            // A pool closed meanwhile has already drained its queue.
            if (epool_ < 0) require_started();
            queue_.push_back(std::move(t));
        }
        event_->signal();
        return out;
    }
    // Enters the task under Fd (an existing entry wins), then adds Fd to the epoll set.
    void register_task(int Fd, std::shared_ptr<task> Task, bool OneShot);
    void run_queued();
    void run_descriptor(int Fd);
    void rearm(int Fd);

    std::vector<std::thread> thread_;
    std::deque<std::unique_ptr<task>> queue_;      // guarded by lock_
    std::map<int, std::shared_ptr<task>> tasks_;   // guarded by lock_
    event_ptr close_;
    event_ptr event_;
    std::mutex lock_;
    std::atomic<int> epool_{-1};  // written by start and close; set to -1 under lock_
};

template <typename Func>
void thread_pool::exe_timer<Func>::close() {
    if (fd_ != -1) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace qx
