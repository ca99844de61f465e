// SQLite back end over the run-time client binding.
#include "qxlinuxserver/core/db/database_sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <system_error>
#include <variant>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/os/file.h"
#include "qxlinuxserver/core/db/entities_sql_index.h"
#include "qxlinuxserver/core/db/id_list.h"

namespace qx {

namespace {

// SQLite copies bound text and blobs before the call returns.
const auto transient_copy = reinterpret_cast<sqlite3_destructor_type>(static_cast<std::intptr_t>(-1));

// Holds the connection's own (recursive) mutex for one call: every step of a request, and the
// reads that follow it, see the connection as no other thread can change it meanwhile.
class connection_lock {
public:
    // Needs an open connection, so callers run check_open first. The mutex is recursive: the
    // thread that holds it since BEGIN passes straight through, while other threads wait here
    // until that transaction ends.
    connection_lock(const db::sqlite_so& so, sqlite3* db) : so_(so), mutex_(so.db_mutex(db)) {
        so_.mutex_enter(mutex_);
    }
    ~connection_lock() { so_.mutex_leave(mutex_); }
    connection_lock(const connection_lock&) = delete;
    connection_lock& operator=(const connection_lock&) = delete;

private:
    const db::sqlite_so& so_;
    sqlite3_mutex* mutex_;
};

// An index without SQLite text raises an internal error. The result refers to the catalogue's own
// string, so nothing is copied.
const std::string& statement_text(sql_index sql) {
    const std::string* text = find_sqlite_sql(sql);
    if (!text) qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, __LINE__);
    return *text;
}

// In the all-resources listing three filter fields would be ambiguous across its joins.
std::string qualify_resource_fields(std::string where) {
    // Static, so the patterns are compiled once. The word boundaries keep longer names that merely
    // contain a field name untouched.
    static const std::pair<std::regex, const char*> fields[] = {
        {std::regex(R"(\bawId\b)"), "aws_resources.AwsResAwID"},
        {std::regex(R"(\bexported\b)"), "resource_keys.ResKeyExported"},
        {std::regex(R"(\buserId\b)"), "users_resources.UsersResUserID"},
    };
    // None of the replacement texts contains one of the three words as a whole, so a later pass
    // can't rewrite what an earlier one put in. For example, "userId = 5" becomes
    // "users_resources.UsersResUserID = 5".
    for (const auto& [pattern, column] : fields) where = std::regex_replace(where, pattern, column);
    return where;
}

// The statement text with the filter's condition in place of "%s" and its parameters merged in
// (a name the request already holds keeps the request's value).
std::string build_select_text(const db_select::base_select& request, sql_param& params) {
    std::string text = statement_text(request.sql());
    std::string where;
    if (request.filter().is_where()) {
        // The views in `fields` point into this set's strings, so the set has to outlive the
        // get_where call.
        const sql_field_set& permitted = filter_fields(request.sql());
        std::vector<std::string_view> fields(permitted.begin(), permitted.end());
        auto [condition, filter_params] = request.filter().get_where(true, fields, filter_typed_value);
        for (auto& [name, value] : filter_params) params.try_emplace(name, std::move(value));
        where = std::move(condition);
        if (request.sql() == sql_index::select_resource_all_filter) where = qualify_resource_fields(std::move(where));
    }
    std::size_t splice = text.find("%s");
    if (splice != std::string::npos) {
        // A listing that has only a filtered form lists every row without a condition.
        if (where.empty()) where = " 1 = 1 ";
        // The 2 is the length of "%s"; without a condition, "WHERE %s" becomes "WHERE  1 = 1 ".
        text.replace(splice, 2, where);
    }
    // Runs last, so that it works on the text and parameters with the filter's share already in
    // them.
    db::expand_id_list(text, params, ":", "");
    return text;
}

// `error` is an errno value the caller has saved, since calls made in between may change errno
// itself.
[[noreturn]] void throw_system(int error, const std::string& name, int line) {
    qxls_exception::throw_exception(error, true, "%s (%s)", QX_FILE, line, name);
}

// The -1 fills the place where the SQLite failures pass their result code: these refusals come
// before SQLite is involved.
[[noreturn]] void refuse_file(const std::string& why, int line) {
    qxls_exception::throw_exception(e_database, exception_codes::db_error, false, QX_FILE, line, why, -1);
}

// An existing database file (or, not `required`, one of its journal files when it exists): a
// symbolic link or anything but a regular file is refused; a mode that lets others in is
// narrowed to 0600, and the file refused when it cannot be.
void check_existing(const std::string& file, bool required) {
    // Non-blocking: a FIFO in the file's place must not hang the open.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Saved before the strings below are built, since their allocations may change errno.
        int error = errno;
        if (!required && error == ENOENT) return;
        // O_NOFOLLOW makes the open fail with ELOOP when the last part of the path is a symbolic
        // link.
        if (error == ELOOP)
            refuse_file("The database file " + file + " is a symbolic link: name the file itself", __LINE__);
        throw_system(error, file, __LINE__);
    }
    // Asks the descriptor and not the path, so the type and mode belong to the very file that was
    // opened, even if the name is given to another one meanwhile.
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        ::close(fd);
        throw_system(error, file, __LINE__);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        refuse_file("The database file " + file + " is not a regular file", __LINE__);
    }
    // 077 selects the group and other bits. The mask only takes bits away: 0644 becomes 0600 and
    // 0440 becomes 0400, while 0700 lets nobody else in and is left as it is.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0600) != 0) {
        int error = errno;
        ::close(fd);
        // Four octal digits at most (07777) and the terminating NUL fit in the eight bytes.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        refuse_file("The database file " + file + " may be read by other users (mode " + mode +
                        ") and cannot be made 0600: " + std::generic_category().message(error),
                    __LINE__);
    }
    ::close(fd);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// sqlite_statement

