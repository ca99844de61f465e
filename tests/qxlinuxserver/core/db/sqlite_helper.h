// A small SQLite harness for the catalogue tests: opens a database, loads DDL scripts and runs
// catalogue texts with named parameters, typing result columns by the column defaults.
#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "libcommon/core/columns_type.h"
#include "qxlinuxserver/core/db/entities_sql_index.h"
#include "tests/support/source_path.h"

namespace qx::test {

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces the filter placeholder with a WHERE text.
inline std::string splice(std::string text, const std::string& where) {
    auto at = text.find("%s");
    if (at != std::string::npos) {
        text.replace(at, 2, where);
    }
    return text;
}

class sqlite_db {
public:
    sqlite_db() {
        if (sqlite3_open(":memory:", &db_) != SQLITE_OK) {
            throw std::runtime_error("sqlite3_open");
        }
        exec("PRAGMA foreign_keys = ON;");
    }
    ~sqlite_db() { sqlite3_close(db_); }
    sqlite_db(const sqlite_db&) = delete;
    sqlite_db& operator=(const sqlite_db&) = delete;

    sqlite3* handle() const { return db_; }

    void exec(const std::string& script) {
        char* error = nullptr;
        if (sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string text = error != nullptr ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(text);
        }
    }

    void load(const std::string& relative) { exec(read_text(source_path(relative))); }

    // Empty when the text prepares, else SQLite's message.
    std::string prepare_error(const std::string& text) {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db_, text.c_str(), -1, &stmt, nullptr);
        std::string error = rc == SQLITE_OK ? "" : sqlite3_errmsg(db_);
        sqlite3_finalize(stmt);
        return error;
    }

    // Runs a statement of the catalogue; for a select returns its rows, otherwise none.
    rows_type run(sql_index index, const sql_param& params, const std::string& where = "1=1") {
        const std::string* text = find_sqlite_sql(index);
        if (text == nullptr) {
            throw std::runtime_error("no text");
        }
        return run_text(splice(*text, where), params);
    }

    rows_type run_text(const std::string& text, const sql_param& params) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, text.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in " + text);
        }
        for (const auto& [name, value] : params) {
            int at = sqlite3_bind_parameter_index(stmt, (":" + name).c_str());
            if (at == 0) {
                continue;
            }
            bind(stmt, at, value);
        }
        rows_type rows;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            rows.push_back(read_row(stmt));
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) {
            throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in " + text);
        }
        return rows;
    }

    long long last_id() const { return sqlite3_last_insert_rowid(db_); }
    int changes() const { return sqlite3_changes(db_); }

private:
    static void bind(sqlite3_stmt* stmt, int at, const columns_value& value) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, int>) {
                    sqlite3_bind_int(stmt, at, v);
                } else if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>) {
                    sqlite3_bind_int64(stmt, at, static_cast<sqlite3_int64>(v));
                } else if constexpr (std::is_same_v<T, bool>) {
                    sqlite3_bind_int(stmt, at, v ? 1 : 0);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    sqlite3_bind_text(stmt, at, v.c_str(), static_cast<int>(v.size()),
                                      SQLITE_TRANSIENT);
                } else if constexpr (std::is_same_v<T, bytes>) {
                    sqlite3_bind_blob64(stmt, at, v.data(), v.size(), SQLITE_TRANSIENT);
                } else if constexpr (std::is_same_v<T, uuid>) {
                    sqlite3_bind_blob64(stmt, at, v.data(), 16, SQLITE_TRANSIENT);
                } else {
                    sqlite3_bind_null(stmt, at);
                }
            },
            value);
    }

    static columns_type read_row(sqlite3_stmt* stmt) {
        columns_type row;
        const auto& defaults = storage_row::default_columns;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            std::string name = sqlite3_column_name(stmt, i);
            auto def = defaults.find(name);
            if (def == defaults.end()) {
                throw std::runtime_error("column without default: " + name);
            }
            if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
                continue;
            }
            columns_value value = def->second;
            std::visit(
                [&](auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, int>) {
                        v = sqlite3_column_int(stmt, i);
                    } else if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>) {
                        v = static_cast<T>(sqlite3_column_int64(stmt, i));
                    } else if constexpr (std::is_same_v<T, bool>) {
                        v = sqlite3_column_int(stmt, i) > 0;
                    } else if constexpr (std::is_same_v<T, std::string>) {
                        const auto* t = sqlite3_column_text(stmt, i);
                        v = t != nullptr ? reinterpret_cast<const char*>(t) : "";
                    } else if constexpr (std::is_same_v<T, bytes> || std::is_same_v<T, uuid>) {
                        const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, i));
                        bytes data(b, b + sqlite3_column_bytes(stmt, i));
                        if constexpr (std::is_same_v<T, bytes>) {
                            v = data;
                        } else {
                            v.assign(data);
                        }
                    }
                },
                value);
            row[name] = value;
        }
        return row;
    }

    sqlite3* db_ = nullptr;
};

}  // namespace qx::test
