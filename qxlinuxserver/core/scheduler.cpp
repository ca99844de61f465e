// Station registration with the main pool, the callback's work, and shutdown.
#include "qxlinuxserver/core/scheduler.h"

#include <cerrno>
#include <exception>
#include <utility>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/os/qxlssyslog.h"
#include "qxlinuxserver/core/server_facade.h"

namespace qx {

namespace {

// The scheduler whose station work runs on this thread, so close() from inside it does not wait
// for itself.
thread_local const scheduler* working_ = nullptr;

}  // namespace

scheduler::~scheduler() {
    bool open;
    {
        lock_guard lock(events_lock_);
        open = !closed_;
    }
    if (open) close();
    // Closed from inside station work, that run may still be on its way out (it takes the lock
    // once more when it ends): the scheduler goes only after it.
    unique_lock lock(events_lock_);
    const std::size_t own = working_ == this ? 1 : 0;
    lock.wait(idle_, [&]() QX_NO_THREAD_SAFETY_ANALYSIS { return running_ <= own; });
}

thread_pool_ptr scheduler::pool() const { return pool_ ? pool_ : server_facade::instance()->get_pool(); }

std::size_t scheduler::size() {
    lock_guard lock(events_lock_);
    return events_.size();
}

void scheduler::registration(agent_station_ptr Station) {
    event_ptr schedule = Station ? Station->get_schedule_event() : event_ptr();
    if (!schedule) qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, false, QX_FILE, __LINE__);
    const std::int32_t fd = schedule->get_handle();
    {
        lock_guard lock(events_lock_);
        if (closed_) qxls_exception::throw_exception(e_internal, exception_codes::undefined, false, QX_FILE, __LINE__);
        // Entered before the pool can fire it, so the first signal finds its station. A descriptor
        // already present belongs to a registration made (or being made) by another call, which
        // alone talks to the pool for it: this one fails as epoll would.
        if (!events_.emplace(fd, std::move(Station)).second)
            qxls_exception::throw_exception(EEXIST, false, QX_FILE, __LINE__);
    }
    try {
        pool()->add_callback(
            schedule, [this, schedule] { exe_work(schedule); }, [this] { exe_complete(); });
    } catch (...) {
        // A station without a pool task would never run.
        agent_station_ptr dropped;
        lock_guard lock(events_lock_);
        auto it = events_.find(fd);
        if (it != events_.end()) {
            dropped = std::move(it->second);
            events_.erase(it);
        }
        throw;
    }
}

void scheduler::exe_work(event_ptr Event) {
    agent_station_ptr station;
    {
        lock_guard lock(events_lock_);
        auto it = events_.find(Event->get_handle());
        if (it == events_.end()) return;
        station = it->second;
        ++running_;
    }
    // Undone however the work ends, so close() never waits for a run that has finished.
    struct in_work {
        scheduler& self;
        const scheduler* outer = working_;
        explicit in_work(scheduler& s) : self(s) { working_ = &self; }
        ~in_work() {
            working_ = outer;
            // Notified under the lock: close() may destroy the scheduler the moment it sees
            // running_ drop, so the condition variable must not be touched after unlocking.
            lock_guard lock(self.events_lock_);
            --self.running_;
            self.idle_.notify_all();
        }
    } guard(*this);
    try {
        station->work_queue();
    } catch (...) {
        try {
            report_current_exception(QX_FILE, __LINE__);
        } catch (...) {
            // Reporting itself failed (out of memory): the worker still carries on.
        }
    }
}

void scheduler::close() {
    agents_map dropped;
    {
        unique_lock lock(events_lock_);
        closed_ = true;
        for (const auto& entry : events_) {
            try {
                pool()->remove_callback(entry.first);
            } catch (...) {
                // Shutdown goes on: the other stations are still removed.
                try {
                    report_current_exception(QX_FILE, __LINE__);
                } catch (...) {
                }
            }
        }
        dropped.swap(events_);
        const std::size_t own = working_ == this ? 1 : 0;
        lock.wait(idle_, [&]() QX_NO_THREAD_SAFETY_ANALYSIS { return running_ <= own; });
    }
    // The stations are released outside the lock.
}

}  // namespace qx