sqlite_statement::~sqlite_statement() {
    // There is no statement before the first prepare, nor after one that failed.
    if (!stmt_) return;
    if (owned_) {
        so_.finalize(stmt_);
    } else {
        // Ends its read and lets go of its values, so the cached statement holds nothing.
        so_.reset(stmt_);
        // A reset alone keeps the bound values, so they have to be cleared separately.
        so_.clear_bindings(stmt_);
    }
}

// Replaces whatever statement the object had: its own is finalized, a borrowed one is just let go
// and stays with the cache. Only the first statement in `sql` is compiled, as no tail pointer is
// taken. After a failure stmt_ is null, so the destructor has nothing to release.
int sqlite_statement::prepare(sqlite3* db, const std::string& sql) {
    if (stmt_ && owned_) so_.finalize(stmt_);
    stmt_ = nullptr;
    owned_ = true;
    return so_.prepare(db, sql.c_str(), -1, &stmt_, nullptr);
}

int sqlite_statement::step() const { return so_.step(stmt_); }

// SQLite's parameter names include their prefix, so "table_name" is looked up as ":table_name".
// Parameter numbers start at 1; 0 means the statement has no such parameter, which the bind_value
// overloads treat as success.
int sqlite_statement::index_of(const std::string& name) const {
    std::string placeholder;
    placeholder.reserve(name.size() + 1);
    placeholder += ':';
    placeholder += name;
    return so_.bind_parameter_index(stmt_, placeholder.c_str());
}

// The map may hold more parameters than the text uses: an unknown name is skipped. The first real
// failure ends the loop, and its code goes to the caller.
int sqlite_statement::bind_params(const sql_param& params) const {
    for (const auto& [name, value] : params) {
        int rc = bind_value(name, value);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

// Picks the overload by the type the variant holds. A new alternative in columns_value needs an
// overload of its own, or the call may convert the value to another type or come back to this
// function.
int sqlite_statement::bind_value(const std::string& name, const columns_value& value) const {
    return std::visit([&](const auto& v) { return bind_value(name, v); }, value);
}

int sqlite_statement::bind_value(const std::string& name, int value) const {
    int index = index_of(name);
    return index ? so_.bind_int(stmt_, index, value) : SQLITE_OK;
}

int sqlite_statement::bind_value(const std::string& name, long value) const {
    int index = index_of(name);
    return index ? so_.bind_int64(stmt_, index, value) : SQLITE_OK;
}

int sqlite_statement::bind_value(const std::string& name, long long value) const {
    int index = index_of(name);
    return index ? so_.bind_int64(stmt_, index, value) : SQLITE_OK;
}

// Stored as the integer 1 or 0, which the bool form of get_value reads back.
int sqlite_statement::bind_value(const std::string& name, bool value) const {
    int index = index_of(name);
    return index ? so_.bind_int(stmt_, index, value ? 1 : 0) : SQLITE_OK;
}

int sqlite_statement::bind_value(const std::string& name, const std::string& value) const {
    int index = index_of(name);
    if (!index) return SQLITE_OK;
    // The length is passed as an int. A larger size could turn negative, which SQLite takes as
    // "read up to the first NUL".
    if (value.size() > static_cast<std::size_t>(INT32_MAX)) return SQLITE_TOOBIG;
    return so_.bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), transient_copy);
}

