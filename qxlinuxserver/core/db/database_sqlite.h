// The SQLite back end: one connection to one database file, reached through the run-time binding
// of the client library. Statements come from the SQLite dialect of the catalogue, bound by
// parameter name; result rows are typed by the catalogue's column defaults. The connection keeps
// each catalogued statement prepared (one per statement index), resets and unbinds it after
// every use, and finalizes them all when it closes; SQLite prepares one again by itself when the
// schema has changed.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <string_view>
#include <thread>
#include <utility>

#include "libcommon/core/columns_type.h"
#include "qxlinuxserver/core/db/database.h"
#include "qxlinuxserver/ext/sqlite_so.h"

namespace qx {

// One prepared statement: local to one call and finalized when it goes, or borrowed from the
// connection's cache and reset and unbound when it goes.
class sqlite_statement {
public:
    // Result column name to its 0-based index; a name given twice keeps its last index.
    using column_map = std::map<std::string, int>;
    // (column name, index) to the column's default value, whose type decides how it is read.
    using default_row = std::map<std::pair<std::string, int>, columns_value>;

    explicit sqlite_statement(const db::sqlite_so& so) : so_(so) {}
    sqlite_statement(const db::sqlite_so& so, sqlite3_stmt* borrowed) : so_(so), stmt_(borrowed), owned_(false) {}
    ~sqlite_statement();

    sqlite_statement(const sqlite_statement&) = delete;
    sqlite_statement& operator=(const sqlite_statement&) = delete;

    // sqlite3_prepare_v2 of the whole text; the SQLite result code.
    int prepare(sqlite3* db, const std::string& sql);
    int step() const;
    sqlite3_stmt* handle() const { return stmt_; }

    // Binds every entry whose name the statement has (as ":name"); other names are skipped.
    // The first failing SQLite result code, or SQLITE_OK.
    int bind_params(const sql_param& params) const;
    int bind_value(const std::string& name, const columns_value& value) const;
    int bind_value(const std::string& name, int value) const;
    int bind_value(const std::string& name, long value) const;
    int bind_value(const std::string& name, long long value) const;
    int bind_value(const std::string& name, bool value) const;
    int bind_value(const std::string& name, const std::string& value) const;
    int bind_value(const std::string& name, const bytes& value) const;
    int bind_value(const std::string& name, const uuid& value) const;
    int bind_value(const std::string& name, db_null value) const;

    column_map get_columns() const;
    // Raises the unknown-field error for a column without a default.
    static default_row get_default_row(const column_map& columns);
    // The current result row; columns holding SQL NULL are left out.
    columns_type get_row(const default_row& row) const;

    // Each reads one column of the current row; false, without reading, when it is SQL NULL.
    bool get_value(int column, int& value) const;
    bool get_value(int column, long& value) const;
    bool get_value(int column, long long& value) const;
    bool get_value(int column, bool& value) const;
    bool get_value(int column, std::string& value) const;
    bool get_value(int column, bytes& value) const;
    bool get_value(int column, uuid& value) const;

private:
    // 0 when the statement has no parameter of that name.
    int index_of(const std::string& name) const;
    bool is_null(int column) const;

    const db::sqlite_so& so_;
    sqlite3_stmt* stmt_ = nullptr;
    bool owned_ = true;
};

class database_sqlite : public database {
public:
    // Open flags: read-write, create, full mutex, shared cache, and no symbolic link as the file.
    static constexpr int open_flags = 0x01030006;
    static constexpr int busy_timeout_ms = 5000;

    // Loads the client library and initialises it; `filename` names the database file.
    explicit database_sqlite(std::string filename);
    // The same with another client library file (tests use stand-ins).
    database_sqlite(std::string filename, const std::string& library);
    ~database_sqlite() override;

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

    // The number of statements the connection holds prepared.
    std::size_t cached_statements() const;

    // Raises the connection's current SQLite error.
    [[noreturn]] void throw_sqlite_exception(std::string_view file, int line) const;

private:
    // A statement of the connection's cache and what its results are read with.
    struct cached {
        std::string text;
        sqlite3_stmt* stmt = nullptr;
        int columns = -1;  // result columns `defaults` was built for
        sqlite_statement::default_row defaults;
    };

    // The cached statement of `index` with that text: prepared on first use and again when the
    // text differs (a filter of another shape). Connection mutex held.
    cached& statement_for(sql_index index, const std::string& text);
    // Types the result columns; again only when their number changed. Connection mutex held.
    void check_columns(cached& entry) const;
    void clear_cache();

    // Runs one insert, update or remove; `result` reads the outcome while the connection is
    // still locked, so concurrent writers never see each other's row id or change count.
    template <typename Result>
    auto run_change(sql_index sql, const sql_param& params, Result result);
    int end_transaction(const char* sql, bool commit);
    [[noreturn]] static void throw_transaction_error(const std::string& message, int code, int line);
    void check_open() const;
    // Refuses a statement of this thread's transaction once SQLite has rolled it back on its own
    // (after a full disk or an I/O error): run outside it, the statement would be committed alone.
    // Connection mutex held.
    void check_transaction() const;
    // A new database file is made 0600 (its missing folders 0700) before SQLite opens it. An
    // existing one must be a regular file, not a symbolic link; one that others may read or write
    // is made 0600 (with its journal files), or refused when that is not possible.
    void create_file() const;

    db::sqlite_so so_;
    std::string filename_;
    // Set by open, cleared by close.
    sqlite3* db_ = nullptr;
    // The thread whose transaction holds the connection mutex; guarded by that mutex.
    std::thread::id trans_owner_;
    // Statements prepared on db_, by statement index; guarded by the connection mutex.
    std::unordered_map<sql_index, cached> cache_;
};

}  // namespace qx
