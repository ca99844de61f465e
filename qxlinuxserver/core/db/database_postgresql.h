// The PostgreSQL back end: one server connection per store, reached through the run-time binding
// of libpq. Statements come from the PostgreSQL dialect of the catalogue, whose #name#
// placeholders become numbered ones; results are read as text, typed by the catalogue's column
// defaults. Each catalogued statement is prepared once per session as a named statement (keyed
// by its statement index) and then only executed; a statement the server no longer accepts (the
// schema changed its result, or it is gone) is prepared again, and a new session starts with
// none. Statements that splice a filter or an id list change their text from call to call and
// are sent whole with PQexecParams. A database missing on the server is created through the maintenance
// database "postgres".
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "libcommon/core/columns_type.h"
#include "libcommon/tools/thread_annotations.h"
#include "qxlinuxserver/core/db/database.h"
#include "qxlinuxserver/ext/pq_so.h"

namespace qx {

// One result set of one statement; released with PQclear when it goes.
class postgresql_result {
public:
    // Result field name to its number; a name given twice keeps its lower number.
    using column_index = std::map<std::string, int>;
    // (column key as the catalogue's defaults spell it, field number) to the typed default.
    using default_row = std::map<std::pair<std::string, int>, columns_value>;

    postgresql_result(const db::postgresql_so& so, PGresult* result) : so_(so), result_(result) {}
    ~postgresql_result();

    postgresql_result(const postgresql_result&) = delete;
    postgresql_result& operator=(const postgresql_result&) = delete;

    PGresult* handle() const { return result_; }
    ExecStatusType status() const;

    column_index get_columns() const;
    // Types every field by the default whose key equals its name without regard to case;
    // a field matching no key raises the unknown-field error.
    static default_row get_default_row(column_index&& columns);
    // One row; fields holding SQL NULL are left out.
    columns_type get_row(const default_row& row, int row_number) const;
    int get_row_count() const;

    // Each converts one field; false, leaving the value alone, when it is SQL NULL.
    bool get_value(int row, int column, long long& value) const;
    bool get_value(int row, int column, bool& value) const;
    bool get_value(int row, int column, bytes& value) const;
    bool get_value(int row, int column, long& value) const;
    bool get_value(int row, int column, int& value) const;
    bool get_value(int row, int column, uuid& value) const;
    bool get_value(int row, int column, std::string& value) const;
    bool get_value(int row, int column, db_null& value) const;

    // Text-form decoders: "t", "true" or "1" in any case is true; hex digit pairs, after an
    // optional leading "\x", are bytes (anything else between them is skipped).
    static bool decode_bool(std::string_view text);
    static bytes decode_hex(std::string_view text);

private:
    const db::postgresql_so& so_;
    PGresult* result_;
};

class database_pq : public database {
public:
    // One parameter ready for the server.
    struct value_format {
        std::string name;
        std::vector<unsigned char> binary;  // the value's bytes, format 1
        std::string string;                 // the value's text, format 0
        int format = 0;                     // 0 text, 1 binary
    };
    // The text with numbered placeholders and the values in placeholder order.
    using prepared_sql = std::pair<std::string, std::vector<value_format>>;

    // Client-side time-outs for a connection string that sets none of its own: a connection
    // attempt gives up after 10 s (unless PGCONNECT_TIMEOUT says otherwise), and TCP keep-alives
    // find a server that stopped answering after 60 s idle + 6 probes 10 s apart.
    static constexpr const char* default_connect_timeout = "10";
    static constexpr const char* default_keepalives_idle = "60";
    static constexpr const char* default_keepalives_interval = "10";
    static constexpr const char* default_keepalives_count = "6";
    // The (keyword, value) pairs given to libpq ahead of the connection string.
    static std::vector<std::pair<const char*, const char*>> client_defaults();

    // Stores the connection string and loads the client library; does not connect. A URI
    // ("postgresql://", "postgres://") must name its database.
    explicit database_pq(const std::string& connection);
    // The same with another client library file (tests use stand-ins).
    database_pq(const std::string& connection, const std::string& library);
    ~database_pq() override;

    database_pq(const database_pq&) = delete;
    database_pq& operator=(const database_pq&) = delete;