int sqlite_statement::bind_value(const std::string& name, const bytes& value) const {
    int index = index_of(name);
    if (!index) return SQLITE_OK;
    // A null pointer would bind NULL: empty bytes stay an empty value.
    static const unsigned char empty = 0;
    return so_.bind_blob64(stmt_, index, value.empty() ? &empty : value.data(), value.size(), transient_copy);
}

// Stored as a blob of the 16 raw bytes, not as text; reading it back goes through the bytes
// overload.
int sqlite_statement::bind_value(const std::string& name, const uuid& value) const {
    int index = index_of(name);
    return index ? so_.bind_blob64(stmt_, index, value.data(), 16, transient_copy) : SQLITE_OK;
}

int sqlite_statement::bind_value(const std::string& name, db_null) const {
    int index = index_of(name);
    return index ? so_.bind_null(stmt_, index) : SQLITE_OK;
}

// Maps each result column name to its number, counted from 0, unlike bind parameters. When two
// columns share a name, the later one replaces the earlier.
sqlite_statement::column_map sqlite_statement::get_columns() const {
    column_map columns;
    int count = so_.column_count(stmt_);
    for (int i = 0; i < count; ++i) {
        const char* name = so_.column_name(stmt_, i);
        columns[name ? name : ""] = i;
    }
    return columns;
}

// Fixes the type in which each column will be read: the variant alternative held by the
// catalogue's default decides it. The lookup is by exact name, and a column the catalogue doesn't
// know raises the db_field error.
sqlite_statement::default_row sqlite_statement::get_default_row(const column_map& columns) {
    default_row row;
    for (const auto& [name, index] : columns) {
        auto it = storage_row::default_columns.find(name);
        if (it == storage_row::default_columns.end())
            qxls_exception::throw_exception(e_database, exception_codes::db_field, true, QX_FILE, __LINE__, name);
        row.emplace(std::make_pair(name, index), it->second);
    }
    return row;
}

columns_type sqlite_statement::get_row(const default_row& row) const {
    columns_type out;
    out.reserve(row.size());
    for (const auto& entry : row) {
        // The map's key is (name, number). The number addresses the column in SQLite, the name
        // becomes the key in the returned row.
        const int column = entry.first.second;
        // A copy of the default serves as a typed slot: the visit below overwrites it with the
        // column's value, and if the column is NULL the slot is dropped, so the default itself
        // never reaches the row.
        columns_value value = entry.second;
        bool present = std::visit(
            [&](auto& v) {
                // A default of type db_null gives no type to read the column as, so such a column
                // is left out whatever it holds.
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, db_null>)
                    return false;
                else
                    return get_value(column, v);
            },
            value);
        if (present) out.insert_or_assign(entry.first.first, std::move(value));
    }
    return out;
}

// Asked before the value is fetched, because SQLite leaves the column type undefined once a fetch
// has converted the value.
bool sqlite_statement::is_null(int column) const { return so_.column_type(stmt_, column) == SQLITE_NULL; }

// As in the other overloads, false means SQL NULL and leaves `value` alone. An integer beyond 32
// bits comes back as its lower 32 bits, so wide columns need a long long default.
bool sqlite_statement::get_value(int column, int& value) const {
    if (is_null(column)) return false;
    value = so_.column_int(stmt_, column);
    return true;
}

