// PostgreSQL back end over the run-time libpq binding.
#include "qxlinuxserver/core/db/database_postgresql.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/os/file.h"
#include "qxlinuxserver/core/db/entities_sql_index.h"
#include "qxlinuxserver/core/db/id_list.h"

namespace qx {

namespace {

constexpr const char* exists_db_sql = "SELECT EXISTS (SELECT 1 FROM pg_database WHERE datname = #db_name#);";
// Only the store's own schema counts: a table of that name elsewhere is not the store's.
constexpr const char* exists_table_sql =
    "SELECT EXISTS (SELECT 1 FROM information_schema.tables WHERE table_name = #table_name# AND "
    "table_schema = current_schema());";

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == prefix;
}

// The length of the URI scheme with its "://", or 0 when the string is no URI.
std::size_t uri_scheme_length(std::string_view connection) {
    for (std::string_view scheme : {std::string_view("postgresql://"), std::string_view("postgres://")})
        if (starts_with_nocase(connection, scheme)) return scheme.size();
    return 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX sequences as libpq reads them in a URI; a malformed one is kept as it stands.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Where a URI's database path begins ('/' position) and where its query begins, with the same
// reading as libpq: credentials run to the first '@' before any '/', hosts (IPv6 addresses in
// brackets) to the first '/' or '?'.
struct uri_parts {
    std::size_t authority_end;  // position of the path's '/', or of the query, or the end
    bool has_path;
    std::size_t query;          // position of '?', or the end
};

uri_parts split_uri(std::string_view uri, std::size_t start) {
    std::size_t pos = start;
    std::size_t scan = start;
    while (scan < uri.size() && uri[scan] != '@' && uri[scan] != '/') ++scan;
    if (scan < uri.size() && uri[scan] == '@') pos = scan + 1;
    while (pos < uri.size() && uri[pos] != '/' && uri[pos] != '?') {
        if (uri[pos] == '[') {
            std::size_t close = uri.find(']', pos);
            pos = close == std::string_view::npos ? uri.size() : close + 1;
        } else {
            ++pos;
        }
    }
    uri_parts parts{pos, pos < uri.size() && uri[pos] == '/', uri.size()};
    std::size_t query = uri.find('?', pos);
    if (query != std::string_view::npos) parts.query = query;
    return parts;
}

// The password texts that a connection string holds, as written and as libpq decodes them,
// and the string itself: libpq echoes parts of a string it cannot parse in its error message.
std::vector<std::string> connection_secrets(const std::string& connection) {
    std::vector<std::string> secrets{connection};
    auto add = [&](std::string_view value, bool decode) {
        if (value.empty()) return;
        secrets.emplace_back(value);
        if (decode) secrets.push_back(percent_decode(value));
    };
    if (std::size_t scheme = uri_scheme_length(connection)) {
        std::string_view uri(connection);
        // libpq takes the credentials up to the first '@' before any '/' ('?' included).
        std::size_t at = uri.substr(0, uri.find('/', scheme)).find('@', scheme);
        if (at != std::string_view::npos) {
            std::string_view user_info = uri.substr(scheme, at - scheme);
            std::size_t colon = user_info.find(':');
            if (colon != std::string_view::npos) {
                add(user_info.substr(colon + 1), true);
                // A password holding an unescaped '@': libpq ends it at the first one and echoes
                // the rest as the host, so each part up to the last '@' is secret too.
                const std::size_t last = uri.substr(0, uri.find_first_of("/?", at + 1)).rfind('@');
                const std::size_t from = scheme + colon + 1;
                if (last != at) add(uri.substr(from, last - from), true);
                for (std::size_t pos = at + 1; pos < last;) {
                    const std::size_t next = uri.find('@', pos);
                    add(uri.substr(pos, next - pos), true);
                    pos = next + 1;
                }
            }
        }
        std::size_t query = uri.find('?', at == std::string_view::npos ? scheme : at);
        for (std::size_t pos = query; pos != std::string_view::npos && pos < uri.size();) {
            std::size_t next = uri.find('&', pos + 1);
            std::string_view item = uri.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1);
            std::size_t equals = item.find('=');
            // A pair without "=" is echoed whole by libpq.
            if (equals == std::string_view::npos)
                add(item, true);
            else if (const std::string key = lower(percent_decode(item.substr(0, equals)));
                     key == "password" || key == "sslpassword")
                add(item.substr(equals + 1), true);
            pos = next;
        }
        return secrets;
    }
    // key=value pairs: whatever follows a "password" keyword, quoted or up to the next blank.
    const std::string text = lower(connection);
    for (std::size_t pos = text.find("password"); pos != std::string::npos; pos = text.find("password", pos + 1)) {
        std::size_t i = pos + 8;
        while (i < text.size() && (std::isspace(static_cast<unsigned char>(text[i])) || text[i] == '=')) ++i;
        std::size_t start = i;
        if (i < text.size() && text[i] == '\'') {
            for (++i; i < text.size() && text[i] != '\''; ++i)
                if (text[i] == '\\') ++i;
            add(std::string_view(connection).substr(start + 1, std::min(i, text.size()) - start - 1), false);
        } else {
            while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            add(std::string_view(connection).substr(start, i - start), false);
        }
    }
    return secrets;
}

// The message with every secret of the connection string masked, the longest first.
std::string mask_secrets(std::string message, const std::string& connection) {
    std::vector<std::string> secrets = connection_secrets(connection);
    std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (std::size_t pos = message.find(secret); pos != std::string::npos; pos = message.find(secret, pos + 5))
            message.replace(pos, secret.size(), "*****");
    }
    return message;
}

