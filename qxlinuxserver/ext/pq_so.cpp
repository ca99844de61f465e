#include "qxlinuxserver/ext/pq_so.h"

#include <dlfcn.h>

#include <utility>

#include "libcommon/core/qxls_exception.h"
#include "qxlinuxserver/ext/so_loader.h"

namespace qx::db {

namespace {

constexpr std::array<std::string_view, postgresql_so::eMax> names = {
    "PQconnectdb",   "PQstatus",     "PQerrorMessage", "PQfinish",      "PQprepare",          "PQexecPrepared",
    "PQexec",        "PQclear",      "PQnparams",      "PQparamtype",   "PQsendQuery",        "PQgetResult",
    "PQresultStatus", "PQntuples",   "PQnfields",      "PQfname",       "PQgetvalue",         "PQgetlength",
    "PQgetisnull",   "PQcmdTuples",  "PQescapeStringConn", "PQfreemem", "PQexecParams",       "PQftype",
    "PQconnectdbParams", "PQresultErrorField",
};

}  // namespace

postgresql_so::postgresql_so() : postgresql_so(std::string(default_library)) {}

postgresql_so::postgresql_so(const std::string& library) { load(library); }

postgresql_so::~postgresql_so() { unload(); }

postgresql_so::postgresql_so(postgresql_so&& other) noexcept
    : function_(std::exchange(other.function_, {})),
      name_func_(other.name_func_),
      handle_(std::exchange(other.handle_, nullptr)) {}

postgresql_so& postgresql_so::operator=(postgresql_so&& other) noexcept {
    if (this != &other) {
        unload();
        function_ = std::exchange(other.function_, {});
        name_func_ = other.name_func_;
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void postgresql_so::load(const std::string& library) {
    name_func_ = names;
    // libpq and the libraries it pulls in (TLS, Kerberos, LDAP) set up process-wide state once;
    // keeping them mapped after the last store closes avoids redoing and leaking that per load.
    handle_ = so_open(library, RTLD_NOW | RTLD_NODELETE, name_func_, function_, QX_FILE, __LINE__);
}

void postgresql_so::unload() noexcept { so_close(handle_, function_); }

template <typename F>
F postgresql_so::fn(std::size_t index) const {
    if (handle_ == nullptr)
        qxls_exception::throw_exception(e_database, exception_codes::db_open, true, QX_FILE, __LINE__);
    return reinterpret_cast<F>(function_[index]);
}

PGconn* postgresql_so::connectdb(const char* conninfo) const {
    return fn<decltype(&PQconnectdb)>(eConnectDb)(conninfo);
}

ConnStatusType postgresql_so::status(const PGconn* conn) const { return fn<decltype(&PQstatus)>(eStatus)(conn); }

char* postgresql_so::errorMessage(const PGconn* conn) const {
    return fn<decltype(&PQerrorMessage)>(eErrorMessage)(conn);
}

void postgresql_so::finish(PGconn* conn) const { fn<decltype(&PQfinish)>(eFinish)(conn); }

PGresult* postgresql_so::prepare(PGconn* conn, const char* stmt_name, const char* query, int n_params,
                                 const Oid* param_types) const {
    return fn<decltype(&PQprepare)>(ePrepare)(conn, stmt_name, query, n_params, param_types);
}

PGresult* postgresql_so::execPrepared(PGconn* conn, const char* stmt_name, int n_params, const char* const* values,
                                      const int* lengths, const int* formats, int result_format) const {
    return fn<decltype(&PQexecPrepared)>(eExecPrepared)(conn, stmt_name, n_params, values, lengths, formats,
                                                        result_format);
}

PGresult* postgresql_so::exec(PGconn* conn, const char* command) const {
    return fn<decltype(&PQexec)>(eExec)(conn, command);
}

void postgresql_so::clear(PGresult* res) const { fn<decltype(&PQclear)>(eClear)(res); }

int postgresql_so::nparams(const PGresult* res) const { return fn<decltype(&PQnparams)>(eNParams)(res); }

Oid postgresql_so::paramtype(const PGresult* res, int param) const {
    return fn<decltype(&PQparamtype)>(eParamType)(res, param);
}

int postgresql_so::sendQuery(PGconn* conn, const char* command) const {
    return fn<decltype(&PQsendQuery)>(eSendQuery)(conn, command);
}

PGresult* postgresql_so::getResult(PGconn* conn) const { return fn<decltype(&PQgetResult)>(eGetResult)(conn); }

ExecStatusType postgresql_so::resultStatus(const PGresult* res) const {
    return fn<decltype(&PQresultStatus)>(eResultStatus)(res);
}

int postgresql_so::ntuples(const PGresult* res) const { return fn<decltype(&PQntuples)>(eNTuples)(res); }

int postgresql_so::nfields(const PGresult* res) const { return fn<decltype(&PQnfields)>(eNFields)(res); }

char* postgresql_so::fname(const PGresult* res, int field) const {
    return fn<decltype(&PQfname)>(eFName)(res, field);
}

char* postgresql_so::getvalue(const PGresult* res, int row, int field) const {
    return fn<decltype(&PQgetvalue)>(eGetValue)(res, row, field);
}

int postgresql_so::getlength(const PGresult* res, int row, int field) const {
    return fn<decltype(&PQgetlength)>(eGetLength)(res, row, field);
}

int postgresql_so::getisnull(const PGresult* res, int row, int field) const {
    return fn<decltype(&PQgetisnull)>(eGetIsNull)(res, row, field);
}

char* postgresql_so::cmdTuples(PGresult* res) const { return fn<decltype(&PQcmdTuples)>(eCmdTuples)(res); }

std::size_t postgresql_so::escapeStringConn(PGconn* conn, char* to, const char* from, std::size_t length,
                                            int* error) const {
    return fn<decltype(&PQescapeStringConn)>(eEscapeStringConn)(conn, to, from, length, error);
}

void postgresql_so::freemem(void* ptr) const { fn<decltype(&PQfreemem)>(eFreeMem)(ptr); }

PGresult* postgresql_so::execParams(PGconn* conn, const char* command, int n_params, const Oid* param_types,
                                    const char* const* values, const int* lengths, const int* formats,
                                    int result_format) const {
    return fn<decltype(&PQexecParams)>(eExecParams)(conn, command, n_params, param_types, values, lengths,
                                                    formats, result_format);
}

Oid postgresql_so::ftype(const PGresult* res, int field) const { return fn<decltype(&PQftype)>(eftype)(res, field); }

PGconn* postgresql_so::connectdbParams(const char* const* keywords, const char* const* values,
                                       int expand_dbname) const {
    return fn<decltype(&PQconnectdbParams)>(eConnectDbParams)(keywords, values, expand_dbname);
}

char* postgresql_so::resultErrorField(const PGresult* res, int field) const {
    return fn<decltype(&PQresultErrorField)>(eResultErrorField)(res, field);
}

}  // namespace qx::db
