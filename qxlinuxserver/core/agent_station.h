// The server end of one agent: its queue of stored requests, the schedule event that it signals
// once per queued request, its action map with the gate of every entry, and the handling of one
// request per run: parse, gate, handler, then the reply stored in the outbox together with the
// removal of the request's inbox row.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "libcommon/core/message_storage.h"
#include "libcommon/core/records/action_exeid.h"
#include "libcommon/core/records/agent_message.h"
#include "libcommon/os/event.h"
#include "libcommon/tools/thread_annotations.h"
#include "qxlinuxserver/core/dynamic_field.h"
#include "qxlinuxserver/core/entities_db.h"
#include "qxlinuxserver/queues/storage.h"

namespace qx {

// The stores a station works on; a null member is taken from the data facade when used.
struct agent_station_services {
    entities_db_ptr entities;
    storage_queue_db_ptr messages;
    // The agents' dynamic fields of resources.
    std::shared_ptr<dynamic_field> dfield;
};

class agent_station {
public:
    using handler = std::function<agent::message_ptr(const agent::message_ptr&)>;
    using actions = std::unordered_map<std::int32_t, handler>;

    // A station that is online this long after its last request.
    static constexpr std::chrono::seconds online_time{600};

    // Bounds of what one request may carry (its transaction holds the store for everyone).
    static constexpr std::size_t max_records = 100;
    static constexpr std::size_t max_name = 255;  // user and host names, addresses
    static constexpr std::size_t max_id = 256;    // key-container ids
    static constexpr std::size_t max_container = 64 * 1024;  // containers, key parameters, keys
    static constexpr std::size_t max_date = 64;
    // Length of an agent's text inside an audit record.
    static constexpr std::size_t max_audit_text = 128;

    // Unregistered: empty id, not default, no event, no actions; never online.
    agent_station();
    // Throws a system error when the schedule event cannot be created.
    agent_station(station_id Id, bool Default, agent_station_services Services = {});
    // Requests are erased from (and replies stored in) Inbox; the entity store is the facade's.
    agent_station(station_id Id, bool Default, storage_queue_db_ptr Inbox);
    virtual ~agent_station() = default;
    agent_station(const agent_station&) = delete;
    agent_station& operator=(const agent_station&) = delete;

    // Queues Message, then records the time and signals the schedule event once.
    void add_message(message_storage_ptr Message);
    // The counting event the scheduler registers; null for an unregistered station.
    event_ptr get_schedule_event() const { return add_message_; }
    // Handles the oldest queued request, if any; an empty queue does nothing. Never throws.
    virtual void work_queue();
    bool get_online() const;

    const station_id& get_id() const { return station_id_; }
    bool is_default() const { return default_kkp_; }
    std::size_t queued();

    // The reply to one parsed request: the handler's, or the error reply of its failure.
    agent::message_ptr process(const agent::message_ptr& Request);
    // The error reply for the exception being handled, after its audit and text-log lines.
    static agent::message_ptr error_reply();
    // The reply's error.from for an exception: the code's text without source location or
    // database detail.
    static std::string error_text(const std::exception& Error);
    // An agent's text as it goes into an audit record: control bytes escaped, cut to
    // max_audit_text bytes on a character boundary.
    static std::string audit_text(const std::string& Text);

protected:
    // The oldest queued request, or null when the queue is empty.
    message_storage_ptr take_message();
    // One taken request: its reply is stored in the outbox and its inbox row erased together.
    virtual void handle(const message_storage_ptr& Message);

    // The workstation row of this station (aws joined with its key container: "id", "hostName",
    // "ip", "liveStatus", "isBlocked", "isDelete", "isAfs"), read by the gate of the request
    // being handled; null for the default station. Valid only inside a handler.
    const std::shared_ptr<storage_row::aw>& station_aw() const { return station_aw_; }
    // Its row id; raises access_denied when the station has none.
    db_row_id station_aw_id() const;

    // Enrolment.
    agent::message_ptr exe_registration(const agent::message_ptr& Request);
    agent::message_ptr exe_user_state(agent::message_ptr Request);
    agent::message_ptr exe_add_user(const agent::message_ptr& Request);
    agent::message_ptr exe_upd_user(const agent::message_ptr& Request);
    // Resources and keys.
    agent::message_ptr exe_user_res(const agent::message_ptr& Request);
    agent::message_ptr exe_res_update_key(const agent::message_ptr& Request);
    agent::message_ptr exe_res_aw(const agent::message_ptr& Request);
    agent::message_ptr exe_res_update_dfield(const agent::message_ptr& Request);
    agent::message_ptr exe_get_res(const agent::message_ptr& Request);
    // File-system agents.
    agent::message_ptr exe_fs_registration(const agent::message_ptr& Request);
    agent::message_ptr exe_fs_res(const agent::message_ptr& Request);
    agent::message_ptr exe_reskeykkp(const agent::message_ptr& Request);
    agent::message_ptr exe_upd_reskeykkp(const agent::message_ptr& Request);
    // Events, diagnostics, access lists and dictionaries.
    agent::message_ptr exe_event(const agent::message_ptr& Request);
    agent::message_ptr exe_diag(const agent::message_ptr& Request);
    agent::message_ptr exe_access_list(const agent::message_ptr& Request);
    agent::message_ptr exe_dictionary(const agent::message_ptr& Request);

    // Sends an unsolicited message to the workstation of that row id.
    void send_mail_aw(db_row_id AwId, agent::message_ptr Message);

    entities_db_ptr entities() const;
    storage_queue_db_ptr messages() const;
    std::shared_ptr<dynamic_field> dfield() const;

    // Request checks shared by the handlers; each refuses with invalid_argument.
    // At most max_records records.
    static void check_records(const agent::message_ptr& Request);
    // The request's records as Record, after check_records.
    template <typename Record>
    static std::vector<std::shared_ptr<Record>> records_of(const agent::message_ptr& Request) {
        check_records(Request);
        std::vector<std::shared_ptr<Record>> lList;
        Request->data.records >> lList;
        return lList;
    }
    // Given, not empty, at most Max bytes.
    static void check_bytes(const property<bytes>& Value, std::size_t Max);
    static void check_text(const property<std::string>& Value, std::size_t Max, bool AllowEmpty = false);

private:
    enum class gate { open, default_only, not_default };
    void build_actions();
    void add(action_exeid Action, gate Gate, handler Handler);
    // Refuses a non-default station whose workstation is missing, blocked or deleted, and keeps
    // its row for the handler.
    void check_workstation();
    // Stores a message for Station in the outbox under a fresh IV; with a Request row id, in the
    // same transaction as that inbox row's removal. False when the request was already answered.
    bool store_mail(const station_id& Station, const message_id& Id, bytes&& Body, db_row_id Request);

    // Constant after construction.
    const station_id station_id_;
    const bool default_kkp_ = false;
    const event_ptr add_message_;
    const agent_station_services services_;
    actions actions_;  // filled in the constructor, read-only afterwards

    // Only the station's worker touches it, one request at a time.
    std::shared_ptr<storage_row::aw> station_aw_;

    qx::mutex queue_lock_;
    std::deque<message_storage_ptr> queue_ QX_GUARDED_BY(queue_lock_);
    // Time of the last add_message, in system-clock ticks; the epoch at first.
    std::atomic<std::chrono::system_clock::rep> online_{0};
};

using agent_station_ptr = std::shared_ptr<agent_station>;

}  // namespace qx