std::string quote_identifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

const std::string& statement_text(sql_index sql) {
    const std::string* text = find_pq_sql(sql);
    if (!text) qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, __LINE__);
    return *text;
}

// The statement text with the filter's condition in place of "%s" and its parameters merged in
// (a name the request already holds keeps the request's value).
std::string build_select_text(const db_select::base_select& request, sql_param& params) {
    std::string text = statement_text(request.sql());
    std::string where;
    if (request.filter().is_where()) {
        const sql_field_set& permitted = filter_fields(request.sql());
        std::vector<std::string_view> fields(permitted.begin(), permitted.end());
        auto [condition, filter_params] = request.filter().get_where(false, fields, filter_typed_value);
        for (auto& [name, value] : filter_params) params.try_emplace(name, std::move(value));
        where = std::move(condition);
    }
    std::size_t splice = text.find("%s");
    if (splice != std::string::npos) {
        // A listing that has only a filtered form lists every row without a condition.
        if (where.empty()) where = " 1 = 1 ";
        text.replace(splice, 2, where);
    }
    db::expand_id_list(text, params, "#", "#");
    return text;
}

// Whether the statement's text changes from call to call: it splices a filter or an id list.
bool text_varies(sql_index index) {
    static const std::unordered_set<sql_index> varying = [] {
        std::unordered_set<sql_index> out;
        for (const auto& [sql, text] : pq_statements())
            if (has_filter_splice(sql) || text.find("#InList#") != std::string::npos) out.insert(sql);
        return out;
    }();
    return varying.count(index) != 0;
}

// Lower-cased alias to (alias as the defaults spell it, typed default); the first entry of the
// defaults' list counts for an alias listed twice.
using lower_defaults = std::unordered_map<std::string, std::pair<std::string, columns_value>>;

