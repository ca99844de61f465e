#include "qxlinuxserver/queues/storage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "tests/qxlinuxserver/core/db/pg_database.h"

namespace {

using qx::bytes;
using qx::message_storage;
using qx::message_storage_ptr;
using qx::storage_queue_impl;

std::string source_path(const std::string& relative) {
    const char* root = std::getenv("QX_SOURCE_DIR");
    return std::string(root != nullptr ? root : QX_SOURCE_DIR) + "/" + relative;
}

bytes b(const std::string& text) { return bytes(text.begin(), text.end()); }

message_storage_ptr make(const std::string& station, const std::string& id, const std::string& body) {
    return std::make_shared<message_storage>(b(station), b(id), b("iv-" + id), b(body), b("hash-" + body));
}

// Takes every pending signal of an automatic event.
int drain(const qx::event_ptr& e) {
    int n = 0;
    while (e->wait(std::chrono::milliseconds(1))) ++n;
    return n;
}

// The shipped message tables, and variants for the faults the store must survive.
const char* const ddl_reused_ids = R"(
CREATE TABLE messages_agent (id INTEGER PRIMARY KEY, station_id BLOB, message_id BLOB, message_size INTEGER,
                             message_iv BLOB, message_hash BLOB, message BLOB);
CREATE TABLE messages_mail (id INTEGER PRIMARY KEY, station_id BLOB, message_id BLOB, message_size INTEGER,
                            message_iv BLOB, message_hash BLOB, message BLOB);
)";
// Inserts succeed, but COMMIT fails for a station that is not listed (deferred key check), and
// deleting a listed row fails at COMMIT while a journal entry refers to it.
const char* const ddl_failing_commit = R"(
CREATE TABLE stations (sid BLOB PRIMARY KEY);
CREATE TABLE messages_agent (id INTEGER PRIMARY KEY AUTOINCREMENT,
    station_id BLOB REFERENCES stations(sid) DEFERRABLE INITIALLY DEFERRED, message_id BLOB,
    message_size INTEGER, message_iv BLOB, message_hash BLOB, message BLOB);
CREATE TABLE messages_mail (id INTEGER PRIMARY KEY AUTOINCREMENT,
    station_id BLOB REFERENCES stations(sid) DEFERRABLE INITIALLY DEFERRED, message_id BLOB,
    message_size INTEGER, message_iv BLOB, message_hash BLOB, message BLOB);
CREATE TABLE journal (mid INTEGER REFERENCES messages_agent(id) DEFERRABLE INITIALLY DEFERRED);
INSERT INTO stations VALUES (CAST('good' AS BLOB));
)";

class storage_test : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("qx_storage_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& text) {
        auto path = dir_ / name;
        std::ofstream(path) << text;
        return path.string();
    }

    // A store over a new SQLite file with the given schema script (the shipped one by default).
    std::shared_ptr<storage_queue_impl> open(const std::string& ddl = {}) {
        auto store = std::make_shared<storage_queue_impl>("sqlite", (dir_ / "messages.db").string());
        store->load_ddl_file(ddl.empty() ? source_path("data/ddl/sqlite/messages.sql") : ddl);
        return store;
    }

    std::filesystem::path dir_;
};

TEST_F(storage_test, inbox_in_order_with_the_cursor) {
    auto store = open();
    auto update = store->get_update_agent();
    EXPECT_EQ(store->get_update_agent(), update);

    EXPECT_EQ(store->pop_agent(), nullptr);  // empty: null, cursor unchanged
    auto first = make("A", "m1", "one");
    store->push_agent(first);
    ASSERT_TRUE(first->id.get_dirty());
    EXPECT_EQ(drain(update), 1);
    auto got = store->pop_agent();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->id.get(), first->id.get());

    auto m5 = make("A", "m5", "five");
    auto m6 = make("B", "m6", "six");
    store->push_agent(m5);
    store->push_agent(m6);
    EXPECT_EQ(drain(update), 2);
    EXPECT_LT(m5->id.get(), m6->id.get());
    EXPECT_EQ(store->pop_agent()->id.get(), m5->id.get());
    EXPECT_EQ(store->pop_agent()->id.get(), m6->id.get());
    EXPECT_EQ(store->pop_agent(), nullptr);

    EXPECT_TRUE(store->erase_agent(m5->id.get()));
    EXPECT_FALSE(store->erase_agent(m5->id.get()));  // already erased
    EXPECT_FALSE(store->erase_agent(999999));
    EXPECT_EQ(store->pop_agent(), nullptr);  // erasing does not bring rows back

    auto m7 = make("A", "m7", "seven");
    store->push_agent(m7);
    EXPECT_EQ(store->pop_agent()->id.get(), m7->id.get());
}

