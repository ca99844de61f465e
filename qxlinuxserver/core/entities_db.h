// The entity store: one database back end chosen by connector name, with transactions and typed
// row selection. Shared by every thread that holds its pointer; the back end serialises them.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "libcommon/core/columns_type.h"
#include "qxlinuxserver/core/db/database.h"
#include "qxlinuxserver/core/entities_db_object.h"
#include "qxlinuxserver/core/entities_db_request.h"

namespace qx {

// What `select` of a request class returns: one row object or a list, and of which row class.
template <typename Request>
struct select_traits;

#define QX_SELECT_SHAPE(request, row_class, is_list)                                                               \
    template <>                                                                                                    \
    struct select_traits<db_select::request> {                                                                     \
        using row = storage_row::row_class;                                                                        \
        static constexpr bool list = is_list;                                                                      \
    }

QX_SELECT_SHAPE(access_list, access_list, false);
QX_SELECT_SHAPE(access_lists, access_list, true);
QX_SELECT_SHAPE(admins, admin, true);
QX_SELECT_SHAPE(agentfs, afs, true);
QX_SELECT_SHAPE(agentfs_resources, resource, true);
QX_SELECT_SHAPE(agents_config, agents_config, false);
QX_SELECT_SHAPE(agents_configs, agents_config, true);
QX_SELECT_SHAPE(auth, auth, false);
QX_SELECT_SHAPE(aw, aw, false);
QX_SELECT_SHAPE(aws, aw, true);
QX_SELECT_SHAPE(aws_resources, aws_resource, true);
QX_SELECT_SHAPE(db_config, db_config, false);
QX_SELECT_SHAPE(dictionary_algorithm, dictionary, true);
QX_SELECT_SHAPE(dictionary_cmd, dictionary, true);
QX_SELECT_SHAPE(dictionary_event, dictionary, true);
QX_SELECT_SHAPE(dictionary_fstype, dictionary, true);
QX_SELECT_SHAPE(dictionary_message, dictionary, true);
QX_SELECT_SHAPE(dictionary_rectype, dictionary, true);
QX_SELECT_SHAPE(dictionary_resource, dictionary, true);
QX_SELECT_SHAPE(dictionary_status, dictionary, true);
QX_SELECT_SHAPE(event, event, true);
QX_SELECT_SHAPE(events, event, true);
QX_SELECT_SHAPE(main_keypair, main_keypair, false);
QX_SELECT_SHAPE(message_agent, message_storage, false);
QX_SELECT_SHAPE(message_mail, message_storage, false);
QX_SELECT_SHAPE(notify, notify, true);
QX_SELECT_SHAPE(pattern, pattern, false);
QX_SELECT_SHAPE(pattern_bindings, pattern, true);
QX_SELECT_SHAPE(patterns, pattern, true);
QX_SELECT_SHAPE(resource, resource, false);
QX_SELECT_SHAPE(resourcekey, resourcekey, false);
QX_SELECT_SHAPE(resources, resource, true);
QX_SELECT_SHAPE(resources_journal, resource_journal, true);
QX_SELECT_SHAPE(user, user, false);
QX_SELECT_SHAPE(users, user, true);

#undef QX_SELECT_SHAPE

class entities_db {
public:
    // "sqlite" (the connection names the database file) or "postgresql" (a libpq connection
    // string); any other name raises. The back end is built, not opened.
    entities_db(const std::string& connector, const std::string& connection);
    // The store over a back end built by the caller (a test hands in exactly the one it needs);
    // a null back end raises.
    explicit entities_db(std::unique_ptr<database> backend);
    virtual ~entities_db() = default;

    entities_db(const entities_db&) = delete;
    entities_db& operator=(const entities_db&) = delete;

    void open() { db_->open(); }
    void close() { db_->close(); }
    bool is_open() const { return db_->is_open(); }
    int transaction_begin() { return db_->transaction_begin(); }
    int transaction_commit() { return db_->transaction_commit(); }
    int transaction_rollback() { return db_->transaction_rollback(); }
    void execute(const std::string& sql) { db_->execute(sql); }
    bool is_table_exist(const std::string& table) { return db_->is_table_exist(table); }

    // Runs the schema script only when the file exists.
    void load_ddl_file(const std::string& file);
    // Runs a one-time script and deletes it once it ran.
    void maintenance_file(const std::string& file);

    // One row object (null when nothing matched) or a list, by the request's class.
    template <typename Request>
    auto select(Request&& request) {
        using traits = select_traits<std::remove_cvref_t<Request>>;
        if constexpr (traits::list)
            return select_rows<typename traits::row>(std::forward<Request>(request));
        else
            return select_row<typename traits::row>(std::forward<Request>(request));
    }

    // The first matching row; the back end stops reading there.
    template <typename Row>
    std::shared_ptr<Row> select_row(db_select::base_select request) {
        rows_type rows = db_->select(std::move(request), 1);
        if (rows.empty()) return nullptr;
        return std::make_shared<Row>(std::move(rows.front()));
    }

    template <typename Row>
    std::vector<std::shared_ptr<Row>> select_rows(db_select::base_select request) {
        rows_type rows = db_->select(std::move(request));
        std::vector<std::shared_ptr<Row>> out;
        out.reserve(rows.size());
        for (auto& row : rows) out.push_back(std::make_shared<Row>(std::move(row)));
        return out;
    }

    // The raw rows of a select.
    rows_type select_columns(db_select::base_select request) { return db_->select(std::move(request)); }

    db_row_id insert(db_insert::base_insert request) { return insert_row(std::move(request)); }
    int update(db_update::base_update request) { return update_row(std::move(request)); }
    int remove(db_remove::base_remove request) { return remove_row(std::move(request)); }

    db_row_id insert_row(db_insert::base_insert request) { return db_->insert(std::move(request)); }
    int update_row(db_update::base_update request) { return db_->update(std::move(request)); }
    int remove_row(db_remove::base_remove request) { return db_->remove(std::move(request)); }

private:
    // Sole owner; constant after construction.
    std::unique_ptr<database> db_;
};

using entities_db_ptr = std::shared_ptr<entities_db>;

class entities_creator {
public:
    // An opened store; a failing open releases it and propagates.
    static entities_db_ptr create(const std::string& connector, const std::string& connection);
};

// A transaction for one scope: begun when made, rolled back at scope end unless it was committed
// or rolled back. commit() and rollback() return 0; a failure raises the back end's coded error
// (after a failed COMMIT the transaction is over, rolled back by the back end).
class trans_guard {
public:
    // Raises when BEGIN fails: the changes that follow must not run outside a transaction.
    explicit trans_guard(entities_db_ptr database);
    ~trans_guard();

    trans_guard(const trans_guard&) = delete;
    trans_guard& operator=(const trans_guard&) = delete;

    int commit();
    int rollback();
    bool is_complete() const { return isComplete_; }

private:
    entities_db_ptr database_;
    bool isComplete_ = false;
};

}  // namespace qx
