#include "qxlinuxserver/ext/sqlite_so.h"

#include <dlfcn.h>

#include <utility>

#include "libcommon/core/qxls_exception.h"
#include "qxlinuxserver/ext/so_loader.h"

namespace qx::db {

namespace {

// Resolution order; the wrappers index into it.
enum : std::size_t {
    e_initialize,
    e_open,
    e_busy_timeout,
    e_enable_shared_cache,
    e_close,
    e_prepare,
    e_bind_parameter_index,
    e_bind_text,
    e_bind_int64,
    e_bind_blob64,
    e_bind_int,
    e_bind_null,
    e_step,
    e_errmsg,
    e_errcode,
    e_finalize,
    e_libversion_number,
    e_exec,
    e_free,
    e_commit_hook,
    e_rollback_hook,
    e_update_hook,
    e_mutex_enter,
    e_mutex_leave,
    e_db_mutex,
    e_column_blob,
    e_column_int,
    e_column_int64,
    e_column_text,
    e_column_bytes,
    e_column_count,
    e_column_name,
    e_column_type,
    e_last_insert_rowid,
    e_changes,
    e_reset,
    e_clear_bindings,
    e_get_autocommit,
    e_max
};

constexpr std::array<std::string_view, sqlite_so::function_count> names = {
    "sqlite3_initialize",
    "sqlite3_open_v2",
    "sqlite3_busy_timeout",
    "sqlite3_enable_shared_cache",
    "sqlite3_close_v2",
    "sqlite3_prepare_v2",
    "sqlite3_bind_parameter_index",
    "sqlite3_bind_text",
    "sqlite3_bind_int64",
    "sqlite3_bind_blob64",
    "sqlite3_bind_int",
    "sqlite3_bind_null",
    "sqlite3_step",
    "sqlite3_errmsg",
    "sqlite3_errcode",
    "sqlite3_finalize",
    "sqlite3_libversion_number",
    "sqlite3_exec",
    "sqlite3_free",
    "sqlite3_commit_hook",
    "sqlite3_rollback_hook",
    "sqlite3_update_hook",
    "sqlite3_mutex_enter",
    "sqlite3_mutex_leave",
    "sqlite3_db_mutex",
    "sqlite3_column_blob",
    "sqlite3_column_int",
    "sqlite3_column_int64",
    "sqlite3_column_text",
    "sqlite3_column_bytes",
    "sqlite3_column_count",
    "sqlite3_column_name",
    "sqlite3_column_type",
    "sqlite3_last_insert_rowid",
    "sqlite3_changes",
    "sqlite3_reset",
    "sqlite3_clear_bindings",
    "sqlite3_get_autocommit",
};
static_assert(e_max == sqlite_so::function_count);

}  // namespace

sqlite_so::sqlite_so() : sqlite_so(std::string(default_library)) {}

sqlite_so::sqlite_so(const std::string& library) { load(library); }

sqlite_so::~sqlite_so() { unload(); }

sqlite_so::sqlite_so(sqlite_so&& other) noexcept
    : function_(std::exchange(other.function_, {})),
      name_func_(other.name_func_),
      handle_(std::exchange(other.handle_, nullptr)) {}

sqlite_so& sqlite_so::operator=(sqlite_so&& other) noexcept {
    if (this != &other) {
        unload();
        function_ = std::exchange(other.function_, {});
        name_func_ = other.name_func_;
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void sqlite_so::load(const std::string& library) {
    name_func_ = names;
    handle_ = so_open(library, RTLD_NOW, name_func_, function_, QX_FILE, __LINE__);
}

void sqlite_so::unload() noexcept { so_close(handle_, function_); }

template <typename F>
F sqlite_so::fn(std::size_t index) const {
    if (handle_ == nullptr)
        qxls_exception::throw_exception(e_database, exception_codes::db_open, true, QX_FILE, __LINE__);
    return reinterpret_cast<F>(function_[index]);
}

int sqlite_so::initialize() const { return fn<decltype(&sqlite3_initialize)>(e_initialize)(); }

int sqlite_so::open(const char* filename, sqlite3** db, int flags, const char* vfs) const {
    return fn<decltype(&sqlite3_open_v2)>(e_open)(filename, db, flags, vfs);
}

int sqlite_so::busy_timeout(sqlite3* db, int ms) const {
    return fn<decltype(&sqlite3_busy_timeout)>(e_busy_timeout)(db, ms);
}

int sqlite_so::enable_shared_cache(int enable) const {
    return fn<decltype(&sqlite3_enable_shared_cache)>(e_enable_shared_cache)(enable);
}

int sqlite_so::close(sqlite3* db) const { return fn<decltype(&sqlite3_close_v2)>(e_close)(db); }

int sqlite_so::prepare(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** stmt, const char** tail) const {
    return fn<decltype(&sqlite3_prepare_v2)>(e_prepare)(db, sql, bytes, stmt, tail);
}

int sqlite_so::bind_parameter_index(sqlite3_stmt* stmt, const char* name) const {
    return fn<decltype(&sqlite3_bind_parameter_index)>(e_bind_parameter_index)(stmt, name);
}

int sqlite_so::bind_text(sqlite3_stmt* stmt, int index, const char* text, int bytes,
                         void (*destructor)(void*)) const {
    return fn<decltype(&sqlite3_bind_text)>(e_bind_text)(stmt, index, text, bytes, destructor);
}

int sqlite_so::bind_int64(sqlite3_stmt* stmt, int index, sqlite3_int64 value) const {
    return fn<decltype(&sqlite3_bind_int64)>(e_bind_int64)(stmt, index, value);
}

int sqlite_so::bind_blob64(sqlite3_stmt* stmt, int index, const void* data, sqlite3_uint64 bytes,
                           void (*destructor)(void*)) const {
    return fn<decltype(&sqlite3_bind_blob64)>(e_bind_blob64)(stmt, index, data, bytes, destructor);
}

int sqlite_so::bind_int(sqlite3_stmt* stmt, int index, int value) const {
    return fn<decltype(&sqlite3_bind_int)>(e_bind_int)(stmt, index, value);
}

int sqlite_so::bind_null(sqlite3_stmt* stmt, int index) const {
    return fn<decltype(&sqlite3_bind_null)>(e_bind_null)(stmt, index);
}

int sqlite_so::step(sqlite3_stmt* stmt) const { return fn<decltype(&sqlite3_step)>(e_step)(stmt); }

const char* sqlite_so::errmsg(sqlite3* db) const { return fn<decltype(&sqlite3_errmsg)>(e_errmsg)(db); }

int sqlite_so::errcode(sqlite3* db) const { return fn<decltype(&sqlite3_errcode)>(e_errcode)(db); }

int sqlite_so::finalize(sqlite3_stmt* stmt) const { return fn<decltype(&sqlite3_finalize)>(e_finalize)(stmt); }

int sqlite_so::libversion_number() const {
    return fn<decltype(&sqlite3_libversion_number)>(e_libversion_number)();
}

int sqlite_so::exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* arg,
                    char** errmsg_out) const {
    return fn<decltype(&sqlite3_exec)>(e_exec)(db, sql, callback, arg, errmsg_out);
}

void sqlite_so::free(void* ptr) const { fn<decltype(&sqlite3_free)>(e_free)(ptr); }

void* sqlite_so::commit_hook(sqlite3* db, int (*hook)(void*), void* arg) const {
    return fn<decltype(&sqlite3_commit_hook)>(e_commit_hook)(db, hook, arg);
}

void* sqlite_so::rollback_hook(sqlite3* db, void (*hook)(void*), void* arg) const {
    return fn<decltype(&sqlite3_rollback_hook)>(e_rollback_hook)(db, hook, arg);
}

void* sqlite_so::update_hook(sqlite3* db, void (*hook)(void*, int, const char*, const char*, sqlite3_int64),
                             void* arg) const {
    return fn<decltype(&sqlite3_update_hook)>(e_update_hook)(db, hook, arg);
}

void sqlite_so::mutex_enter(sqlite3_mutex* mutex) const {
    fn<decltype(&sqlite3_mutex_enter)>(e_mutex_enter)(mutex);
}

void sqlite_so::mutex_leave(sqlite3_mutex* mutex) const {
    fn<decltype(&sqlite3_mutex_leave)>(e_mutex_leave)(mutex);
}

sqlite3_mutex* sqlite_so::db_mutex(sqlite3* db) const { return fn<decltype(&sqlite3_db_mutex)>(e_db_mutex)(db); }

const void* sqlite_so::column_blob(sqlite3_stmt* stmt, int column) const {
    return fn<decltype(&sqlite3_column_blob)>(e_column_blob)(stmt, column);
}

int sqlite_so::column_int(sqlite3_stmt* stmt, int column) const {
    return fn<decltype(&sqlite3_column_int)>(e_column_int)(stmt, column);
}

sqlite3_int64 sqlite_so::column_int64(sqlite3_stmt* stmt, int column) const {
    return fn<decltype(&sqlite3_column_int64)>(e_column_int64)(stmt, column);
}

const char* sqlite_so::column_text(sqlite3_stmt* stmt, int column) const {
    return reinterpret_cast<const char*>(fn<decltype(&sqlite3_column_text)>(e_column_text)(stmt, column));
}

int sqlite_so::column_bytes(sqlite3_stmt* stmt, int column) const {
    return fn<decltype(&sqlite3_column_bytes)>(e_column_bytes)(stmt, column);
}

int sqlite_so::column_count(sqlite3_stmt* stmt) const {
    return fn<decltype(&sqlite3_column_count)>(e_column_count)(stmt);
}

const char* sqlite_so::column_name(sqlite3_stmt* stmt, int column) const {
    return fn<decltype(&sqlite3_column_name)>(e_column_name)(stmt, column);
}

int sqlite_so::column_type(sqlite3_stmt* stmt, int column) const {
    return fn<decltype(&sqlite3_column_type)>(e_column_type)(stmt, column);
}

sqlite3_int64 sqlite_so::last_insert_rowid(sqlite3* db) const {
    return fn<decltype(&sqlite3_last_insert_rowid)>(e_last_insert_rowid)(db);
}

int sqlite_so::changes(sqlite3* db) const { return fn<decltype(&sqlite3_changes)>(e_changes)(db); }

int sqlite_so::reset(sqlite3_stmt* stmt) const { return fn<decltype(&sqlite3_reset)>(e_reset)(stmt); }

int sqlite_so::clear_bindings(sqlite3_stmt* stmt) const {
    return fn<decltype(&sqlite3_clear_bindings)>(e_clear_bindings)(stmt);
}

int sqlite_so::get_autocommit(sqlite3* db) const {
    return fn<decltype(&sqlite3_get_autocommit)>(e_get_autocommit)(db);
}

}  // namespace qx::db