TEST_F(storage_test, a_stored_record_reads_back_whole) {
    auto store = open();
    bytes body = {'{', 0x00, 0xff, 0x7f, '}'};
    auto m = std::make_shared<message_storage>(b("station-64"), b("msg-id-16"), b("iv-16-bytes....."), bytes(body),
                                               b("hash-64"));
    EXPECT_EQ(m->message_size.get(), 5);
    store->push_agent(m);
    auto got = store->pop_agent();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->id.get(), m->id.get());
    EXPECT_EQ(got->station.get(), b("station-64"));
    EXPECT_EQ(got->message_id.get(), b("msg-id-16"));
    EXPECT_EQ(got->message_iv.get(), b("iv-16-bytes....."));
    EXPECT_EQ(got->message_hash.get(), b("hash-64"));
    EXPECT_EQ(got->message.get(), body);
    EXPECT_EQ(got->message_size.get(), 5);

    store->push_mail(m);
    auto mail = store->pop_mail(b("station-64"));
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(mail->message.get(), body);
    EXPECT_EQ(mail->message_iv.get(), b("iv-16-bytes....."));
    EXPECT_EQ(mail->message_size.get(), 5);
}

TEST_F(storage_test, default_record_and_null_records) {
    message_storage empty;
    EXPECT_FALSE(empty.id.get_dirty());
    EXPECT_TRUE(empty.message_size.get_dirty());
    EXPECT_EQ(empty.message_size.get(), 0);
    auto store = open();
    EXPECT_THROW(store->push_agent(nullptr), qx::qxls_exception);
    EXPECT_THROW(store->push_mail(nullptr), qx::qxls_exception);
    EXPECT_EQ(drain(store->get_update_agent()), 0);
}

TEST_F(storage_test, ids_rise_after_the_inbox_was_emptied) {
    auto store = open();
    qx::db_row_id highest = 0;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i) {
            auto m = make("A", "r" + std::to_string(round) + std::to_string(i), "x");
            store->push_agent(m);
            EXPECT_GT(m->id.get(), highest);
            highest = m->id.get();
        }
        while (auto m = store->pop_agent()) EXPECT_TRUE(store->erase_agent(m->id.get()));
    }
    // A new store (a restart) over the emptied file still hands out higher ids.
    store.reset();
    store = open();
    auto m = make("A", "after", "x");
    store->push_agent(m);
    EXPECT_GT(m->id.get(), highest);
    EXPECT_EQ(store->pop_agent()->id.get(), m->id.get());
}

TEST_F(storage_test, cursor_follows_a_database_that_reuses_ids) {
    auto store = open(write("reuse.sql", ddl_reused_ids));
    std::vector<qx::db_row_id> ids;
    for (int i = 0; i < 3; ++i) {
        auto m = make("A", std::to_string(i), "x");
        store->push_agent(m);
        ids.push_back(m->id.get());
    }
    while (auto m = store->pop_agent()) store->erase_agent(m->id.get());
    auto again = make("A", "again", "y");
    store->push_agent(again);
    ASSERT_LE(again->id.get(), ids.back());  // this schema does reuse ids
    auto got = store->pop_agent();
    ASSERT_NE(got, nullptr) << "the new message fell behind the cursor";
    EXPECT_EQ(got->message_id.get(), b("again"));
    EXPECT_EQ(store->pop_agent(), nullptr);
}

