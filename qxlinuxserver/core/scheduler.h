// Runs the agent stations' work on the main thread pool. Each station's schedule event is a
// one-shot descriptor callback of the pool, so a station handles one message per signal, in
// order, while different stations run in parallel on the pool's workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "libcommon/core/thread_pool.h"
#include "libcommon/os/event.h"
#include "libcommon/tools/thread_annotations.h"
#include "qxlinuxserver/core/agent_station.h"

namespace qx {

// Lock order: events_lock_, then the pool's lock (close removes callbacks under events_lock_).
class scheduler {
public:
    using agents_map = std::unordered_map<std::int32_t, agent_station_ptr>;

    // Uses the server facade's main pool, looked up at each use.
    scheduler() = default;
    // Uses Pool instead.
    explicit scheduler(thread_pool_ptr Pool) : pool_(std::move(Pool)) {}
    // Closes when close() was not called, so no pool task is left calling a freed scheduler.
    ~scheduler();
    scheduler(const scheduler&) = delete;
    scheduler& operator=(const scheduler&) = delete;

    // Registers Station's schedule event with the pool. The station stays in the map only when the
    // pool accepted it: a failure (pool not started, epoll refusing the descriptor) leaves the map
    // as it was and is raised; a station already registered fails with EEXIST and the first
    // registration stays. Refused after close().
    void registration(agent_station_ptr Station);
    // One unit of the station whose event fired; a failure of its work is reported, never raised.
    void exe_work(event_ptr Event);
    void exe_complete() {}
    // Unregisters every station and empties the map, then waits for station work still running.
    // A callback the pool refuses to remove is reported and the others are still removed.
    void close();

    std::size_t size();

private:
    thread_pool_ptr pool() const;

    const thread_pool_ptr pool_;  // constant after construction; null: the facade's main pool

    qx::mutex events_lock_;
    agents_map events_ QX_GUARDED_BY(events_lock_);
    bool closed_ QX_GUARDED_BY(events_lock_) = false;
    std::size_t running_ QX_GUARDED_BY(events_lock_) = 0;  // exe_work calls inside work_queue
    std::condition_variable idle_;                          // running_ dropped
};

}  // namespace qx
