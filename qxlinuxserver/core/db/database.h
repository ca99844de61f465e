// The interface every database back end implements: connection, schema scripts, transactions and
// the four kinds of catalogued request. The entity store owns exactly one back end.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "libcommon/core/columns_type.h"
#include "qxlinuxserver/core/entities_db_request.h"

namespace qx {

class database {
public:
    // The text of a failed COMMIT on every back end.
    static constexpr const char* not_committed = "The transaction is not committed";

    database() = default;
    virtual ~database() = default;

    database(const database&) = delete;
    database& operator=(const database&) = delete;

    virtual void open() = 0;
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    // Runs every statement of the script file.
    virtual void load_ddl_file(const std::string& file) = 0;
    // 0 on success. A failure raises qxls_exception with exception_codes::db_error and the back
    // end's own code, the same on every back end. A failed COMMIT says `not_committed`; it has
    // ended its transaction (rolled back) and released the connection.
    virtual int transaction_begin() = 0;
    virtual int transaction_commit() = 0;
    virtual int transaction_rollback() = 0;
    static constexpr std::size_t all_rows = static_cast<std::size_t>(-1);
    // Rows in the order the database returns them, at most `max_rows` (reading stops there).
    virtual rows_type select(db_select::base_select request, std::size_t max_rows) = 0;
    rows_type select(db_select::base_select request) { return select(std::move(request), all_rows); }
    // The new row's id.
    virtual db_row_id insert(db_insert::base_insert request) = 0;
    // The number of rows changed.
    virtual int update(db_update::base_update request) = 0;
    // The number of rows removed.
    virtual int remove(db_remove::base_remove request) = 0;
    virtual void execute(const std::string& sql) = 0;
    virtual bool is_table_exist(const std::string& table) = 0;
};

}  // namespace qx
