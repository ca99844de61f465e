// The persistent agent message store: the inbox of received agent messages (messages_agent) and
// the outbox of mail waiting for its agent (messages_mail), in a database of their own.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libcommon/core/message_storage.h"
#include "libcommon/os/event.h"
#include "libcommon/tools/thread_annotations.h"
#include "qxlinuxserver/core/entities_db.h"

namespace qx {

class storage_queue_impl {
public:
    // Opens the store's database through the entity-store factory; its failures propagate.
    storage_queue_impl(const std::string& connector, const std::string& connection);
    // The store over an entity store of its own that the caller built (opened when it is not);
    // a null store raises.
    explicit storage_queue_impl(entities_db_ptr db);

    storage_queue_impl(const storage_queue_impl&) = delete;
    storage_queue_impl& operator=(const storage_queue_impl&) = delete;

    // Runs the schema script when it exists and one of the two tables is missing.
    void load_ddl_file(const std::string& file);

    // Stores an inbound message, sets its id and signals the inbox event. Raises when the
    // message could not be stored; it must then not be confirmed to the agent.
    void push_agent(const message_storage_ptr& message);
    // The next inbox message after the cursor (the cursor moves to it), or null. The row stays.
    message_storage_ptr pop_agent();
    // Deletes one inbox row; false when there was none or the deletion was not committed.
    bool erase_agent(db_row_id id);
    // Stores the reply in the outbox and deletes the request's inbox row (none when 0) in one
    // transaction; raises when it was not committed, and then neither happened. False, with
    // nothing stored, when the request row was no longer there (it was answered before).
    bool reply_agent(db_row_id request, const message_storage_ptr& reply);

    // Counts one start-up replay of an inbox row; false when the row has been replayed
    // max_replays times already, and is then set aside: kept in the inbox, never read again.
    static constexpr int max_replays = 5;
    bool count_replay(db_row_id id);

    // Stores a message for an agent and sets its id. Raises when it could not be stored.
    void push_mail(const message_storage_ptr& message);
    // The station's oldest mail, or null. The row stays until erase_mail.
    message_storage_ptr pop_mail(const station_id& station);
    // Deletes the station's mail with that message id; other stations' rows are never touched.
    bool erase_mail(const station_id& station, const message_id& message);
    // The station's oldest mail that carries one of the message ids, or null. The row stays.
    message_storage_ptr pop_mail(const station_id& station, const std::vector<message_id>& messages);
    // Deletes the one outbox row Id when it is the station's; a reply may reuse its request's id,
    // so a confirmation names the row that was offered.
    bool erase_mail_row(const station_id& station, db_row_id id);

    // The inbox event: signalled once for every stored inbox message.
    event_ptr get_update_agent() { return commit_agent_; }

private:
    // Insert and commit in one transaction; the new row id.
    db_row_id push(const message_storage_ptr& message, bool inbox);
    bool erase(db_remove::base_remove request);
    void upgrade_schema();

    // Constant after construction.
    entities_db_ptr db_;
    event_ptr commit_agent_;

    // Lock order: cursor_lock_, then the database's transaction lock.
    qx::mutex cursor_lock_;
    db_row_id last_agent_ QX_GUARDED_BY(cursor_lock_) = 0;
};

using storage_queue_db_ptr = std::shared_ptr<storage_queue_impl>;

}  // namespace qx