    void open() override;
    void close() override;
    bool is_open() const override;
    void load_ddl_file(const std::string& file) override;
    int transaction_begin() override;
    int transaction_commit() override;
    int transaction_rollback() override;
    using database::select;
    rows_type select(db_select::base_select request, std::size_t max_rows) override;
    db_row_id insert(db_insert::base_insert request) override;
    int update(db_update::base_update request) override;
    int remove(db_remove::base_remove request) override;
    void execute(const std::string& sql) override;
    bool is_table_exist(const std::string& table) override;

    // The connection string with its database name replaced by `name`, and the old name
    // (percent-decoded as libpq reads it). A URI keeps its credentials, hosts and query; a
    // string that is no URI comes back unchanged with an empty name.
    static std::pair<std::string, std::string> replace_dbname(const std::string& connection,
                                                              const std::string& name);
    // Every parameter in the map's order; a null value raises.
    static std::vector<value_format> bind_params(sql_param&& params);
    // Each parameter's first #name# becomes $n, numbered in the map's order; parameters the
    // text does not use are dropped.
    static prepared_sql prepare_sql(sql_param&& params, const std::string& sql);
    // The number of statements prepared on the current session.
    std::size_t cached_statements() const;

    // The first line of a libpq error message: the primary message without DETAIL, HINT or
    // CONTEXT lines, which can echo the row's values.
    static std::string primary_message(const char* message);

private:
    // Reconnects a connection that is not OK (open raises inside this thread's transaction: a
    // new session would run the rest outside the transaction).
    void ensure_open() QX_REQUIRES(connection_mutex_);
    void open_locked() QX_REQUIRES(connection_mutex_);
    void execute_locked(const std::string& sql) QX_REQUIRES(connection_mutex_);
    bool connection_ok() const QX_REQUIRES(connection_mutex_);
    PGconn* connect(const std::string& conninfo) const;
    bool make_db();
    // Sends one prepared statement on `conn`; the result is owned by the caller.
    PGresult* run(PGconn* conn, const prepared_sql& statement) const;
    PGresult* run_named(const std::string& name, const std::vector<value_format>& params) const
        QX_REQUIRES(connection_mutex_);
    // Runs a catalogued statement as the session's named statement for `index`, preparing it
    // first when needed; a filtered one goes through run(). The result is owned by the caller.
    PGresult* run_catalogued(sql_index index, const prepared_sql& statement) QX_REQUIRES(connection_mutex_);
    // Whether a failed result says that the named statement no longer fits or is gone.
    bool stale_statement(const PGresult* result) const;
    // Forgets the session's statement for `index`; with `deallocate` the server drops it too
    // (only where it exists: a failed DEALLOCATE would abort a transaction).
    void forget_statement(sql_index index, bool deallocate) QX_REQUIRES(connection_mutex_);
    [[noreturn]] static void throw_not_committed(int code, int line);
    // Runs BEGIN, COMMIT or ROLLBACK.
    void run_fixed(const char* sql);
    // Whether the calling thread holds the transaction (connection_mutex_ held).
    bool owns_transaction() const QX_REQUIRES(connection_mutex_);
    // Notes a server-side failure inside this thread's transaction: the server has aborted it.
    void mark_failed() QX_REQUIRES(connection_mutex_);
    [[noreturn]] void throw_connection_error(PGconn* conn, int code, bool backtrace, int line) const;

    db::postgresql_so db_;
    // Constant after construction.
    const std::string connectionString_;
    // Held by every operation, and from BEGIN to COMMIT or ROLLBACK by the transaction's thread.
    mutable qx::recursive_mutex connection_mutex_;
    PGconn* connect_ QX_GUARDED_BY(connection_mutex_) = nullptr;
    // The thread whose transaction holds connection_mutex_, and its number of holds (nested
    // BEGINs); guarded by connection_mutex_.
    std::thread::id trans_owner_ QX_GUARDED_BY(connection_mutex_);
    int trans_depth_ QX_GUARDED_BY(connection_mutex_) = 0;
    // A statement of the current transaction failed on the server, or its connection was lost:
    // COMMIT can no longer commit. Guarded by connection_mutex_.
    bool trans_failed_ QX_GUARDED_BY(connection_mutex_) = false;
    // The current session's named statements by statement index: the text they were prepared
    // from and their name. Guarded by connection_mutex_.
    struct named_statement {
        std::string text;
        std::string name;
    };
    std::unordered_map<sql_index, named_statement> prepared_ QX_GUARDED_BY(connection_mutex_);
    unsigned long prepared_serial_ QX_GUARDED_BY(connection_mutex_) = 0;  // makes each name new
};

}  // namespace qx