TEST_F(storage_test, a_failed_commit_stores_nothing_and_raises) {
    auto store = open(write("failing.sql", ddl_failing_commit));
    auto update = store->get_update_agent();

    auto bad = make("bad", "m1", "x");
    EXPECT_THROW(store->push_agent(bad), qx::qxls_exception);
    EXPECT_FALSE(bad->id.get_dirty());
    EXPECT_EQ(drain(update), 0);
    EXPECT_EQ(store->pop_agent(), nullptr);

    EXPECT_THROW(store->push_mail(make("bad", "m2", "x")), qx::qxls_exception);
    EXPECT_EQ(store->pop_mail(b("bad")), nullptr);

    // The connection is usable afterwards.
    auto good = make("good", "m3", "y");
    store->push_agent(good);
    EXPECT_EQ(drain(update), 1);
    auto got = store->pop_agent();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->message_id.get(), b("m3"));
}

TEST_F(storage_test, a_failed_commit_of_an_erase_keeps_the_row) {
    const std::string file = (dir_ / "messages.db").string();
    auto store = open(write("failing.sql", ddl_failing_commit));
    auto m = make("good", "m1", "x");
    store->push_agent(m);
    {
        auto side = qx::entities_creator::create("sqlite", file);
        side->execute("INSERT INTO journal VALUES (" + std::to_string(m->id.get()) + ");");
    }
    EXPECT_FALSE(store->erase_agent(m->id.get()));
    auto got = store->pop_agent();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->id.get(), m->id.get());
}

TEST_F(storage_test, outbox_per_station_oldest_first) {
    auto store = open();
    store->push_mail(make("A", "a1", "first for A"));
    store->push_mail(make("B", "b1", "first for B"));
    store->push_mail(make("A", "a2", "second for A"));
    EXPECT_EQ(drain(store->get_update_agent()), 0);  // mail signals nothing

    auto got = store->pop_mail(b("A"));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->message_id.get(), b("a1"));
    EXPECT_EQ(store->pop_mail(b("A"))->id.get(), got->id.get());  // stays until confirmed

    EXPECT_FALSE(store->erase_mail(b("A"), b("b1")));  // another station's message id
    EXPECT_FALSE(store->erase_mail(b("A"), b("zz")));
    EXPECT_TRUE(store->erase_mail(b("A"), b("a1")));
    EXPECT_EQ(store->pop_mail(b("A"))->message_id.get(), b("a2"));
    EXPECT_TRUE(store->erase_mail(b("A"), b("a2")));
    EXPECT_EQ(store->pop_mail(b("A")), nullptr);
    EXPECT_EQ(store->pop_mail(b("C")), nullptr);
    EXPECT_EQ(store->pop_mail(b("B"))->message_id.get(), b("b1"));
    EXPECT_EQ(store->pop_agent(), nullptr);  // the inbox is apart
}

TEST_F(storage_test, erase_mail_touches_only_the_confirming_station) {
    auto store = open();
    store->push_mail(make("A", "same", "to A"));
    store->push_mail(make("B", "same", "to B"));
    store->push_mail(make("A", "same", "to A again"));
    EXPECT_TRUE(store->erase_mail(b("A"), b("same")));  // both of A's rows with that id
    EXPECT_EQ(store->pop_mail(b("A")), nullptr);
    auto left = store->pop_mail(b("B"));
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->message.get(), b("to B"));
}

TEST_F(storage_test, load_ddl_file_runs_only_when_a_table_is_missing) {
    // A script that would fail if it ran.
    const std::string broken = write("broken.sql", "THIS IS NOT SQL;");
    {
        storage_queue_impl store("sqlite", (dir_ / "none.db").string());
        EXPECT_NO_THROW(store.load_ddl_file((dir_ / "absent.sql").string()));
        EXPECT_THROW(store.pop_agent(), qx::qxls_exception);  // no tables: the back end's error
    }
    auto store = open();
    EXPECT_NO_THROW(store->load_ddl_file(broken));  // both tables there: nothing runs

    const std::string file = (dir_ / "half.db").string();
    {
        auto side = qx::entities_creator::create("sqlite", file);
        side->execute(
            "CREATE TABLE messages_mail (id INTEGER PRIMARY KEY AUTOINCREMENT, station_id BLOB, message_id BLOB,"
            " message_size INTEGER, message_iv BLOB, message_hash BLOB, message BLOB);");
    }
    storage_queue_impl half("sqlite", file);
    EXPECT_THROW(half.load_ddl_file(broken), qx::qxls_exception);  // the script ran
    half.load_ddl_file(source_path("data/ddl/sqlite/messages.sql"));
    half.push_agent(make("A", "m", "x"));
    EXPECT_NE(half.pop_agent(), nullptr);
}

