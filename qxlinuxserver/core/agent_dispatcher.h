// The application end of the agents' channel above the queue: the registry of agent stations,
// one per station id, each created and registered with the scheduler on its first message; the
// single entry of outbound mail (send_mail stores it in the outbox); the console's view of a
// station's online state.
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>

#include "libcommon/core/app_config.h"
#include "libcommon/core/message_storage.h"
#include "libcommon/core/secure_string.h"
#include "libcommon/tools/thread_annotations.h"
#include "qxlinuxserver/core/agent_queue.h"
#include "qxlinuxserver/core/agent_station.h"
#include "qxlinuxserver/core/scheduler.h"

namespace qx {

struct agent_dispatcher_parts {
    agent_queue_parts queue;  // also the stores and the main pool of the dispatcher
    // Builds a station (id, default flag); empty: a plain agent_station erasing from the inbox.
    std::function<agent_station_ptr(station_id&&, bool)> make_station;
    // The agents socket section and whether the channel is active; unset: the server configuration.
    bool configured = false;
    bool active = false;
    app_config_unit socket;
};

class agent_dispatcher {
public:
    struct bytes_hash {
        std::size_t operator()(const bytes& b) const noexcept;
    };
    using agents_map = std::unordered_map<bytes, agent_station_ptr, bytes_hash>;

    explicit agent_dispatcher(agent_dispatcher_parts Parts = {});
    ~agent_dispatcher();
    agent_dispatcher(const agent_dispatcher&) = delete;
    agent_dispatcher& operator=(const agent_dispatcher&) = delete;

    // Replays the inbox and starts the agents server when the channel is active.
    void run(const auth_pass& AuthPass);
    // Agents server, inbox task, scheduler (waiting for station work), then the registry.
    void close();
    // Stores Message for the station in the outbox, under a fresh IV.
    void send_mail(const station_id& Id, const message_id& MessageId, socket_bytes&& Message);
    // The same on a given message store: Message with its hash under a fresh IV.
    static void store_mail(storage_queue_impl& Store, const station_id& Id, const message_id& MessageId,
                           socket_bytes&& Message);
    // The registered station, or an unregistered placeholder that is never online.
    agent_station_ptr get_agent(const station_id& Id) const;

    message_queue_agents& queue() { return *agents_queue_; }
    std::size_t size() const;

private:
    // Routes the message to its station; false when it could not (reported, never raised).
    bool dispatcher_agent(message_storage_ptr Message);
    bool is_default_agent(const station_id& Id);
    void load_agents() {}
    entities_db_ptr entities();
    storage_queue_db_ptr messages();

    // Constant after construction.
    agent_dispatcher_parts parts_;
    const message_queue_agents_ptr agents_queue_;

    mutable qx::mutex agents_lock_;
    agents_map agents_ QX_GUARDED_BY(agents_lock_);
    scheduler scheduler_;
};

}  // namespace qx
