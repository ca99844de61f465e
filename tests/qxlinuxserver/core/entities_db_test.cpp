// Entity store: back-end choice, result shapes, schema and maintenance scripts, the guard.
#include "qxlinuxserver/core/entities_db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <type_traits>

#include "libcommon/core/qxls_exception.h"
#include "qxlinuxserver/core/events.h"
#include "tests/support/catch_qx.h"
#include "tests/support/temp_dir.h"

namespace qx {
namespace {

using qx::test::catch_qx;

class entities_db_test : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = entities_creator::create("sqlite", dir_.file("entities.sqlite"));
        store_->execute(
            "CREATE TABLE aws_config (AwcID INTEGER PRIMARY KEY AUTOINCREMENT, AwcPolicy TEXT);"
            "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
            "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
    }
    db_row_id add_policy(const std::string& text) { return store_->insert(db_insert::agents_config().policy(text)); }
    std::size_t policy_count() { return store_->select(db_select::agents_configs().all()).size(); }

    test::temp_dir dir_;
    entities_db_ptr store_;
};

TEST(entities_db_connector, only_the_exact_names_choose_a_back_end) {
    test::temp_dir dir;
    entities_db store("sqlite", dir.file("x.sqlite"));
    EXPECT_FALSE(store.is_open());
    store.open();
    EXPECT_TRUE(store.is_open());
    EXPECT_TRUE(std::filesystem::exists(dir.file("x.sqlite")));
    for (const char* name : {"Sqlite", "sqlite3", "", "SQLITE", " sqlite", "postgres"}) {
        auto e = catch_qx([&] { entities_db bad(name, dir.file("y.sqlite")); });
        EXPECT_EQ(e.code(), exception_codes::undefined) << name;
        EXPECT_EQ(std::string(e.what()).rfind("Internal:", 0), 0u) << e.what();
        EXPECT_EQ(e.kind(), e_internal) << name;
        EXPECT_FALSE(e.backtrace().empty()) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("y.sqlite")));
}

TEST(entities_db_connector, creators_return_opened_stores_and_pass_open_failures_on) {
    test::temp_dir dir;
    EXPECT_TRUE(entities_creator::create("sqlite", dir.file("e.sqlite"))->is_open());
    events_db_ptr events = events_creator::create("sqlite", dir.file("ev.sqlite"));
    EXPECT_TRUE(events->is_open());
    static_assert(std::is_base_of_v<entities_db, events_impl>);
    // A folder cannot be opened as a database file.
    std::filesystem::create_directory(dir.file("folder"));
    EXPECT_EQ(catch_qx([&] { entities_creator::create("sqlite", dir.file("folder")); }).code(),
              exception_codes::db_error);
}

TEST_F(entities_db_test, select_shape_follows_the_request_class) {
    static_assert(std::is_same_v<decltype(store_->select(db_select::agents_config())),
                                 std::shared_ptr<storage_row::agents_config>>);
    static_assert(std::is_same_v<decltype(store_->select(db_select::agents_configs())),
                                 std::vector<std::shared_ptr<storage_row::agents_config>>>);
    static_assert(std::is_same_v<decltype(store_->select(db_select::aws())), std::vector<std::shared_ptr<storage_row::aw>>>);
    static_assert(std::is_same_v<decltype(store_->select(db_select::message_mail())),
                                 std::shared_ptr<storage_row::message_storage>>);

    EXPECT_EQ(store_->select(db_select::agents_config()), nullptr);
    EXPECT_TRUE(store_->select(db_select::agents_configs().all()).empty());

    db_row_id first = add_policy("one");
    add_policy("two");
    add_policy("three");
    auto one = store_->select(db_select::agents_config().single());
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->id(), first);
    EXPECT_EQ(one->get<std::string>("policy"), "one");
    auto all = store_->select(db_select::agents_configs().all());
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2]->get<std::string>("policy"), "three");
}

TEST_F(entities_db_test, load_ddl_file_runs_an_existing_file_and_ignores_a_missing_one) {
    store_->load_ddl_file(dir_.file("missing.sql"));
    const std::string script = dir_.file("schema.sql");
    std::ofstream(script) << "CREATE TABLE made (x);";
    store_->load_ddl_file(script);
    EXPECT_TRUE(store_->is_table_exist("made"));
    EXPECT_TRUE(std::filesystem::exists(script));
}

TEST_F(entities_db_test, maintenance_file_runs_once_and_is_deleted_unless_it_fails) {
    store_->maintenance_file("");
    store_->maintenance_file(dir_.file("missing.sql"));

    const std::string once = dir_.file("once.sql");
    std::ofstream(once) << "INSERT INTO aws_config (AwcPolicy) VALUES ('maintained');";
    store_->maintenance_file(once);
    EXPECT_FALSE(std::filesystem::exists(once));
    EXPECT_EQ(policy_count(), 1u);
    store_->maintenance_file(once);
    EXPECT_EQ(policy_count(), 1u);

    const std::string bad = dir_.file("bad.sql");
    std::ofstream(bad) << "INSERT INTO no_such_table VALUES (1);";
    EXPECT_EQ(catch_qx([&] { store_->maintenance_file(bad); }).code(), exception_codes::db_error);
    EXPECT_TRUE(std::filesystem::exists(bad));
}

TEST_F(entities_db_test, a_guard_left_without_commit_leaves_no_row) {
    {
        trans_guard guard(store_);
        add_policy("abandoned");
    }
    EXPECT_EQ(policy_count(), 0u);
    {
        trans_guard guard(store_);
        add_policy("committed");
        EXPECT_EQ(guard.commit(), 0);
        EXPECT_TRUE(guard.is_complete());
    }
    EXPECT_EQ(policy_count(), 1u);
}

TEST_F(entities_db_test, a_guard_whose_commit_fails_rolls_back_and_frees_the_connection) {
    {
        trans_guard guard(store_);
        add_policy("lost");
        store_->execute("INSERT INTO child VALUES (42);");
        EXPECT_EQ(catch_qx([&] { guard.commit(); }).code(), exception_codes::db_error);
        EXPECT_FALSE(guard.is_complete());
    }
    EXPECT_EQ(policy_count(), 0u);
    // Another thread gets the connection at once.
    std::thread other([this] {
        trans_guard guard(store_);
        add_policy("other");
        EXPECT_EQ(guard.commit(), 0);
    });
    other.join();
    EXPECT_EQ(policy_count(), 1u);
}

TEST_F(entities_db_test, an_explicit_rollback_is_not_repeated_at_scope_end) {
    {
        trans_guard guard(store_);
        add_policy("rolled back");
        EXPECT_EQ(guard.rollback(), 0);
        EXPECT_TRUE(guard.is_complete());
        // A second rollback by the guard would end this plain transaction.
        store_->execute("BEGIN");
        add_policy("after the guard's rollback");
    }
    store_->execute("COMMIT");
    auto rows = store_->select(db_select::agents_configs().all());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->get<std::string>("policy"), "after the guard's rollback");
}

TEST_F(entities_db_test, a_guard_whose_begin_fails_raises_and_changes_nothing) {
    store_->execute("BEGIN");
    auto e = catch_qx([&] { trans_guard guard(store_); });
    EXPECT_EQ(e.code(), exception_codes::db_error);
    add_policy("still in the plain transaction");
    store_->execute("COMMIT");
    EXPECT_EQ(policy_count(), 1u);
}

TEST_F(entities_db_test, a_guard_keeps_its_store_alive) {
    auto guard = std::make_unique<trans_guard>(store_);
    std::weak_ptr<entities_db> weak = store_;
    store_.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(guard->commit(), 0);
    guard.reset();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace qx
