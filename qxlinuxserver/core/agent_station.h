// The per-agent station: its inbound message queue and the schedule event that it signals once
// per queued message, so that the scheduler runs its work one message at a time. The handling of
// each agent action is added by the station's handlers (handle()).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>

#include "libcommon/core/message_storage.h"
#include "libcommon/os/event.h"
#include "libcommon/tools/thread_annotations.h"
#include "qxlinuxserver/queues/storage.h"

namespace qx {

class agent_station {
public:
    // A station that is online this long after its last message.
    static constexpr std::chrono::seconds online_time{600};

    // No event, empty id, default flag set.
    agent_station();
    // Throws a system error when the schedule event cannot be created. Processed messages are
    // erased from Inbox (null: the data facade's message store).
    agent_station(station_id&& Id, bool Default, storage_queue_db_ptr Inbox = nullptr);
    virtual ~agent_station() = default;
    agent_station(const agent_station&) = delete;
    agent_station& operator=(const agent_station&) = delete;

    // Queues Message, then records the time and signals the schedule event once.
    void add_message(message_storage_ptr Message);
    // The automatic-reset counting event the scheduler registers; null for a default station.
    event_ptr get_schedule_event() const { return add_message_; }
    // Handles the oldest queued message, if any, then erases its inbox row. Failures of the
    // handling leave it, and the row stays for the next start.
    virtual void work_queue();
    bool get_online() const;

    const station_id& get_id() const { return station_id_; }
    bool is_default() const { return default_; }
    std::size_t queued();

protected:
    // The oldest queued message, or null when the queue is empty.
    message_storage_ptr take_message();
    // Runs the message's action. No action is known until the handlers are added.
    virtual void handle(const message_storage_ptr& Message);

private:
    // Constant after construction.
    const station_id station_id_;
    const bool default_;
    const event_ptr add_message_;
    const storage_queue_db_ptr inbox_;

    qx::mutex queue_lock_;
    std::deque<message_storage_ptr> queue_ QX_GUARDED_BY(queue_lock_);
    // Time of the last add_message, in system-clock ticks; the epoch at first.
    std::atomic<std::chrono::system_clock::rep> last_message_{0};
};

using agent_station_ptr = std::shared_ptr<agent_station>;

}  // namespace qx
