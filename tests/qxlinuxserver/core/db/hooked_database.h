// A back end that passes every call to the real one and runs a test's callback once at a chosen
// point: after the next select of one statement has read its rows, or after the next commit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "qxlinuxserver/core/db/database.h"
#include "qxlinuxserver/core/db/database_postgresql.h"
#include "qxlinuxserver/core/db/database_sqlite.h"

namespace qx::test {

class hooked_database : public database {
public:
    explicit hooked_database(std::unique_ptr<database> Inner) : inner_(std::move(Inner)) {}
    // The real back end of a connector ("sqlite" or "postgresql") and connection.
    static std::unique_ptr<database> backend(const std::string& Connector, const std::string& Connection) {
        if (Connector == "sqlite") return std::make_unique<database_sqlite>(Connection);
        return std::make_unique<database_pq>(Connection);
    }

    // Each runs once, then is cleared.
    sql_index select_of = sql_index::none;
    std::function<void()> after_select;
    std::function<void()> after_commit;

    void open() override { inner_->open(); }
    void close() override { inner_->close(); }
    bool is_open() const override { return inner_->is_open(); }
    void load_ddl_file(const std::string& File) override { inner_->load_ddl_file(File); }
    int transaction_begin() override { return inner_->transaction_begin(); }
    int transaction_commit() override {
        const int result = inner_->transaction_commit();
        fire(after_commit);
        return result;
    }
    int transaction_rollback() override { return inner_->transaction_rollback(); }
    rows_type select(db_select::base_select Request, std::size_t MaxRows) override {
        const bool chosen = Request.sql() == select_of;
        rows_type rows = inner_->select(std::move(Request), MaxRows);
        if (chosen) fire(after_select);
        return rows;
    }
    db_row_id insert(db_insert::base_insert Request) override { return inner_->insert(std::move(Request)); }
    int update(db_update::base_update Request) override { return inner_->update(std::move(Request)); }
    int remove(db_remove::base_remove Request) override { return inner_->remove(std::move(Request)); }
    void execute(const std::string& Sql) override { inner_->execute(Sql); }
    bool is_table_exist(const std::string& Table) override { return inner_->is_table_exist(Table); }

private:
    static void fire(std::function<void()>& Hook) {
        if (!Hook) return;
        auto f = std::move(Hook);
        Hook = nullptr;
        f();
    }

    std::unique_ptr<database> inner_;
};

}  // namespace qx::test
