// A database of its own on the tests' PostgreSQL server for one test: named after the test and
// the process (plain and sanitizer builds may share the server), dropped before and after.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "qxlinuxserver/ext/pq_so.h"
#include "tests/qxlinuxserver/pg_test_env.h"

namespace qx::test {

class pg_database {
public:
    explicit pg_database(const std::string& base) : name_(base + "_" + std::to_string(::getpid())) {
        uri_ = pg_test_uri(name_);
        if (!uri_.empty()) drop();
    }
    ~pg_database() {
        if (!uri_.empty()) drop();
    }
    pg_database(const pg_database&) = delete;
    pg_database& operator=(const pg_database&) = delete;

    // Empty (with a failure recorded) when no test server was given.
    const std::string& uri() const { return uri_; }
    const std::string& name() const { return name_; }

    // Runs one statement on the maintenance database; the first field of the first row, or
    // "" (failures are recorded).
    std::string admin(const std::string& sql) const { return run(pg_test_uri("postgres"), sql); }
    // The same on this database.
    std::string query(const std::string& sql) const { return run(uri_, sql); }

    // Ends every other session on this database, as an administrator would.
    void terminate_sessions() const {
        admin("SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity WHERE datname = '" + name_ +
              "' AND pid <> pg_backend_pid();");
    }

    bool exists() const { return admin("SELECT count(*) FROM pg_database WHERE datname = '" + name_ + "';") == "1"; }

    void drop() const { admin("DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE);"); }

    // The same on the database of another URI.
    static std::string query_uri(const std::string& uri, const std::string& sql) {
        db::postgresql_so so;
        return run_on(so, uri, sql);
    }

private:
    std::string run(const std::string& uri, const std::string& sql) const { return run_on(so_, uri, sql); }

    static std::string run_on(const db::postgresql_so& so_, const std::string& uri, const std::string& sql) {
        PGconn* conn = so_.connectdb(uri.c_str());
        std::string out;
        if (so_.status(conn) != CONNECTION_OK) {
            ADD_FAILURE() << so_.errorMessage(conn);
        } else {
            PGresult* res = so_.exec(conn, sql.c_str());
            ExecStatusType status = so_.resultStatus(res);
            if (status == PGRES_TUPLES_OK && so_.ntuples(res) > 0 && so_.nfields(res) > 0)
                out = so_.getvalue(res, 0, 0);
            else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
                ADD_FAILURE() << sql << ": " << so_.errorMessage(conn);
            so_.clear(res);
        }
        so_.finish(conn);
        return out;
    }

    db::postgresql_so so_;
    std::string name_;
    std::string uri_;
};

}  // namespace qx::test
