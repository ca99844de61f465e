// Run-time binding of the PostgreSQL client library libpq: the library is opened with dlopen when
// the binding is made, the functions the PostgreSQL back end may use are resolved by name, and each
// one is reached through a wrapper that refuses to call while no library is loaded.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <postgresql/libpq-fe.h>

namespace qx::db {

class postgresql_so {
public:
    // Resolution order of the function table.
    enum : std::size_t {
        eConnectDb,
        eStatus,
        eErrorMessage,
        eFinish,
        ePrepare,
        eExecPrepared,
        eExec,
        eClear,
        eNParams,
        eParamType,
        eSendQuery,
        eGetResult,
        eResultStatus,
        eNTuples,
        eNFields,
        eFName,
        eGetValue,
        eGetLength,
        eGetIsNull,
        eCmdTuples,
        eEscapeStringConn,
        eFreeMem,
        eExecParams,
        eftype,
        eConnectDbParams,
        eResultErrorField,
        eMax
    };

    // The library name the server loads; found by the dynamic loader's usual search.
    static constexpr std::string_view default_library = "libpq.so";

    // Loads the library and resolves every function; raises on the first failure.
    postgresql_so();
    // Same, from another file name or path (tests point this at stand-in libraries).
    explicit postgresql_so(const std::string& library);
    ~postgresql_so();

    postgresql_so(const postgresql_so&) = delete;
    postgresql_so& operator=(const postgresql_so&) = delete;
    // A moved-from binding holds no library: its wrappers raise "Database not open".
    postgresql_so(postgresql_so&& other) noexcept;
    postgresql_so& operator=(postgresql_so&& other) noexcept;

    bool is_loaded() const { return handle_ != nullptr; }

    PGconn* connectdb(const char* conninfo) const;
    ConnStatusType status(const PGconn* conn) const;
    char* errorMessage(const PGconn* conn) const;
    void finish(PGconn* conn) const;
    PGresult* prepare(PGconn* conn, const char* stmt_name, const char* query, int n_params,
                      const Oid* param_types) const;
    PGresult* execPrepared(PGconn* conn, const char* stmt_name, int n_params, const char* const* values,
                           const int* lengths, const int* formats, int result_format) const;
    PGresult* exec(PGconn* conn, const char* command) const;
    void clear(PGresult* res) const;
    int nparams(const PGresult* res) const;
    Oid paramtype(const PGresult* res, int param) const;
    int sendQuery(PGconn* conn, const char* command) const;
    PGresult* getResult(PGconn* conn) const;
    ExecStatusType resultStatus(const PGresult* res) const;
    int ntuples(const PGresult* res) const;
    int nfields(const PGresult* res) const;
    char* fname(const PGresult* res, int field) const;
    char* getvalue(const PGresult* res, int row, int field) const;
    int getlength(const PGresult* res, int row, int field) const;
    int getisnull(const PGresult* res, int row, int field) const;
    char* cmdTuples(PGresult* res) const;
    std::size_t escapeStringConn(PGconn* conn, char* to, const char* from, std::size_t length, int* error) const;
    void freemem(void* ptr) const;
    PGresult* execParams(PGconn* conn, const char* command, int n_params, const Oid* param_types,
                         const char* const* values, const int* lengths, const int* formats,
                         int result_format) const;
    Oid ftype(const PGresult* res, int field) const;
    PGconn* connectdbParams(const char* const* keywords, const char* const* values, int expand_dbname) const;
    // A field of a result's error report (PG_DIAG_SQLSTATE, ...); null when there is none.
    char* resultErrorField(const PGresult* res, int field) const;

private:
    void load(const std::string& library);
    void unload() noexcept;
    // The pointer at `index` as a function of type F, after the loaded-library check.
    template <typename F>
    F fn(std::size_t index) const;

    // Constant after construction (moves aside).
    std::array<void*, eMax> function_{};
    std::array<std::string_view, eMax> name_func_{};
    void* handle_ = nullptr;
};

}  // namespace qx::db
