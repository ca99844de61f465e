// Run-time binding of the SQLite client library: the library is opened with dlopen when the
// binding is made, the functions the SQLite back end may use are resolved by name, and each one
// is reached through a wrapper that refuses to call while no library is loaded.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace qx::db {

class sqlite_so {
public:
    // The library name the server loads; found by the dynamic loader's usual search.
    static constexpr std::string_view default_library = "libsqlite3.so.0";

    // Loads the library and resolves every function; raises on the first failure.
    sqlite_so();
    // Same, from another file name or path (tests point this at stand-in libraries).
    explicit sqlite_so(const std::string& library);
    ~sqlite_so();

    sqlite_so(const sqlite_so&) = delete;
    sqlite_so& operator=(const sqlite_so&) = delete;
    // A moved-from binding holds no library: its wrappers raise "Database not open".
    sqlite_so(sqlite_so&& other) noexcept;
    sqlite_so& operator=(sqlite_so&& other) noexcept;

    bool is_loaded() const { return handle_ != nullptr; }

    int initialize() const;
    int open(const char* filename, sqlite3** db, int flags, const char* vfs) const;
    int busy_timeout(sqlite3* db, int ms) const;
    int enable_shared_cache(int enable) const;
    int close(sqlite3* db) const;
    int prepare(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** stmt, const char** tail) const;
    int bind_parameter_index(sqlite3_stmt* stmt, const char* name) const;
    int bind_text(sqlite3_stmt* stmt, int index, const char* text, int bytes, void (*destructor)(void*)) const;
    int bind_int64(sqlite3_stmt* stmt, int index, sqlite3_int64 value) const;
    int bind_blob64(sqlite3_stmt* stmt, int index, const void* data, sqlite3_uint64 bytes,
                    void (*destructor)(void*)) const;
    int bind_int(sqlite3_stmt* stmt, int index, int value) const;
    int bind_null(sqlite3_stmt* stmt, int index) const;
    int step(sqlite3_stmt* stmt) const;
    const char* errmsg(sqlite3* db) const;
    int errcode(sqlite3* db) const;
    int finalize(sqlite3_stmt* stmt) const;
    int libversion_number() const;
    int exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* arg,
             char** errmsg_out) const;
    void free(void* ptr) const;
    void* commit_hook(sqlite3* db, int (*hook)(void*), void* arg) const;
    void* rollback_hook(sqlite3* db, void (*hook)(void*), void* arg) const;
    void* update_hook(sqlite3* db, void (*hook)(void*, int, const char*, const char*, sqlite3_int64),
                      void* arg) const;
    void mutex_enter(sqlite3_mutex* mutex) const;
    void mutex_leave(sqlite3_mutex* mutex) const;
    sqlite3_mutex* db_mutex(sqlite3* db) const;
    const void* column_blob(sqlite3_stmt* stmt, int column) const;
    int column_int(sqlite3_stmt* stmt, int column) const;
    sqlite3_int64 column_int64(sqlite3_stmt* stmt, int column) const;
    // The column's value as text; null when SQLite gives none.
    const char* column_text(sqlite3_stmt* stmt, int column) const;
    int column_bytes(sqlite3_stmt* stmt, int column) const;
    int column_count(sqlite3_stmt* stmt) const;
    const char* column_name(sqlite3_stmt* stmt, int column) const;
    int column_type(sqlite3_stmt* stmt, int column) const;
    sqlite3_int64 last_insert_rowid(sqlite3* db) const;
    int changes(sqlite3* db) const;
    int reset(sqlite3_stmt* stmt) const;
    int clear_bindings(sqlite3_stmt* stmt) const;
    int get_autocommit(sqlite3* db) const;

    static constexpr std::size_t function_count = 38;

private:
    void load(const std::string& library);
    void unload() noexcept;
    // The address at `index` as a function of type F, after the loaded-library check.
    template <typename F>
    F fn(std::size_t index) const;

    // Constant after construction (moves aside).
    std::array<void*, function_count> function_{};
    std::array<std::string_view, function_count> name_func_{};
    void* handle_ = nullptr;
};

}  // namespace qx::db