bool sqlite_statement::get_value(int column, long& value) const {
    if (is_null(column)) return false;
    value = static_cast<long>(so_.column_int64(stmt_, column));
    return true;
}

bool sqlite_statement::get_value(int column, long long& value) const {
    if (is_null(column)) return false;
    value = so_.column_int64(stmt_, column);
    return true;
}

bool sqlite_statement::get_value(int column, bool& value) const {
    if (is_null(column)) return false;
    // Only numbers above zero are true; a negative one reads as false.
    value = so_.column_int(stmt_, column) > 0;
    return true;
}

bool sqlite_statement::get_value(int column, std::string& value) const {
    if (is_null(column)) return false;
    const char* text = so_.column_text(stmt_, column);
    // Copied at once: SQLite's pointer is good only until the next step, reset or conversion of
    // this column.
    value = text ? text : "";
    return true;
}

bool sqlite_statement::get_value(int column, bytes& value) const {
    if (is_null(column)) return false;
    const auto* data = static_cast<const unsigned char*>(so_.column_blob(stmt_, column));
    // Asked after column_blob, so that the size belongs to the form in which the data was
    // returned. An empty blob comes as a null pointer and gives empty bytes, not a missing value.
    int size = so_.column_bytes(stmt_, column);
    if (data && size > 0)
        value.assign(data, data + size);
    else
        value.clear();
    return true;
}

bool sqlite_statement::get_value(int column, uuid& value) const {
    bytes raw;
    if (!get_value(column, raw)) return false;
    // Starts from a fresh uuid, so nothing of the caller's earlier value is there when the bytes
    // are assigned.
    value = uuid();
    value.assign(raw);
    return true;
}

// ---------------------------------------------------------------------------------------------
// database_sqlite

database_sqlite::database_sqlite(std::string filename) : filename_(std::move(filename)) { so_.initialize(); }

database_sqlite::database_sqlite(std::string filename, const std::string& library)
    : so_(library), filename_(std::move(filename)) {
    so_.initialize();
}

database_sqlite::~database_sqlite() {
    // The library goes with the binding: a connection left open would outlive its code.
    try {
        // close() can raise, and an exception leaving a destructor would end the process, hence
        // the catch-all.
        close();
    } catch (...) {
    }
}

// Comes before connection_lock in each operation, because the lock takes its mutex from db_.
void database_sqlite::check_open() const {
    if (!db_) qxls_exception::throw_exception(e_database, exception_codes::db_open, true, QX_FILE, __LINE__);
}

// After some errors, such as a full disk, SQLite rolls the whole transaction back by itself and
// returns to autocommit. The owning thread's next statements would then each commit on their own,
// so they are refused until it ends the transaction. Call with the connection's mutex held, which
// guards trans_owner_.
void database_sqlite::check_transaction() const {
    if (trans_owner_ == std::this_thread::get_id() && so_.get_autocommit(db_) != 0)
        throw_transaction_error("The transaction was rolled back after an earlier error", SQLITE_ABORT, __LINE__);
}

// SQLite keeps only the latest call's error, so this has to run before another call on the
// connection and, when threads share it, under its mutex.
void database_sqlite::throw_sqlite_exception(std::string_view file, int line) const {
    const char* message = db_ ? so_.errmsg(db_) : "no connection";
    int code = db_ ? so_.errcode(db_) : SQLITE_MISUSE;
    qxls_exception::throw_exception(e_database, exception_codes::db_error, true, file, line,
                                    message ? message : "", code);
}