TEST_F(storage_test, bad_connector_fails_construction) {
    EXPECT_THROW(storage_queue_impl("mysql", (dir_ / "x.db").string()), qx::qxls_exception);
    EXPECT_THROW(storage_queue_impl("", (dir_ / "x.db").string()), qx::qxls_exception);
}

TEST_F(storage_test, concurrent_push_and_pop_hand_out_each_row_once) {
    auto store = open();
    constexpr int pushers = 3;
    constexpr int per_pusher = 25;
    std::atomic<int> pushed{0};
    std::mutex seen_lock;
    std::multiset<qx::db_row_id> seen;
    std::vector<std::thread> threads;
    for (int p = 0; p < pushers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_pusher; ++i) {
                store->push_agent(make("S" + std::to_string(p), std::to_string(i), "x"));
                ++pushed;
            }
        });
    for (int c = 0; c < 3; ++c)
        threads.emplace_back([&] {
            for (;;) {
                const bool done = pushed.load() == pushers * per_pusher;
                auto m = store->pop_agent();
                if (m) {
                    std::lock_guard<std::mutex> lock(seen_lock);
                    seen.insert(m->id.get());
                    continue;
                }
                if (done) return;
                std::this_thread::yield();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.size(), std::size_t{pushers * per_pusher});
    EXPECT_EQ(std::set<qx::db_row_id>(seen.begin(), seen.end()).size(), seen.size()) << "a row was handed out twice";
    EXPECT_EQ(drain(store->get_update_agent()), pushers * per_pusher);
}

// The same store on PostgreSQL with the shipped schema: order, ids after emptying, per-station mail.
TEST(storage_postgresql_test, inbox_and_outbox) {
    qx::test::pg_database database("qx_storage_pg");
    ASSERT_FALSE(database.uri().empty());
    qx::db_row_id highest = 0;
    {
        storage_queue_impl store("postgresql", database.uri());
        store.load_ddl_file(source_path("data/ddl/postgresql/messages.sql"));
        auto update = store.get_update_agent();
        for (int round = 0; round < 2; ++round) {
            std::vector<qx::db_row_id> ids;
            for (int i = 0; i < 3; ++i) {
                auto m = make("A", "r" + std::to_string(round) + std::to_string(i), "x" + std::to_string(i));
                store.push_agent(m);
                EXPECT_GT(m->id.get(), highest);
                highest = m->id.get();
                ids.push_back(highest);
            }
            EXPECT_EQ(drain(update), 3);
            for (qx::db_row_id id : ids) {
                auto got = store.pop_agent();
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(got->id.get(), id);
                EXPECT_TRUE(store.erase_agent(id));
                EXPECT_FALSE(store.erase_agent(id));
            }
            EXPECT_EQ(store.pop_agent(), nullptr);
        }

        store.push_mail(make("A", "same", "to A"));
        store.push_mail(make("B", "same", "to B"));
        store.push_mail(make("A", "next", "to A next"));
        EXPECT_EQ(drain(update), 0);
        EXPECT_EQ(store.pop_mail(b("A"))->message.get(), b("to A"));
        EXPECT_EQ(store.pop_mail(b("A"))->message.get(), b("to A"));
        EXPECT_FALSE(store.erase_mail(b("A"), b("zz")));
        EXPECT_TRUE(store.erase_mail(b("A"), b("same")));
        EXPECT_EQ(store.pop_mail(b("A"))->message.get(), b("to A next"));
        auto left = store.pop_mail(b("B"));
        ASSERT_NE(left, nullptr);
        EXPECT_EQ(left->message.get(), b("to B"));
        EXPECT_EQ(left->message_size.get(), 4);
    }
    // A restart over the emptied inbox still hands out higher ids.
    storage_queue_impl store("postgresql", database.uri());
    store.load_ddl_file(source_path("data/ddl/postgresql/messages.sql"));
    auto m = make("A", "after", "x");
    store.push_agent(m);
    EXPECT_GT(m->id.get(), highest);
    EXPECT_EQ(store.pop_agent()->id.get(), m->id.get());
}

}  // namespace
