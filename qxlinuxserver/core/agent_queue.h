// The application end of the agents' channel: it runs the agents server and serves its three
// callbacks (an inbound message is opened, verified and stored before it is confirmed; mail is
// served from the outbox under the asking connection's key; the handshake's key source), hands
// stored inbox rows to the dispatcher (all waiting rows at start-up, then each new row), and keeps
// the session keys and key parameters of the stations in caches in front of the auth table.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "libcommon/core/app_config.h"
#include "libcommon/core/message_storage.h"
#include "libcommon/core/thread_pool.h"
#include "libcommon/ext/pool_vantora.h"
#include "libcommon/ext/replay_window.h"
#include "libcommon/ext/socket_agents.h"
#include "libcommon/ext/transport.h"
#include "libcommon/os/event.h"
#include "libcommon/tools/thread_annotations.h"
#include "qxlinuxserver/core/entities_db.h"
#include "qxlinuxserver/queues/storage.h"

namespace qx {

// Hands one stored inbound message to its station; false (or an exception) when it could not,
// and the queue hands the row on again later.
using receive_message_callback = std::function<bool(message_storage_ptr)>;

// What the queue works with. A part left empty is taken from the server's facades at init.
struct agent_queue_parts {
    entities_db_ptr entities;        // the auth table
    storage_queue_db_ptr messages;   // inbox and outbox
    thread_pool_ptr pool;            // runs the inbox task
    pool_vantora_ptr crypto_pool;    // prepared instances for the handshakes
};

class message_queue_agents : public transport {
public:
    // The built-in user whose container unenrolled agents share.
    static constexpr const char* default_user = "!Agents";
    // Default-station connections whose requests are remembered, and request ids per connection.
    static constexpr std::size_t default_connections = 4096;
    static constexpr std::size_t default_requests = 64;
    // Offered mail rows remembered for their confirmation.
    static constexpr std::size_t offered_rows = 65536;
    // Seconds between retries of a row whose hand-over failed.
    static constexpr long retry_seconds = 1;

    explicit message_queue_agents(agent_queue_parts Parts = {});
    ~message_queue_agents() override;
    message_queue_agents(const message_queue_agents&) = delete;
    message_queue_agents& operator=(const message_queue_agents&) = delete;

    // Replays the inbox through Callback, then (unless closed) starts the agents server and
    // registers the inbox task. Exceptions pass through.
    void init(const app_config_unit& SocketIn, receive_message_callback Callback, const auth_pass& AuthPass);
    // Closes the agents server, then unregisters the inbox task and waits for a run in progress.
    // Safe before init and safe to repeat.
    void close() override;
    transport_type get_type() const override { return e_queue_agent; }
    // The agents server's port; 0 before init.
    int local_port() const { return listener_.local_port(); }

    // The agents server's callbacks.
    void agent_worker(const agent_context_ptr& Context);
    int mail_worker(action_mail Action, const agent_context_ptr& Context);
    void authid_data(const station_id& Id, authid_type Type, bytes& Key);
    // Forgets the station's session key when it is still Key (the key of the connection that
    // failed): a stale connection never wipes a newer key.
    void authid_reset(const station_id& Id, const bytes& Key);

    // The start-up replay and the inbox task's work.
    void load_worker();
    void storage_worker();

    // Whether Id is the container of the user "!Agents". Refresh reads its id again (at each
    // handshake: the tool mode that renews the container may have run meanwhile); otherwise the
    // id read last is used, looked up until found.
    bool is_default_station(const station_id& Id, bool Refresh = false);
    // The default station or one that was it earlier in this process: connections still open on
    // a renewed container's predecessor share its outbox as before.
    bool is_shared_station(const station_id& Id);

private:
    struct retry_state {
        std::atomic<bool> pending{false};
        std::atomic<bool> closed{false};
        event_ptr inbox;
    };

    void resolve_parts();
    bool closed() const { return closed_flag_.load(); }
    // Hands the row on; false when it must be retried.
    bool hand_over(const message_storage_ptr& Message);
    // Hands Row on unless its station already has a row waiting in Waiting; a row not handed on
    // joins the retry list and its station joins Waiting.
    void offer(message_storage_ptr Row, std::set<bytes>& Waiting) QX_REQUIRES(inbox_lock_);
    [[noreturn]] void refuse(const station_id& Id);
    // The session key stored for Id (the one a resumption is offered), empty when there is none.
    bytes stored_key(const station_id& Id);
    // Whether Key is that key.
    bool holds_stored_key(const station_id& Id, const bytes& Key);
    // The default station's connections: who sent which request. False when Id is another
    // connection's request with another body: only a resend of the same body moves its reply.
    bool claim_request(const bytes& Connection, const message_id& Id, const bytes& Hash);
    std::vector<message_id> requests_of(const bytes& Connection);
    static bytes offered_key(const station_id& Station, const message_id& Id);

    // Constant after construction.
    const event_ptr close_;
    socket_async_agents listener_;

    // Written only by init, before the server and the inbox task start.
    agent_queue_parts parts_;
    app_config_unit config_;
    receive_message_callback callback_;
    auth_pass symmkey_pass_;

    std::atomic<bool> closed_flag_{false};

    // Lock order: the key store's lock, then the database's transaction lock, then a cache lock;
    // on reads a cache lock, then the database's. The two caches' locks are never held together.
    qx::mutex lock_key_store_;
    qx::mutex lock_symm_keys_;
    std::map<bytes, bytes> cache_symm_keys_ QX_GUARDED_BY(lock_symm_keys_);  // station: session key
    qx::mutex lock_kparam_;
    std::map<bytes, bytes> cache_kparam_ QX_GUARDED_BY(lock_kparam_);  // station: key parameter

    qx::mutex default_lock_;
    bytes default_id_ QX_GUARDED_BY(default_lock_);  // empty until found
    std::set<bytes> retired_defaults_ QX_GUARDED_BY(default_lock_);  // earlier default ids

    replay_window window_;

    qx::mutex claims_lock_;
    struct claim {
        bytes connection;           // the connection's session key
        std::vector<bytes> hashes;  // the bodies sent under the id, newest last
    };
    static constexpr std::size_t claim_hashes = 8;
    std::map<message_id, claim> claims_ QX_GUARDED_BY(claims_lock_);  // request id: who sent it
    std::map<bytes, std::deque<message_id>> requests_ QX_GUARDED_BY(claims_lock_);
    std::deque<bytes> connections_ QX_GUARDED_BY(claims_lock_);  // oldest first

    qx::mutex offered_lock_;
    std::map<bytes, db_row_id> offered_ QX_GUARDED_BY(offered_lock_);  // station + message id: row
    std::deque<bytes> offered_order_ QX_GUARDED_BY(offered_lock_);

    // Held for a whole run of the inbox task (and of the replay), so close() can wait for one.
    qx::mutex inbox_lock_;
    std::deque<message_storage_ptr> retry_ QX_GUARDED_BY(inbox_lock_);  // failed hand-overs, in id order
    bool registered_ QX_GUARDED_BY(inbox_lock_) = false;
    std::shared_ptr<retry_state> retry_state_ = std::make_shared<retry_state>();
};

using message_queue_agents_ptr = std::shared_ptr<message_queue_agents>;

}  // namespace qx