void database_sqlite::create_file() const {
    // For these names SQLite uses a temporary or in-memory database, so there is no file to
    // prepare.
    if (filename_.empty() || filename_ == ":memory:") return;
    // SQLite reads such a name as a URI and makes the file itself, with the umask's mode.
    if (filename_.starts_with("file:"))
        refuse_file("The database file " + filename_ + " is a URI: name the file itself", __LINE__);

    std::filesystem::path parent = std::filesystem::path(filename_).parent_path();
    // A bare file name has no parent: it goes into the current directory.
    if (!parent.empty()) {
        std::filesystem::path partial;
        for (const auto& part : parent) {
            partial /= part;
            // Creates the path level by level: for "/a/b/c.db" it tries "/", "/a" and "/a/b".
            // Directories that exist already answer EEXIST and keep their mode.
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) throw_system(errno, partial.string(), __LINE__);
        }
    }
    // O_EXCL makes creation and the test for an existing file one step, and the file has mode 0600
    // from the start. It stays empty, which SQLite accepts as a new database.
    int fd = ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno != EEXIST) throw_system(errno, filename_, __LINE__);
    // The file was there already.
    check_existing(filename_, true);
    // SQLite's companion files hold database content too, so they get the same checks; each may be
    // absent.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) check_existing(filename_ + suffix, false);
}

void database_sqlite::open() {
    if (db_) qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, __LINE__);
    // Before SQLite's open, which would otherwise create a missing file with a mode left to the
    // umask.
    create_file();

    sqlite3* handle = nullptr;
    int rc = so_.open(filename_.c_str(), &handle, open_flags, nullptr);
    // Kept even on failure: SQLite normally returns a handle then too, which carries the error
    // message and still has to be closed.
    db_ = handle;
    if (rc != SQLITE_OK) {
        if (!db_) qxls_exception::throw_exception(e_database, exception_codes::db_error, true, QX_FILE, __LINE__,
                                                  "out of memory", rc);
        try {
            // Raised before the close, since the message is read from db_. The handler then closes
            // the handle and leaves db_ null, so open can be tried again.
            throw_sqlite_exception(QX_FILE, __LINE__);
        } catch (...) {
            so_.close(db_);
            db_ = nullptr;
            throw;
        }
    }
    try {
        so_.busy_timeout(db_, busy_timeout_ms);
        so_.enable_shared_cache(1);
        // SQLite keeps this setting per connection, so it is set at each open. execute works here
        // because db_ is already set.
        execute("PRAGMA foreign_keys = ON;");
    } catch (...) {
        so_.close(db_);
        db_ = nullptr;
        throw;
    }
}

void database_sqlite::close() {
    // Makes a second close, or one without an open, do nothing.
    if (!db_) return;
    {
        // A transaction this thread still holds ends here; another thread's is waited for.
        sqlite3_mutex* mutex = so_.db_mutex(db_);
        so_.mutex_enter(mutex);
        // This thread holds the mutex twice here, once since transaction_begin and once from the
        // line above, so the transaction's hold is given back in addition to the one released
        // below.
        if (trans_owner_ == std::this_thread::get_id()) {
            so_.exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            trans_owner_ = {};
            so_.mutex_leave(mutex);
        }
        // Statements left unfinalized would keep the connection alive after the close.
        clear_cache();
        so_.mutex_leave(mutex);
    }
    // The mutex belongs to the connection and goes with it, so it has to be released before this
    // point.
    so_.close(db_);
    db_ = nullptr;
}

bool database_sqlite::is_open() const { return db_ != nullptr; }

void database_sqlite::load_ddl_file(const std::string& file) {
    qx::file in;
    in.open(file, qx::file::eRead);
    std::string script;
    char buffer[16384];
    while (std::size_t n = in.read(buffer, sizeof buffer)) script.append(buffer, n);
    // The whole script runs in one call. It stops at the first failing statement, and those before
    // it stay in effect unless a transaction encloses them.
    execute(script);
}

// On success the mutex stays locked until end_transaction or close, which keeps other threads'
// statements out of the transaction. It must therefore be ended on the thread that began it. A
// nested BEGIN gets past the recursive mutex but is refused by SQLite; it gives back only its own
// hold, and the outer transaction goes on.
int database_sqlite::transaction_begin() {
    check_open();
    sqlite3_mutex* mutex = so_.db_mutex(db_);
    so_.mutex_enter(mutex);
    int rc = so_.exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        // Copied while the mutex is held: afterwards another thread's call could replace the
        // message.
        std::string message = so_.errmsg(db_);
        so_.mutex_leave(mutex);
        throw_transaction_error(message, rc, __LINE__);
    }
    trans_owner_ = std::this_thread::get_id();
    return SQLITE_OK;
}

