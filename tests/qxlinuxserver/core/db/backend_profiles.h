// The back ends a store test runs on: how a store is reached and how fixture literals are
// written. A test table is written once and instantiated with sqlite_profile() and pq_profile().
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "libcommon/os/qxuuid.h"
#include "qxlinuxserver/core/db/entities_sql_index.h"
#include "tests/qxlinuxserver/core/db/pg_database.h"
#include "tests/support/temp_dir.h"

namespace qx::test {

struct backend_profile {
    std::string name;
    std::string connector;
    // The connection text of the store `db` ("entities", "messages", "events").
    std::function<std::string(const temp_dir&, const std::string& db)> connection;
    std::string ddl_dir;  // below the source tree
    std::function<std::string(const std::string& hex)> blob;
    std::function<std::string(const uuid&)> uuid_literal;
    // Whether the catalogue has a text for the statement in this dialect.
    std::function<bool(sql_index)> has_text;
    // The fixture script as this back end runs it (none: unchanged).
    std::function<std::string(const std::string&)> fixture = nullptr;
};

inline std::string hex_of(const uuid& id) {
    std::string out;
    char buf[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", id.data()[i]);
        out += buf;
    }
    return out;
}

inline backend_profile sqlite_profile() {
    return {
        "sqlite",
        "sqlite",
        [](const temp_dir& dir, const std::string& db) { return dir.file(db + ".sqlite"); },
        "data/ddl/sqlite",
        [](const std::string& hex) { return "X'" + hex + "'"; },
        [](const uuid& id) { return "X'" + hex_of(id) + "'"; },
        [](sql_index sql) { return find_sqlite_sql(sql) != nullptr; },
        nullptr,
    };
}

inline std::string lower_hex_uuid(const uuid& id) { return "'" + id.to_string() + "'"; }

// Fixture rows carry their keys: identity columns take them by OVERRIDING SYSTEM VALUE, and
// their sequences then continue after the highest key, as SQLite's row ids do.
inline std::string pq_fixture(const std::string& script) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t pos = script.find(") VALUES "); pos != std::string::npos; pos = script.find(") VALUES ", start)) {
        out += script.substr(start, pos + 1 - start) + " OVERRIDING SYSTEM VALUE";
        start = pos + 1;
    }
    out += script.substr(start);
    out += "DO $$ DECLARE r record; BEGIN "
           "FOR r IN SELECT table_name, column_name FROM information_schema.columns "
           "WHERE table_schema = current_schema() AND is_identity = 'YES' LOOP "
           "EXECUTE format('SELECT setval(pg_get_serial_sequence(%L, %L), "
           "GREATEST((SELECT COALESCE(max(%I), 0) FROM %I), 1), (SELECT count(*) > 0 FROM %I))', "
           "r.table_name, r.column_name, r.column_name, r.table_name, r.table_name); "
           "END LOOP; END $$;";
    return out;
}

// The databases of the run, dropped when the tests end: at process exit libpq's own libraries
// may already be gone.
struct pq_database_set : ::testing::Environment {
    void TearDown() override { databases.clear(); }
    std::map<std::string, std::unique_ptr<test::pg_database>> databases;
};
inline pq_database_set* const pq_databases =
    static_cast<pq_database_set*>(::testing::AddGlobalTestEnvironment(new pq_database_set));

// Databases named Prefix plus the store's name.
inline backend_profile pq_profile(std::string Prefix = "qx_statements_") {
    return {
        "postgresql",
        "postgresql",
        // A fresh database per store on the tests' server; the back end creates it.
        [Prefix](const temp_dir&, const std::string& db) {
            auto& database = pq_databases->databases[Prefix + db];
            database = std::make_unique<pg_database>(Prefix + db);
            return database->uri();
        },
        "data/ddl/postgresql",
        [](const std::string& hex) { return "'\\x" + hex + "'::bytea"; },
        lower_hex_uuid,
        [](sql_index sql) { return find_pq_sql(sql) != nullptr; },
        pq_fixture,
    };
}

inline std::string profile_name(const ::testing::TestParamInfo<backend_profile>& param) { return param.param.name; }

}  // namespace qx::test
