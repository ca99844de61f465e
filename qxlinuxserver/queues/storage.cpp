// Inbox and outbox operations, each in one transaction of the store's own connection.
#include "qxlinuxserver/queues/storage.h"

#include <sys/stat.h>

#include <limits>
#include <utility>

#include "libcommon/core/qxls_exception.h"

namespace qx {

namespace {

bool path_exists(const std::string& file) {
    struct stat st{};
    return ::stat(file.c_str(), &st) == 0;
}

void check_record(const message_storage_ptr& message) {
    if (!message) qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, true, QX_FILE, __LINE__);
}

}  // namespace

storage_queue_impl::storage_queue_impl(const std::string& connector, const std::string& connection)
    : commit_agent_(std::make_shared<event>(false)) {
    db_ = entities_creator::create(connector, connection);
}

storage_queue_impl::storage_queue_impl(entities_db_ptr db)
    : db_(std::move(db)), commit_agent_(std::make_shared<event>(false)) {
    if (!db_) qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, true, QX_FILE, __LINE__);
    if (!db_->is_open()) db_->open();
}

void storage_queue_impl::load_ddl_file(const std::string& file) {
    if (db_->is_table_exist("messages_mail") && db_->is_table_exist("messages_agent")) {
        upgrade_schema();
        return;
    }
    if (!path_exists(file)) return;
    db_->load_ddl_file(file);
    // A site's own script may still make the inbox of earlier versions.
    if (db_->is_table_exist("messages_agent")) upgrade_schema();
}

void storage_queue_impl::upgrade_schema() {
    // Stores made by earlier versions: the outbox's order index, and the inbox's replay count
    // (the probe, the inbox read itself past the last possible id, reads no row).
    db_->execute("CREATE INDEX IF NOT EXISTS messages_mail_station_order ON messages_mail (station_id, id);");
    try {
        db_->select(db_select::message_agent().id(std::numeric_limits<db_row_id>::max()));
    } catch (const qxls_exception&) {
        db_->execute("ALTER TABLE messages_agent ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;");
    }
}

db_row_id storage_queue_impl::push(const message_storage_ptr& message, bool inbox) {
    trans_guard guard(db_);
    auto row = storage_row::transform::to_row<storage_row::message_storage>(message);
    db_row_id id = inbox ? db_->insert(db_insert::message_agent().create(*row))
                         : db_->insert(db_insert::message_mail().create(*row));
    // A failed commit raises; the message is then not stored.
    guard.commit();
    return id;
}

void storage_queue_impl::push_agent(const message_storage_ptr& message) {
    check_record(message);
    {
        // Held across the insertion so that a pop never sees the cursor while ids are reused.
        qx::lock_guard lock(cursor_lock_);
        db_row_id id = push(message, true);
        message->id = id;
        // A database that hands out a lower id than one already read (its table was emptied and
        // its keys restart) must not leave the new row behind the cursor.
        if (id <= last_agent_) last_agent_ = id - 1;
    }
    commit_agent_->signal();
}

message_storage_ptr storage_queue_impl::pop_agent() {
    qx::lock_guard lock(cursor_lock_);
    // One statement reading one row needs no transaction of its own; a writer's transaction on
    // the connection is waited for all the same.
    auto row = db_->select(db_select::message_agent().id(last_agent_));
    if (!row) return nullptr;
    auto record = storage_row::transform::to_message<message_storage>(row);
    last_agent_ = record->id.get();
    return record;
}

bool storage_queue_impl::erase(db_remove::base_remove request) {
    trans_guard guard(db_);
    int removed = db_->remove(std::move(request));
    try {
        guard.commit();
    } catch (const qxls_exception&) {
        return false;
    }
    return removed > 0;
}

bool storage_queue_impl::erase_agent(db_row_id id) { return erase(db_remove::message_agent().id(id)); }

bool storage_queue_impl::reply_agent(db_row_id request, const message_storage_ptr& reply) {
    check_record(reply);
    trans_guard guard(db_);
    // A request row already gone was answered before: no second reply.
    if (request != 0 && db_->remove(db_remove::message_agent().id(request)) == 0) {
        guard.rollback();
        return false;
    }
    auto row = storage_row::transform::to_row<storage_row::message_storage>(reply);
    const db_row_id id = db_->insert(db_insert::message_mail().create(*row));
    guard.commit();
    reply->id = id;
    return true;
}

bool storage_queue_impl::count_replay(db_row_id id) {
    static_assert(max_replays == 5, "the statements' limit");
    trans_guard guard(db_);
    const bool counted = db_->update(db_update::message_agent().replay(id)) > 0;
    if (!counted) db_->update(db_update::message_agent().aside(id));
    // A failed commit raises: the replay stops and the row keeps its count.
    guard.commit();
    return counted;
}

void storage_queue_impl::push_mail(const message_storage_ptr& message) {
    check_record(message);
    message->id = push(message, false);
}

message_storage_ptr storage_queue_impl::pop_mail(const station_id& station) {
    auto row = db_->select(db_select::message_mail().station_id(station));
    if (!row) return nullptr;
    return storage_row::transform::to_message<message_storage>(row);
}

bool storage_queue_impl::erase_mail(const station_id& station, const message_id& message) {
    return erase(db_remove::message_mail().message_id(station, message));
}

message_storage_ptr storage_queue_impl::pop_mail(const station_id& station, const std::vector<message_id>& messages) {
    std::shared_ptr<storage_row::message_storage> oldest;
    db_row_id oldest_id = 0;
    {
        trans_guard guard(db_);
        for (const message_id& m : messages) {
            auto row = db_->select(db_select::message_mail().message_id(station, m));
            if (!row) continue;
            const auto id = row->get<long long>("id");
            if (!oldest || id < oldest_id) {
                oldest = std::move(row);
                oldest_id = id;
            }
        }
        guard.rollback();
    }
    if (!oldest) return nullptr;
    return storage_row::transform::to_message<message_storage>(oldest);
}

bool storage_queue_impl::erase_mail_row(const station_id& station, db_row_id id) {
    return erase(db_remove::message_mail().row(station, id));
}

}  // namespace qx