int database_sqlite::transaction_commit() { return end_transaction("COMMIT", true); }

int database_sqlite::transaction_rollback() { return end_transaction("ROLLBACK", false); }

// Ends the transaction and gives back the lock taken by transaction_begin. For the owner the hold
// count goes from 1 to 2 on entry and to 0 after both releases; another thread waits on entry and
// releases only its own hold. Errors are raised after the release, so a failed end leaves nothing
// locked.
int database_sqlite::end_transaction(const char* sql, bool commit) {
    check_open();
    sqlite3_mutex* mutex = so_.db_mutex(db_);
    so_.mutex_enter(mutex);
    bool owner = trans_owner_ == std::this_thread::get_id();
    int rc = so_.exec(db_, sql, nullptr, nullptr, nullptr);
    // Read before the ROLLBACK below replaces it.
    std::string message = rc != SQLITE_OK ? so_.errmsg(db_) : "";
    if (owner) {
        // The lock goes now whatever the result, so a commit that failed must not leave its
        // transaction open for whichever thread comes next.
        if (commit && rc != SQLITE_OK) so_.exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        trans_owner_ = {};
        so_.mutex_leave(mutex);
    }
    so_.mutex_leave(mutex);
    // A failed COMMIT reports the fixed not_committed text and a failed ROLLBACK SQLite's own
    // message, both with SQLite's code.
    if (rc != SQLITE_OK) throw_transaction_error(commit ? std::string(not_committed) : message, rc, __LINE__);
    return SQLITE_OK;
}

void database_sqlite::throw_transaction_error(const std::string& message, int code, int line) {
    qxls_exception::throw_exception(e_database, exception_codes::db_error, true, QX_FILE, line, message, code);
}

// Call with the mutex held and before the connection closes; no borrowed sqlite_statement may
// still be using an entry.
void database_sqlite::clear_cache() {
    for (auto& [index, entry] : cache_) so_.finalize(entry.stmt);
    cache_.clear();
}

std::size_t database_sqlite::cached_statements() const {
    // Without a connection there is no mutex to take, and close has emptied the cache.
    if (!db_) return 0;
    connection_lock lock(so_, db_);
    return cache_.size();
}

