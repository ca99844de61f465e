// Transactions end the same way on every back end: a COMMIT the database refuses raises the coded
// database error, leaves nothing behind and frees the connection for the next transaction.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/message_storage.h"
#include "qxlinuxserver/core/entities_db.h"
#include "tests/qxlinuxserver/core/db/pg_database.h"
#include "tests/support/source_path.h"
#include "tests/support/temp_dir.h"

namespace qx {
namespace {

struct backend {
    const char* name;
    const char* connector;
};

void PrintTo(const backend& value, std::ostream* out) { *out << value.name; }

message_storage_ptr message(int n) {
    auto text = [](const std::string& t) { return bytes(t.begin(), t.end()); };
    return std::make_shared<message_storage>(text("st"), text("m" + std::to_string(n)), text("iv"), text("body"),
                                             text("hash"));
}

class transaction_test : public ::testing::TestWithParam<backend> {
protected:
    void SetUp() override {
        const bool sqlite = std::string(GetParam().connector) == "sqlite";
        std::string connection;
        if (sqlite) {
            connection = dir_.file("tx.db");
        } else {
            pg_ = std::make_unique<test::pg_database>("qx_transactions");
            connection = pg_->uri();
        }
        store_ = entities_creator::create(GetParam().connector, connection);
        store_->load_ddl_file(test::source_path(std::string("data/ddl/") + GetParam().name + "/messages.sql"));
        // Checked only at COMMIT.
        store_->execute("CREATE TABLE parent (id INTEGER PRIMARY KEY);");
        store_->execute("CREATE TABLE child (x INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
    }

    void insert(int n) {
        auto row = storage_row::transform::to_row<storage_row::message_storage>(message(n));
        store_->insert(db_insert::message_agent().create(*row));
    }
    std::size_t messages() { return store_->select_columns(db_select::message_agent().id(0)).size(); }

    static std::pair<int, std::string> raised(const std::function<void()>& f) {
        try {
            f();
        } catch (const qxls_exception& e) {
            return {e.code(), e.what()};
        }
        return {-1, "nothing raised"};
    }

    test::temp_dir dir_{"qx_tx-"};
    std::unique_ptr<test::pg_database> pg_;
    entities_db_ptr store_;
};

TEST_P(transaction_test, a_refused_commit_raises_the_coded_error_and_leaves_nothing) {
    {
        trans_guard guard(store_);
        insert(1);
        store_->execute("INSERT INTO child VALUES (42);");
        const auto [code, text] = raised([&] { guard.commit(); });
        EXPECT_EQ(code, exception_codes::db_error);
        EXPECT_EQ(text.rfind(std::string("Database:") + database::not_committed + "(", 0), 0u) << text;
        EXPECT_FALSE(guard.is_complete());
    }
    EXPECT_EQ(messages(), 0u);

    // The same through the store's own calls; the connection is free for another thread at once.
    ASSERT_EQ(store_->transaction_begin(), 0);
    store_->execute("INSERT INTO child VALUES (43);");
    EXPECT_EQ(raised([&] { store_->transaction_commit(); }).first, exception_codes::db_error);
    std::thread other([this] {
        trans_guard guard(store_);
        insert(2);
        EXPECT_EQ(guard.commit(), 0);
    });
    other.join();
    EXPECT_EQ(messages(), 1u);
}

TEST_P(transaction_test, commit_and_rollback_return_zero) {
    ASSERT_EQ(store_->transaction_begin(), 0);
    insert(1);
    EXPECT_EQ(store_->transaction_rollback(), 0);
    EXPECT_EQ(messages(), 0u);
    ASSERT_EQ(store_->transaction_begin(), 0);
    insert(2);
    EXPECT_EQ(store_->transaction_commit(), 0);
    EXPECT_EQ(messages(), 1u);
}

INSTANTIATE_TEST_SUITE_P(backends, transaction_test,
                         ::testing::Values(backend{"sqlite", "sqlite"}, backend{"postgresql", "postgresql"}),
                         [](const ::testing::TestParamInfo<backend>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qx