const lower_defaults& lower_default_columns() {
    static const lower_defaults table = [] {
        lower_defaults out;
        for (const auto& [name, value] : storage_row::default_columns_list()) out.try_emplace(lower(name), name, value);
        return out;
    }();
    return table;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// postgresql_result

postgresql_result::~postgresql_result() {
    if (result_) so_.clear(result_);
}

ExecStatusType postgresql_result::status() const { return so_.resultStatus(result_); }

postgresql_result::column_index postgresql_result::get_columns() const {
    column_index columns;
    int count = so_.nfields(result_);
    for (int i = 0; i < count; ++i) {
        const char* name = so_.fname(result_, i);
        columns.try_emplace(name ? name : "", i);
    }
    return columns;
}

postgresql_result::default_row postgresql_result::get_default_row(column_index&& columns) {
    const lower_defaults& defaults = lower_default_columns();
    default_row row;
    for (const auto& [name, number] : columns) {
        auto it = defaults.find(lower(name));
        if (it == defaults.end())
            qxls_exception::throw_exception(e_database, exception_codes::db_field, true, QX_FILE, __LINE__, name);
        row.emplace(std::make_pair(it->second.first, number), it->second.second);
    }
    return row;
}

int postgresql_result::get_row_count() const { return so_.ntuples(result_); }

columns_type postgresql_result::get_row(const default_row& row, int row_number) const {
    columns_type out;
    out.reserve(row.size());
    for (const auto& entry : row) {
        const int column = entry.first.second;
        columns_value value = entry.second;
        bool present = std::visit([&](auto& v) { return get_value(row_number, column, v); }, value);
        // Two fields whose names differ only in case share a key: the first one not NULL counts.
        if (present) out.try_emplace(entry.first.first, std::move(value));
    }
    return out;
}

bool postgresql_result::get_value(int row, int column, long long& value) const {
    if (so_.getisnull(result_, row, column)) return false;
    value = std::strtoll(so_.getvalue(result_, row, column), nullptr, 10);
    return true;
}

bool postgresql_result::get_value(int row, int column, long& value) const {
    if (so_.getisnull(result_, row, column)) return false;
    value = std::strtol(so_.getvalue(result_, row, column), nullptr, 10);
    return true;
}

bool postgresql_result::get_value(int row, int column, int& value) const {
    if (so_.getisnull(result_, row, column)) return false;
    value = static_cast<int>(std::strtol(so_.getvalue(result_, row, column), nullptr, 10));
    return true;
}

bool postgresql_result::get_value(int row, int column, bool& value) const {
    if (so_.getisnull(result_, row, column)) return false;
    value = decode_bool(std::string_view(so_.getvalue(result_, row, column),
                                         static_cast<std::size_t>(so_.getlength(result_, row, column))));
    return true;
}

bool postgresql_result::get_value(int row, int column, std::string& value) const {
    if (so_.getisnull(result_, row, column)) return false;
    value.assign(so_.getvalue(result_, row, column), static_cast<std::size_t>(so_.getlength(result_, row, column)));
    return true;
}

bool postgresql_result::get_value(int row, int column, bytes& value) const {
    if (so_.getisnull(result_, row, column)) return false;
    value = decode_hex(std::string_view(so_.getvalue(result_, row, column),
                                        static_cast<std::size_t>(so_.getlength(result_, row, column))));
    return true;
}

bool postgresql_result::get_value(int row, int column, uuid& value) const {
    bytes raw;
    if (!get_value(row, column, raw)) return false;
    value = uuid();
    value.assign(raw);
    return true;
}

bool postgresql_result::get_value(int, int, db_null&) const { return false; }

bool postgresql_result::decode_bool(std::string_view text) {
    std::string value = lower(text);
    return value == "t" || value == "true" || value == "1";
}

bytes postgresql_result::decode_hex(std::string_view text) {
    bytes out;
    std::size_t i = text.size() >= 3 && text[0] == '\\' && text[1] == 'x' ? 2 : 0;
    out.reserve((text.size() - i) / 2);
    while (i + 1 < text.size()) {
        int high = hex_value(text[i]);
        int low = hex_value(text[i + 1]);
        if (high >= 0 && low >= 0) {
            out.push_back(static_cast<unsigned char>(high * 16 + low));
            i += 2;
        } else {
            i += 1;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// database_pq: parameters and texts

std::pair<std::string, std::string> database_pq::replace_dbname(const std::string& connection,
                                                                const std::string& name) {
    std::size_t scheme = uri_scheme_length(connection);
    if (scheme == 0) return {connection, std::string()};
    uri_parts parts = split_uri(connection, scheme);
    std::string old_name;
    if (parts.has_path)
        old_name = percent_decode(std::string_view(connection).substr(parts.authority_end + 1,
                                                                      parts.query - parts.authority_end - 1));
    std::string replaced = connection.substr(0, parts.authority_end) + "/" + name + connection.substr(parts.query);
    return {std::move(replaced), std::move(old_name)};
}

std::vector<database_pq::value_format> database_pq::bind_params(sql_param&& params) {
    std::vector<value_format> out;
    out.reserve(params.size());
    for (auto& [name, value] : params) {
        value_format param;
        param.name = name;
        std::visit(
            [&](auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, int> || std::is_same_v<T, long> || std::is_same_v<T, long long>) {
                    param.string = std::to_string(v);
                } else if constexpr (std::is_same_v<T, bool>) {
                    param.string = v ? "1" : "0";
                } else if constexpr (std::is_same_v<T, std::string>) {
                    param.string = std::move(v);
                } else if constexpr (std::is_same_v<T, bytes>) {
                    param.binary = std::move(v);
                    param.format = 1;
                } else if constexpr (std::is_same_v<T, uuid>) {
                    param.binary.assign(v.data(), v.data() + 16);
                    param.format = 1;
                } else {
                    qxls_exception::throw_exception(e_database, exception_codes::db_error, true, QX_FILE, __LINE__,
                                                    "NULL parameter " + param.name, -1);
                }
            },
            value);
        out.push_back(std::move(param));
    }
    return out;
}

database_pq::prepared_sql database_pq::prepare_sql(sql_param&& params, const std::string& sql) {
    std::vector<value_format> values = bind_params(std::move(params));
    // One pass over the text (a filter can bring many thousands of parameters): the first
    // "#name#" of each value, names matched whole.
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t i = 0; i < values.size(); ++i) index.emplace(values[i].name, i);
    constexpr std::size_t unused = std::string::npos;
    std::vector<std::size_t> at(values.size(), unused);
    for (std::size_t pos = sql.find('#'); pos != std::string::npos;) {
        const std::size_t close = sql.find('#', pos + 1);
        if (close == std::string::npos) break;
        const auto it = index.find(std::string_view(sql).substr(pos + 1, close - pos - 1));
        if (it != index.end() && at[it->second] == unused) {
            at[it->second] = pos;
            pos = sql.find('#', close + 1);
        } else {
            // The closing '#' may open the next name.
            pos = close;
        }
    }
    // Numbered in the values' order; the unused ones are dropped.
    prepared_sql prepared;
    auto& [text, kept] = prepared;
    std::vector<std::pair<std::size_t, std::size_t>> spots;  // position, value
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (at[i] == unused) continue;
        spots.emplace_back(at[i], kept.size());
        kept.push_back(std::move(values[i]));
    }
    std::sort(spots.begin(), spots.end());
    text.reserve(sql.size());
    std::size_t from = 0;
    for (const auto& [pos, number] : spots) {
        text.append(sql, from, pos - from);
        text += '$' + std::to_string(number + 1);
        from = pos + kept[number].name.size() + 2;
    }
    text.append(sql, from, std::string::npos);
    return prepared;
}

std::string database_pq::primary_message(const char* message) {
    std::string_view text = message ? message : "";
    std::size_t end = text.find('\n');
    if (end != std::string_view::npos) text = text.substr(0, end);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    return std::string(text);
}

// ---------------------------------------------------------------------------------------------
// database_pq: connection

database_pq::database_pq(const std::string& connection) : database_pq(connection, std::string(db::postgresql_so::default_library)) {}

database_pq::database_pq(const std::string& connection, const std::string& library)
    : db_(library), connectionString_(connection) {
    // The database of a URI is the one the back end creates when it is missing: a URI that
    // names none would connect to a database named after the user, which nothing creates.
    if (uri_scheme_length(connectionString_) != 0 && replace_dbname(connectionString_, "postgres").second.empty())
        qxls_exception::throw_exception(
            e_internal, exception_codes::db_error, false, QX_FILE, __LINE__,
            "The PostgreSQL connection URI names no database: write it as the path after the host, "
            "postgresql://user:password@host:port/database",
            -1);
}

database_pq::~database_pq() {
    try {
        close();
    } catch (...) {
    }
}

std::vector<std::pair<const char*, const char*>> database_pq::client_defaults() {
    std::vector<std::pair<const char*, const char*>> out;
    // libpq reads PGCONNECT_TIMEOUT only for a parameter that is not given at all.
    const char* env = std::getenv("PGCONNECT_TIMEOUT");
    if (env == nullptr || *env == '\0') out.emplace_back("connect_timeout", default_connect_timeout);
    out.emplace_back("keepalives", "1");
    out.emplace_back("keepalives_idle", default_keepalives_idle);
    out.emplace_back("keepalives_interval", default_keepalives_interval);
    out.emplace_back("keepalives_count", default_keepalives_count);
    return out;
}

PGconn* database_pq::connect(const std::string& conninfo) const {
    // The defaults come before the connection string, which libpq expands in place of "dbname":
    // whatever the string sets itself overrides them.
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (const auto& [keyword, value] : client_defaults()) {
        keywords.push_back(keyword);
        values.push_back(value);
    }
    keywords.push_back("dbname");
    values.push_back(conninfo.c_str());
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = db_.connectdbParams(keywords.data(), values.data(), 1);
    if (!conn)
        qxls_exception::throw_exception(e_internal, exception_codes::db_error, false, QX_FILE, __LINE__,
                                        "Database is not correct", -1);
    return conn;
}

bool database_pq::connection_ok() const { return connect_ && db_.status(connect_) == CONNECTION_OK; }

void database_pq::throw_connection_error(PGconn* conn, int code, bool backtrace, int line) const {
    std::string message = mask_secrets(primary_message(conn ? db_.errorMessage(conn) : "no connection to the server"),
                                       connectionString_);
    qxls_exception::throw_exception(e_database, exception_codes::db_error, backtrace, QX_FILE, line, message, code);
}

void database_pq::open() {
    qx::lock_guard lock(connection_mutex_);
    open_locked();
}

void database_pq::open_locked() {
    // A working connection may carry this thread's transaction: it stays.
    if (connection_ok()) return;
    if (owns_transaction()) {
        trans_failed_ = true;
        qxls_exception::throw_exception(e_database, exception_codes::db_error, true, QX_FILE, __LINE__,
                                        "The connection to the server was lost inside a transaction", -1);
    }
    // A new session knows none of the old one's statements.
    prepared_.clear();
    // One attempt: against a server that does not answer, each one waits for the time-out.
    if (connect_) db_.finish(connect_);
    connect_ = nullptr;
    connect_ = connect(connectionString_);
    if (connection_ok()) return;

    // Only a URI says which database to create; otherwise the connection's own error tells why.
    if (uri_scheme_length(connectionString_) == 0) throw_connection_error(connect_, -1, false, __LINE__);
    make_db();
    // The database exists now: a connection that still fails, fails for another reason.
    db_.finish(connect_);
    connect_ = nullptr;
    connect_ = connect(connectionString_);
    if (!connection_ok()) throw_connection_error(connect_, -1, false, __LINE__);
}

bool database_pq::make_db() {
    const auto split = replace_dbname(connectionString_, "postgres");
    const std::string& maintenance = split.first;
    const std::string& name = split.second;
    if (name.empty() || name.find('\0') != std::string::npos)
        qxls_exception::throw_exception(e_database, exception_codes::db_error, true, QX_FILE, __LINE__,
                                        "The connection string names no database to create", -1);

    PGconn* conn = connect(maintenance);
    struct finisher {
        const db::postgresql_so& so;
        PGconn* conn;
        ~finisher() { so.finish(conn); }
    } finish{db_, conn};
    // A statement on a failed connection would only say that there is none; the connection
    // knows why it failed.
    if (db_.status(conn) != CONNECTION_OK) throw_connection_error(conn, -1, true, __LINE__);

    auto exists = [&] {
        postgresql_result result(db_, run(conn, prepare_sql(sql_param{{"db_name", name}}, exists_db_sql)));
        if (result.status() != PGRES_TUPLES_OK) throw_connection_error(conn, result.status(), true, __LINE__);
        bool value = false;
        return result.get_row_count() > 0 && result.get_value(0, 0, value) && value;
    };
    if (exists()) return true;

    std::string create = "CREATE DATABASE " + quote_identifier(name) + ";";
    postgresql_result result(db_, db_.execParams(conn, create.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
    if (result.status() != PGRES_COMMAND_OK) {
        std::string message = primary_message(db_.errorMessage(conn));
        // Another server or process may have created it meanwhile.
        if (exists()) return true;
        qxls_exception::throw_exception(e_database, exception_codes::db_error, true, QX_FILE, __LINE__, message,
                                        static_cast<int>(result.status()));
    }
    return true;
}

void database_pq::close() QX_NO_THREAD_SAFETY_ANALYSIS {
    qx::lock_guard lock(connection_mutex_);
    // A transaction this thread still holds ends with its connection; another thread's
    // transaction was waited for by the lock above.
    if (owns_transaction()) {
        for (; trans_depth_ > 0; --trans_depth_) connection_mutex_.unlock();
        trans_owner_ = {};
        trans_failed_ = false;
    }
    if (connect_) db_.finish(connect_);
    connect_ = nullptr;
    prepared_.clear();
}

bool database_pq::is_open() const {
    qx::lock_guard lock(connection_mutex_);
    return connection_ok();
}

bool database_pq::owns_transaction() const {
    return trans_depth_ > 0 && trans_owner_ == std::this_thread::get_id();
}

void database_pq::mark_failed() {
    if (owns_transaction()) trans_failed_ = true;
}

void database_pq::ensure_open() {
    if (!connection_ok()) open_locked();
}

namespace {

// The parameter arrays libpq takes, pointing into the values.
struct param_arrays {
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
};

param_arrays make_arrays(const std::vector<database_pq::value_format>& params) {
    param_arrays out;
    out.values.reserve(params.size());
    out.lengths.reserve(params.size());
    out.formats.reserve(params.size());
    static const char empty[1] = {};
    for (const database_pq::value_format& param : params) {
        std::size_t size = param.format == 1 ? param.binary.size() : param.string.size();
        if (size > static_cast<std::size_t>(INT_MAX))
            qxls_exception::throw_exception(e_database, exception_codes::db_error, true, QX_FILE, __LINE__,
                                            "parameter too long: " + param.name, -1);
        if (param.format == 1)
            // A null pointer would send SQL NULL: empty bytes need a real address.
            out.values.push_back(param.binary.empty() ? empty : reinterpret_cast<const char*>(param.binary.data()));
        else
            out.values.push_back(param.string.c_str());
        out.lengths.push_back(static_cast<int>(size));
        out.formats.push_back(param.format);
    }
    return out;
}

}  // namespace

PGresult* database_pq::run(PGconn* conn, const prepared_sql& statement) const {
    const auto& [text, params] = statement;
    param_arrays a = make_arrays(params);
    return db_.execParams(conn, text.c_str(), static_cast<int>(params.size()), nullptr, a.values.data(),
                          a.lengths.data(), a.formats.data(), 0);
}

PGresult* database_pq::run_named(const std::string& name, const std::vector<value_format>& params) const {
    param_arrays a = make_arrays(params);
    return db_.execPrepared(connect_, name.c_str(), static_cast<int>(params.size()), a.values.data(),
                            a.lengths.data(), a.formats.data(), 0);
}

bool database_pq::stale_statement(const PGresult* result) const {
    if (db_.resultStatus(result) != PGRES_FATAL_ERROR) return false;
    const char* state = db_.resultErrorField(result, PG_DIAG_SQLSTATE);
    if (state == nullptr) return false;
    // 0A000: "cached plan must not change result type"; 26000: no such prepared statement.
    return std::string_view(state) == "0A000" || std::string_view(state) == "26000";
}

void database_pq::forget_statement(sql_index index, bool deallocate) {
    auto it = prepared_.find(index);
    if (it == prepared_.end()) return;
    // The names are ours: letters, digits and underscores.
    const std::string sql = "DEALLOCATE " + it->second.name + ";";
    prepared_.erase(it);
    if (deallocate && connection_ok()) postgresql_result result(db_, db_.exec(connect_, sql.c_str()));
}

PGresult* database_pq::run_catalogued(sql_index index, const prepared_sql& statement) {
    // A filter's text changes with the filter, an id list's with its length: a named statement
    // would rarely be used twice.
    if (text_varies(index)) return run(connect_, statement);
    const auto& [text, params] = statement;
    for (bool retry = true;; retry = false) {
        auto it = prepared_.find(index);
        if (it != prepared_.end() && it->second.text != text) {
            forget_statement(index, true);
            it = prepared_.end();
        }
        if (it == prepared_.end()) {
            std::string name = "qx_" + std::to_string(static_cast<int>(index)) + "_" + std::to_string(++prepared_serial_);
            PGresult* made = db_.prepare(connect_, name.c_str(), text.c_str(), static_cast<int>(params.size()), nullptr);
            // The caller reports a failure as it would the statement's own.
            if (db_.resultStatus(made) != PGRES_COMMAND_OK) return made;
            db_.clear(made);
            it = prepared_.emplace(index, named_statement{text, std::move(name)}).first;
        }
        PGresult* result = run_named(it->second.name, params);
        if (!stale_statement(result)) return result;
        // The server refused the statement as prepared: the next use prepares it anew. Inside a
        // transaction the refusal has aborted it, so only a statement on its own tries again.
        forget_statement(index, false);
        if (!retry || owns_transaction()) return result;
        db_.clear(result);
    }
}

std::size_t database_pq::cached_statements() const {
    qx::lock_guard lock(connection_mutex_);
    return prepared_.size();
}

// ---------------------------------------------------------------------------------------------
// database_pq: statements

void database_pq::execute(const std::string& sql) {
    qx::lock_guard lock(connection_mutex_);
    execute_locked(sql);
}

void database_pq::execute_locked(const std::string& sql) {
    ensure_open();
    postgresql_result result(db_, db_.exec(connect_, sql.c_str()));
    ExecStatusType status = result.status();
    if (status != PGRES_COMMAND_OK) {
        if (status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) mark_failed();
        throw_connection_error(connect_, status, false, __LINE__);
    }
}

void database_pq::load_ddl_file(const std::string& file) {
    qx::file script_file;
    script_file.open(file, qx::file::eRead);
    std::string script;
    char buffer[512];
    for (;;) {
        std::size_t n = script_file.read(buffer, sizeof buffer);
        if (n == 0) break;
        script.append(buffer, n);
    }
    script_file.close();
    execute(script);
}

int database_pq::transaction_begin() QX_NO_THREAD_SAFETY_ANALYSIS {
    // This hold outlives the call when BEGIN succeeds: the transaction's thread runs alone.
    connection_mutex_.lock();
    try {
        execute("BEGIN;");
    } catch (...) {
        connection_mutex_.unlock();
        throw;
    }
    if (trans_depth_ == 0) {
        trans_owner_ = std::this_thread::get_id();
        trans_failed_ = false;
    }
    ++trans_depth_;
    return 0;
}

void database_pq::run_fixed(const char* sql) QX_NO_THREAD_SAFETY_ANALYSIS {
    qx::lock_guard lock(connection_mutex_);
    bool owner = owns_transaction();
    // Whatever happens, the hold that BEGIN left goes with this statement.
    struct end_hold {
        database_pq& db;
        bool owner;
        ~end_hold() QX_NO_THREAD_SAFETY_ANALYSIS {
            if (!owner) return;
            if (--db.trans_depth_ == 0) {
                db.trans_owner_ = {};
                db.trans_failed_ = false;
            }
            db.connection_mutex_.unlock();
        }
    } release{*this, owner};

    bool commit = std::string_view(sql) == "COMMIT;";
    if (!commit) {
        execute_locked(sql);
        return;
    }
    if (owner && trans_failed_ && connection_ok()) {
        // The server has aborted the transaction: COMMIT would end it as a rollback and still
        // report success.
        postgresql_result result(db_, db_.exec(connect_, "ROLLBACK;"));
        throw_not_committed(-1, __LINE__);
    }
    ensure_open();
    postgresql_result result(db_, db_.exec(connect_, sql));
    // A COMMIT the server refuses (a deferred constraint, a lost connection) has ended the
    // transaction: nothing was committed.
    if (result.status() != PGRES_COMMAND_OK) throw_not_committed(static_cast<int>(result.status()), __LINE__);
}

void database_pq::throw_not_committed(int code, int line) {
    qxls_exception::throw_exception(e_database, exception_codes::db_error, true, QX_FILE, line,
                                    std::string(not_committed), code);
}

int database_pq::transaction_commit() {
    run_fixed("COMMIT;");
    return 0;
}

int database_pq::transaction_rollback() {
    run_fixed("ROLLBACK;");
    return 0;
}

rows_type database_pq::select(db_select::base_select request, std::size_t max_rows) {
    sql_param params = std::move(request.params());
    std::string text = build_select_text(request, params);
    prepared_sql statement = prepare_sql(std::move(params), text);

    qx::lock_guard lock(connection_mutex_);
    ensure_open();
    postgresql_result result(db_, run_catalogued(request.sql(), statement));
    ExecStatusType status = result.status();
    if (status == PGRES_COMMAND_OK) return {};
    if (status != PGRES_TUPLES_OK) {
        mark_failed();
        throw_connection_error(connect_, status, true, __LINE__);
    }
    const postgresql_result::default_row defaults = postgresql_result::get_default_row(result.get_columns());
    rows_type rows;
    const int count = result.get_row_count();
    rows.reserve(std::min(static_cast<std::size_t>(count), max_rows));
    // Rows left with no column are skipped before the cut, as the SQLite back end does.
    for (int i = 0; i < count && rows.size() < max_rows; ++i) {
        columns_type row = result.get_row(defaults, i);
        if (!row.empty()) rows.push_back(std::move(row));
    }
    return rows;
}

db_row_id database_pq::insert(db_insert::base_insert request) {
    prepared_sql statement = prepare_sql(std::move(request.params()), statement_text(request.sql()));

    qx::lock_guard lock(connection_mutex_);
    ensure_open();
    postgresql_result result(db_, run_catalogued(request.sql(), statement));
    ExecStatusType status = result.status();
    if (status != PGRES_TUPLES_OK) {
        if (status != PGRES_COMMAND_OK) mark_failed();
        throw_connection_error(connect_, status, true, __LINE__);
    }
    long long id = 0;
    if (result.get_row_count() > 0 && db_.nfields(result.handle()) > 0) result.get_value(0, 0, id);
    return id;
}

int database_pq::update(db_update::base_update request) {
    prepared_sql statement = prepare_sql(std::move(request.params()), statement_text(request.sql()));

    qx::lock_guard lock(connection_mutex_);
    ensure_open();
    postgresql_result result(db_, run_catalogued(request.sql(), statement));
    ExecStatusType status = result.status();
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        mark_failed();
        throw_connection_error(connect_, status, true, __LINE__);
    }
    const char* count = db_.cmdTuples(result.handle());
    return count && *count ? static_cast<int>(std::strtol(count, nullptr, 10)) : 0;
}

int database_pq::remove(db_remove::base_remove request) {
    prepared_sql statement = prepare_sql(std::move(request.params()), statement_text(request.sql()));

    qx::lock_guard lock(connection_mutex_);
    ensure_open();
    postgresql_result result(db_, run_catalogued(request.sql(), statement));
    ExecStatusType status = result.status();
    if (status != PGRES_COMMAND_OK) {
        if (status != PGRES_TUPLES_OK) mark_failed();
        throw_connection_error(connect_, status, true, __LINE__);
    }
    const char* count = db_.cmdTuples(result.handle());
    return count && *count ? static_cast<int>(std::strtol(count, nullptr, 10)) : 0;
}

bool database_pq::is_table_exist(const std::string& table) {
    prepared_sql statement = prepare_sql(sql_param{{"table_name", table}}, exists_table_sql);

    qx::lock_guard lock(connection_mutex_);
    ensure_open();
    postgresql_result result(db_, run(connect_, statement));
    ExecStatusType status = result.status();
    if (status != PGRES_TUPLES_OK) {
        mark_failed();
        throw_connection_error(connect_, status, true, __LINE__);
    }
    bool exists = false;
    return result.get_row_count() > 0 && result.get_value(0, 0, exists) && exists;
}

}  // namespace qx