// Keeps one prepared statement per index. The same text reuses it; a different one, as when a
// filter changes, finalizes the old statement and prepares anew. Call with the mutex held, and
// don't use the returned entry after another call for the same index with a different text.
database_sqlite::cached& database_sqlite::statement_for(sql_index index, const std::string& text) {
    auto [it, fresh] = cache_.try_emplace(index);
    cached& entry = it->second;
    if (!fresh && entry.text == text) return entry;
    if (entry.stmt) so_.finalize(entry.stmt);
    // Drops the finalized pointer together with the column defaults that belonged to the old text.
    entry = cached{};
    sqlite3_stmt* stmt = nullptr;
    if (so_.prepare(db_, text.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        so_.finalize(stmt);
        // Removes the half-made entry, so that the next call for this index starts afresh.
        cache_.erase(it);
        throw_sqlite_exception(QX_FILE, __LINE__);
    }
    entry.text = text;
    entry.stmt = stmt;
    return entry;
}

// Works out the typed defaults once and reuses them while the column count stays the same, which
// saves the name lookups on repeated selects.
void database_sqlite::check_columns(cached& entry) const {
    int count = so_.column_count(entry.stmt);
    if (count == entry.columns) return;
    sqlite_statement::column_map columns;
    for (int i = 0; i < count; ++i) {
        const char* name = so_.column_name(entry.stmt, i);
        columns[name ? name : ""] = i;
    }
    entry.defaults = sqlite_statement::get_default_row(columns);
    entry.columns = count;
}

rows_type database_sqlite::select(db_select::base_select request, std::size_t max_rows) {
    sql_param params = std::move(request.params());
    // The text is built before the lock is taken, so other threads aren't held up by the filter
    // work.
    std::string text = build_select_text(request, params);
    check_open();

    connection_lock lock(so_, db_);
    check_transaction();
    cached& entry = statement_for(request.sql(), text);
    // Borrows the cached statement. Being declared after the lock, it is destroyed first, so its
    // reset still happens under the mutex.
    sqlite_statement statement(so_, entry.stmt);
    if (statement.bind_params(params) != SQLITE_OK) throw_sqlite_exception(QX_FILE, __LINE__);
    // Before the first step, so an unknown column raises even when there are no rows.
    check_columns(entry);

    rows_type rows;
    // With max_rows 0 the statement is never stepped and the result is empty.
    while (rows.size() < max_rows) {
        int rc = statement.step();
        if (rc == SQLITE_ROW) {
            // A statement that SQLite prepared again for a changed schema may have other columns.
            if (rows.empty()) check_columns(entry);
            columns_type row = statement.get_row(entry.defaults);
            // A row whose columns were all left out is dropped and doesn't count towards max_rows.
            if (!row.empty()) rows.push_back(std::move(row));
        } else if (rc == SQLITE_DONE) {
            break;
        } else {
            // A half-read result is no result.
            throw_sqlite_exception(QX_FILE, __LINE__);
        }
    }
    return rows;
}

// The common path of insert, update and remove. `result` is called with the lock still held, so
// the row id or change count it reads comes from this statement and not from another thread's.
template <typename Result>
auto database_sqlite::run_change(sql_index sql, const sql_param& params, Result result) {
    const std::string& text = statement_text(sql);
    check_open();

    connection_lock lock(so_, db_);
    check_transaction();
    sqlite_statement statement(so_, statement_for(sql, text).stmt);
    if (statement.bind_params(params) != SQLITE_OK) throw_sqlite_exception(QX_FILE, __LINE__);
    // One step runs a change to its end. Anything but SQLITE_DONE counts as failure, a returned
    // row included.
    if (statement.step() != SQLITE_DONE) throw_sqlite_exception(QX_FILE, __LINE__);
    return result();
}

db_row_id database_sqlite::insert(db_insert::base_insert request) {
    // SQLite keeps the last row id per connection: a statement that succeeds without inserting a
    // row would return the id of an earlier insert.
    return run_change(request.sql(), request.params(), [this] { return db_row_id{so_.last_insert_rowid(db_)}; });
}

int database_sqlite::update(db_update::base_update request) {
    // Counts the rows the statement updated, even those whose new values equal the old ones.
    return run_change(request.sql(), request.params(), [this] { return so_.changes(db_); });
}

int database_sqlite::remove(db_remove::base_remove request) {
    // Rows removed through a foreign key's cascade are not in this count.
    return run_change(request.sql(), request.params(), [this] { return so_.changes(db_); });
}

// Accepts several statements in one string. Transactions should go through transaction_begin
// instead: a BEGIN sent here would neither keep the mutex nor set trans_owner_.
void database_sqlite::execute(const std::string& sql) {
    check_open();
    connection_lock lock(so_, db_);
    check_transaction();
    char* error = nullptr;
    int rc = so_.exec(db_, sql.c_str(), nullptr, nullptr, &error);
    // SQLite allocated this text, so its own free releases it; the exception reads the message
    // from the connection instead.
    if (error) so_.free(error);
    if (rc != SQLITE_OK) throw_sqlite_exception(QX_FILE, __LINE__);
}

bool database_sqlite::is_table_exist(const std::string& table) {
    check_open();
    connection_lock lock(so_, db_);
    check_transaction();
    // Owns its statement, unlike those from the cache, and finalizes it on each way out.
    sqlite_statement statement(so_);
    if (statement.prepare(db_, "SELECT name FROM sqlite_master WHERE ( type = 'table' AND name = :table_name );") !=
        SQLITE_OK)
        throw_sqlite_exception(QX_FILE, __LINE__);
    // Binding the name spares any quoting. The comparison is case-sensitive, so the name must be
    // spelled as in the table's definition.
    if (statement.bind_value("table_name", table) != SQLITE_OK) throw_sqlite_exception(QX_FILE, __LINE__);
    int rc = statement.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw_sqlite_exception(QX_FILE, __LINE__);
    // A row means the table exists; SQLITE_DONE without a row means it doesn't.
    return rc == SQLITE_ROW;
}

}  // namespace qx
