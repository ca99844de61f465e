// The agent message queue and dispatcher over the real stores (SQLite and the tests' PostgreSQL
// server), the real agents port on 127.0.0.1 and the test client: messages confirmed only once
// stored, stations fed in order and rows erased after processing, key resets, mail served and
// removed row by row, the shared default station, replay and retried hand-overs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/core/thread_pool.h"
#include "libcommon/ext/socket_blocking.h"
#include "libcommon/os/qxuuid.h"
#include "qxlinuxserver/core/agent_dispatcher.h"
#include "qxlinuxserver/core/entities_db.h"
#include "libcommon/ext/replay_window.h"
#include "qxlinuxserver/queues/storage.h"
#include "tests/libcommon/ext/channel_test_util.h"
#include "tests/qxlinuxserver/core/db/hooked_database.h"
#include "tests/qxlinuxserver/core/db/pg_database.h"
#include "tests/support/source_path.h"
#include "tests/support/temp_dir.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using qx_channel::station;
namespace tc = qx::test_client;

const station& agents_account() {
    static const station s = qx_channel::make_station("agents account password");
    return s;
}
const station& agent_a() {
    static const station s = qx_channel::make_station("agent a password");
    return s;
}
const station& agent_b() {
    static const station s = qx_channel::make_station("agent b password");
    return s;
}
const station& removed() {
    static const station s = qx_channel::make_station("removed password");
    return s;
}

// A failed hand-over logs its backtrace, and the first one read in a sanitizer build takes 10 s
// and more; the limit leaves room for it.
bool eventually(const std::function<bool()>& Condition, std::chrono::milliseconds Limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + Limit;
    while (std::chrono::steady_clock::now() < end) {
        if (Condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return Condition();
}

bytes new_id() {
    bytes id;
    uuid::generate().copy(id);
    return id;
}

std::string text(const bytes& b) { return std::string(b.begin(), b.end()); }

// What the stations were given, in the order they handled it.
class recorder {
public:
    struct entry {
        bytes station;
        bytes message_id;
        std::string body;
    };
    void add(entry E) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(E));
    }
    std::vector<entry> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::vector<std::string> bodies_of(const bytes& Station) {
        std::vector<std::string> out;
        for (const entry& e : entries())
            if (e.station == Station) out.push_back(e.body);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<entry> entries_;
};

// A station that records each message and answers it with mail "reply:" + body under the
// request's id, then erases its inbox row, as the real station does.
class recording_station : public agent_station {
public:
    recording_station(station_id&& Id, bool Default, storage_queue_db_ptr Inbox, recorder& Record,
                      std::function<void(const station_id&, const message_id&, bytes)> Reply)
        : agent_station(std::move(Id), Default, std::move(Inbox)), record_(Record), reply_(std::move(Reply)) {}

protected:
    void handle(const message_storage_ptr& Message) override {
        const std::string body = text(Message->message.get());
        record_.add({get_id(), Message->message_id.get(), body});
        if (body == "poison") throw std::runtime_error("this message always fails");
        const std::string answer = "reply:" + body;
        reply_(get_id(), Message->message_id.get(), bytes(answer.begin(), answer.end()));
        // Answered: the row leaves the inbox, as the station's own handling does with its reply.
        if (Message->id.get_dirty()) messages()->erase_agent(Message->id.get());
    }

private:
    recorder& record_;
    std::function<void(const station_id&, const message_id&, bytes)> reply_;
};

struct backend {
    const char* name;
    const char* connector;
};

void PrintTo(const backend& value, std::ostream* out) { *out << value.name; }

class agent_queue_base : public ::testing::TestWithParam<backend> {
protected:
    void SetUp() override {
        entities_ = std::make_shared<entities_db>(GetParam().connector, place("entities"));
        entities_->open();
        entities_->load_ddl_file(ddl("entities.sql"));
        message_db_ = std::make_shared<entities_db>(GetParam().connector, place("messages"));
        messages_ = std::make_shared<storage_queue_impl>(message_db_);
        messages_->load_ddl_file(ddl("messages.sql"));
        a_auth_ = insert_workstation(agent_a());
        insert_workstation(agent_b());
        insert_workstation(removed(), 2);
    }

    void TearDown() override {
        if (dispatcher_) dispatcher_->close();
        if (pool_) pool_->close();
    }

    bool sqlite() const { return std::string(GetParam().connector) == "sqlite"; }
    std::string ddl(const std::string& File) const {
        return test::source_path(std::string("data/ddl/") + GetParam().connector + "/" + File);
    }
    std::string place(const std::string& Name) {
        if (sqlite()) return dir_.file(Name + ".db");
        auto& db = databases_.emplace_back(std::make_unique<test::pg_database>("qx_queue_" + Name));
        return db->uri();
    }

    db_row_id insert_auth(const station& S, entities_db* Store = nullptr) {
        storage_row::auth row;
        row.kkp(S.key.kkp).kkpid(S.key.id).kparam(S.kparam).publickey(bytes());
        return (Store ? Store : entities_.get())->insert(db_insert::auth().create(row));
    }
    db_row_id insert_workstation(const station& S, long LiveStatus = 1, entities_db* Store = nullptr) {
        const db_row_id auth = insert_auth(S, Store);
        (Store ? Store : entities_.get())->insert(db_insert::aw().create(
            storage_row::aw().hostname("host").ip("10.0.0.1").livestatus(LiveStatus).rectype(1).authid(auth)));
        return auth;
    }
    // The shared account of unenrolled agents, as the workstation export makes it.
    void insert_agents_account() {
        const db_row_id auth = insert_auth(agents_account());
        const db_row_id aw = entities_->insert(db_insert::aw().create(
            storage_row::aw().hostname("!Agents").ip("0.0.0.0").livestatus(3).rectype(3).authid(auth)));
        entities_->insert(db_insert::user().create(
            storage_row::user().username("!Agents").livestatus(3).rectype(3).awid(aw).authid(auth)));
    }
    // A new container for "!Agents", as `qxlsd -k FILE -w` writes it while the server runs.
    station renew_default_container() {
        const station renewed = qx_channel::make_station("renewed agents password");
        storage_row::auth row;
        row.kkp(renewed.key.kkp).kkpid(renewed.key.id).kparam(renewed.kparam).publickey(bytes());
        db_update::auth renew;
        renew.username(row);
        renew.params()["userName"] = std::string(message_queue_agents::default_user);
        EXPECT_EQ(entities_->update(std::move(renew)), 1);
        return renewed;
    }

    void start() {
        pool_ = std::make_shared<thread_pool>();
        pool_->start(4);
        agent_dispatcher_parts parts;
        parts.queue = {entities_, messages_, pool_, dh_.pool};
        parts.make_station = [this](station_id&& Id, bool Default) -> agent_station_ptr {
            return std::make_shared<recording_station>(
                std::move(Id), Default, messages_, record_,
                [this](const station_id& S, const message_id& M, bytes B) { dispatcher_->send_mail(S, M, std::move(B)); });
        };
        parts.configured = true;
        parts.active = true;
        parts.socket = qx_channel::socket_unit();
        dispatcher_ = std::make_unique<agent_dispatcher>(std::move(parts));
        dispatcher_->run(qx_channel::server_pass);
    }

    // As after a restart of the process: a message store of its own, a new dispatcher.
    void restart() {
        dispatcher_->close();
        pool_->close();
        dispatcher_.reset();
        message_db_ = std::make_shared<entities_db>(GetParam().connector, connection_of("messages"));
        messages_ = std::make_shared<storage_queue_impl>(message_db_);
        start();
    }

    // A refused message's confirmation follows the logging of its backtrace, whose first reading
    // in a sanitizer build takes 10 s and more: each call may take up to a minute.
    std::unique_ptr<tc::session> connect(const station& S, bytes Key = {}) {
        auto s = std::make_unique<tc::session>(60s);
        s->connect("127.0.0.1", static_cast<std::uint16_t>(dispatcher_->queue().local_port()), S.key,
                   qx_channel::server_container().kparam, std::move(Key));
        return s;
    }

    // Whether the inbox holds a row that is still read, through the store's own connection (a
    // second SQLite connection of the process would share its cache and its table locks).
    bool inbox_empty() { return message_db_->select(db_select::message_agent().id(0)) == nullptr; }
    std::string connection_of(const std::string& Name) {
        if (sqlite()) return dir_.file(Name + ".db");
        for (const auto& db : databases_)
            if (db->name().rfind("qx_queue_" + Name + "_", 0) == 0) return db->uri();
        return {};
    }
    bytes stored_session_key(const station& S) {
        auto row = entities_->select(db_select::auth().kkpid(S.key.id));
        return row ? row->symmkey() : bytes();
    }
    // Sends Count messages on S, each stored.
    static void send_many(tc::session& S, std::size_t Count = replay_window::default_count) {
        for (std::size_t i = 0; i < Count; ++i) ASSERT_TRUE(S.send_message("m" + std::to_string(i)).preserved) << i;
    }
    // Agent A's Key is no longer stored nor offered: a new connection agrees a new one.
    void expect_key_retired(const bytes& Key) {
        EXPECT_TRUE(stored_session_key(agent_a()).empty());
        auto next = connect(agent_a(), Key);
        EXPECT_NE(next->session_key(), Key);
        EXPECT_TRUE(next->send_message("fresh exchange").preserved);
    }

    test::temp_dir dir_{"qx_queue-"};
    db_row_id a_auth_ = 0;
    std::vector<std::unique_ptr<test::pg_database>> databases_;
    entities_db_ptr entities_;
    entities_db_ptr message_db_;
    storage_queue_db_ptr messages_;
    qx_channel::dh_pool dh_;
    thread_pool_ptr pool_;
    recorder record_;
    std::unique_ptr<agent_dispatcher> dispatcher_;
};

const backend backends[] = {{"sqlite", "sqlite"}, {"postgresql", "postgresql"}};

class agent_queue_test : public agent_queue_base {};
class agent_queue_concurrency : public agent_queue_base {};

TEST_P(agent_queue_test, confirmed_messages_reach_their_station_in_order_and_leave_the_inbox) {
    insert_agents_account();
    start();
    auto s = connect(agent_a());
    const bytes repeated = new_id();
    for (const char* body : {"one", "two"}) EXPECT_TRUE(s->send_message(body).preserved) << body;
    EXPECT_TRUE(s->send_message("three", repeated).preserved);
    // A resent message is confirmed again and handled once.
    EXPECT_TRUE(s->send_message("three", repeated).preserved);
    ASSERT_TRUE(eventually([&] { return record_.bodies_of(agent_a().key.id).size() >= 3; }));
    EXPECT_EQ(record_.bodies_of(agent_a().key.id), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(eventually([&] { return inbox_empty(); })) << "processed rows are erased";
    EXPECT_EQ(dispatcher_->size(), 1u);

    // The replies came back as mail, in order, each once confirmed.
    for (const char* body : {"reply:one", "reply:two", "reply:three"}) {
        std::optional<tc::mail> m;
        ASSERT_TRUE(eventually([&] { return (m = s->request_mail()).has_value(); })) << body;
        EXPECT_EQ(m->body, body);
        s->confirm_mail(*m);
    }
    EXPECT_FALSE(s->request_mail().has_value());
}

TEST_P(agent_queue_test, a_hash_mismatch_resets_the_key_and_stores_nothing) {
    insert_agents_account();
    start();
    auto s = connect(agent_a());
    const bytes old_key = s->session_key();
    ASSERT_FALSE(stored_session_key(agent_a()).empty());
    event cancel(true);
    socket_writer(s->socket(), 5s, 5s).write_all(cancel, qx_channel::message_block(*s, agent_a().key, "tampered", {}, true));
    EXPECT_TRUE(eventually([&] { return stored_session_key(agent_a()).empty(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(record_.entries().empty());
    EXPECT_TRUE(inbox_empty());

    // The old key is not taken again: the next connection agrees a new one.
    auto again = connect(agent_a(), old_key);
    EXPECT_NE(again->session_key(), old_key);
    EXPECT_TRUE(again->send_message("after").preserved);
}

TEST_P(agent_queue_test, mail_is_offered_until_confirmed_and_removed_row_by_row) {
    insert_agents_account();
    start();
    const bytes shared_id = new_id();
    auto mail = [&](const station& S, const bytes& Id, const std::string& Body) {
        dispatcher_->send_mail(S.key.id, Id, bytes(Body.begin(), Body.end()));
    };
    mail(agent_a(), shared_id, "first");
    mail(agent_a(), shared_id, "second");  // a reply may reuse an id
    mail(agent_b(), shared_id, "for b");

    auto a = connect(agent_a());
    auto offered = a->request_mail();
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(offered->body, "first");
    EXPECT_EQ(offered->message_id, shared_id);
    // Offered again with the same id and IV until confirmed: the same cipher text.
    auto again = a->request_mail();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->body, "first");
    EXPECT_EQ(again->crc, offered->crc);
    a->confirm_mail(*again);
    auto next = a->request_mail();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, "second") << "the confirmation removed only the offered row";
    a->confirm_mail(*next);
    EXPECT_FALSE(a->request_mail().has_value());

    auto b = connect(agent_b());
    auto for_b = b->request_mail();
    ASSERT_TRUE(for_b.has_value());
    EXPECT_EQ(for_b->body, "for b");

    // An empty message is refused and nothing is stored.
    EXPECT_THROW(dispatcher_->send_mail(agent_b().key.id, new_id(), bytes()), qxls_exception);
}

TEST_P(agent_queue_test, removed_and_blocked_workstations_neither_connect_nor_resume) {
    insert_agents_account();
    start();
    EXPECT_ANY_THROW(connect(removed()));
    auto s = connect(agent_a());
    const bytes key = s->session_key();
    s->close();
    entities_->execute(std::string("UPDATE aws SET AwBlocked = ") + (sqlite() ? "1" : "TRUE") +
                       " WHERE AuthID = " + std::to_string(a_auth_) + ";");
    EXPECT_ANY_THROW(connect(agent_a(), key)) << "a blocked workstation stops resuming at once";
    EXPECT_ANY_THROW(connect(agent_a()));
}

// Every unenrolled agent holds the shared container and may see the others' request ids go by:
// a body of its own under another agent's request id claims nothing, and the reply stays with the
// agent that asked. A resend of the same body on a new connection still takes its reply along.
TEST_P(agent_queue_test, a_default_station_request_id_sent_with_another_body_claims_nothing) {
    insert_agents_account();
    start();
    auto a = connect(agents_account());
    auto b = connect(agents_account());
    const bytes id = new_id();
    EXPECT_TRUE(a->send_message("enrol a", id).preserved);
    EXPECT_FALSE(b->send_message("enrol b", id).preserved);
    std::optional<tc::mail> m;
    ASSERT_TRUE(eventually([&] { return (m = a->request_mail()).has_value(); }));
    EXPECT_EQ(m->body, "reply:enrol a");
    auto again = connect(agents_account());
    EXPECT_TRUE(again->send_message("enrol a", id).preserved);
    const auto moved = again->request_mail();
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->body, "reply:enrol a");
    EXPECT_EQ(record_.bodies_of(agents_account().key.id), (std::vector<std::string>{"enrol a"}));
}

// The tool mode renews the shared container while the server runs: the new container is the
// default station from its first handshake on, so its session key is never stored.
TEST_P(agent_queue_test, a_renewed_default_container_is_the_default_station_at_once) {
    insert_agents_account();
    start();
    EXPECT_TRUE(connect(agents_account())->send_message("before").preserved);
    const station renewed = renew_default_container();
    auto s = connect(renewed);
    EXPECT_TRUE(s->send_message("after").preserved);
    EXPECT_TRUE(stored_session_key(renewed).empty());
    std::optional<tc::mail> m;
    ASSERT_TRUE(eventually([&] { return (m = s->request_mail()).has_value(); }));
    EXPECT_EQ(m->body, "reply:after");
}

// Connections still open on the container a renewal replaced keep getting only the replies to
// their own requests: once the renewal is seen, the old id is not taken for an ordinary station.
TEST_P(agent_queue_test, connections_on_a_replaced_default_container_keep_their_own_replies) {
    insert_agents_account();
    start();
    auto a = connect(agents_account());
    auto b = connect(agents_account());
    ASSERT_TRUE(b->send_message("enrol b").preserved);
    ASSERT_TRUE(eventually([&] { return b->request_mail().has_value(); }));
    ASSERT_TRUE(a->send_message("enrol a").preserved);
    ASSERT_TRUE(eventually([&] { return a->request_mail().has_value(); }));
    renew_default_container();
    // Any handshake looks the default container up again.
    EXPECT_TRUE(connect(agent_a())->send_message("after the renewal").preserved);
    const auto mail_a = a->request_mail();
    ASSERT_TRUE(mail_a);
    EXPECT_EQ(mail_a->body, "reply:enrol a");
    const auto mail_b = b->request_mail();
    ASSERT_TRUE(mail_b);
    EXPECT_EQ(mail_b->body, "reply:enrol b");
}

// Past the replay window's count its oldest messages would pass as new on a connection that
// resumed the key: the key stops being offered, and a connection that resumed it earlier is
// served no more, while the agent's own connection goes on.
TEST_P(agent_queue_test, a_full_replay_window_retires_the_key_for_resumption) {
    insert_agents_account();
    start();
    auto own = connect(agent_a());
    const bytes key = own->session_key();
    // The window fills up to its count; the resumed connection joins just before it overflows.
    send_many(*own, replay_window::default_count - 1);
    auto resumed = connect(agent_a(), key);
    ASSERT_EQ(resumed->session_key(), key);
    EXPECT_TRUE(resumed->send_message("resumed first").preserved);
    EXPECT_FALSE(stored_session_key(agent_a()).empty());
    EXPECT_TRUE(own->send_message("the one too many").preserved);
    EXPECT_TRUE(stored_session_key(agent_a()).empty());
    EXPECT_TRUE(own->send_message("own after").preserved);
    EXPECT_FALSE(resumed->send_message("resumed after").preserved);
    expect_key_retired(key);
}

// The overflow may come on an older connection that keeps its own key while a newer exchange's
// key is the stored one: that key stops being offered too, since the message pushed out may
// have been sent under it.
TEST_P(agent_queue_test, a_full_replay_window_on_an_older_connection_retires_the_stored_key) {
    insert_agents_account();
    start();
    auto older = connect(agent_a());
    const bytes older_stored = stored_session_key(agent_a());
    auto newer = connect(agent_a());
    const bytes key = newer->session_key();
    ASSERT_FALSE(stored_session_key(agent_a()).empty());
    ASSERT_NE(stored_session_key(agent_a()), older_stored);
    EXPECT_TRUE(newer->send_message("newer").preserved);
    send_many(*older);
    expect_key_retired(key);
    EXPECT_TRUE(older->send_message("older after").preserved);
}

// Two handshakes of one station storing their keys at once: the one that commits last is the
// key cached and offered, whichever finishes its cache step first.
TEST_P(agent_queue_test, a_key_store_finishing_late_leaves_the_newer_key_offered) {
    auto owned = std::make_unique<test::hooked_database>(
        test::hooked_database::backend(GetParam().connector, place("keys")));
    test::hooked_database* hook = owned.get();
    auto keys = std::make_shared<entities_db>(std::move(owned));
    keys->open();
    keys->load_ddl_file(ddl("entities.sql"));
    insert_workstation(agent_a(), 1, keys.get());
    message_queue_agents queue({keys, messages_, nullptr, nullptr});
    const station_id id = agent_a().key.id;
    const bytes older(32, 0x11), newer(32, 0x22);
    std::promise<void> second_done;
    std::thread second;
    hook->after_commit = [&] {
        second = std::thread([&] {
            bytes k = newer;
            queue.authid_data(id, e_symmkey, k);
            second_done.set_value();
        });
        // Where stores are ordered the second waits for this one to finish: a bound, not a race.
        second_done.get_future().wait_for(2s);
    };
    bytes k = older;
    queue.authid_data(id, e_symmkey, k);
    second.join();
    auto row = keys->select(db_select::auth().kkpid(id));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->symmkey(), newer);
    bytes offered;
    queue.authid_data(id, e_symmkey, offered);
    EXPECT_EQ(offered, newer);
}

// The message that pushes a recent one out of the window may fail to be stored: the window has
// forgotten the old one all the same, so the key is retired all the same.
TEST_P(agent_queue_test, a_full_replay_window_retires_the_key_when_the_overflowing_message_is_not_stored) {
    insert_agents_account();
    start();
    auto own = connect(agent_a());
    const bytes key = own->session_key();
    send_many(*own);
    message_db_->execute("ALTER TABLE messages_agent RENAME TO messages_agent_gone;");
    EXPECT_FALSE(own->send_message("the one too many").preserved);
    message_db_->execute("ALTER TABLE messages_agent_gone RENAME TO messages_agent;");
    expect_key_retired(key);
}

// A resumed connection's key check that cannot read the database refuses the message and leaves
// it held by nobody: the agent's resend on a new connection is stored, once.
TEST_P(agent_queue_test, a_failing_key_check_on_a_resumed_connection_leaves_the_message_to_its_resend) {
    insert_agents_account();
    start();
    auto own = connect(agent_a());
    const bytes key = own->session_key();
    auto resumed = connect(agent_a(), key);
    ASSERT_EQ(resumed->session_key(), key);
    // A bad message on the first connection resets the key, so the check has nothing cached.
    event cancel(true);
    socket_writer(own->socket(), 5s, 5s)
        .write_all(cancel, qx_channel::message_block(*own, agent_a().key, "tampered", {}, true));
    ASSERT_TRUE(eventually([&] { return stored_session_key(agent_a()).empty(); }));
    std::this_thread::sleep_for(200ms);
    const bytes id = new_id();
    entities_->execute("ALTER TABLE aws RENAME TO aws_gone;");
    EXPECT_FALSE(resumed->send_message("resent", id).preserved);
    entities_->execute("ALTER TABLE aws_gone RENAME TO aws;");
    auto next = connect(agent_a());
    EXPECT_TRUE(next->send_message("resent", id).preserved);
    ASSERT_TRUE(eventually([&] { return !record_.entries().empty(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(record_.bodies_of(agent_a().key.id), (std::vector<std::string>{"resent"}));
}

TEST_P(agent_queue_test, waiting_rows_are_replayed_in_order_and_failed_hand_overs_retried) {
    // Rows left by an earlier run; without the "!Agents" account no station can be created yet.
    for (const char* body : {"left 1", "left 2", "left 3"}) {
        const std::string b(body);
        messages_->push_agent(std::make_shared<message_storage>(agent_a().key.id, new_id(), crypto::get_iv(),
                                                               bytes(b.begin(), b.end()),
                                                               crypto::get_hash(bytes(b.begin(), b.end()))));
    }
    start();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(record_.entries().empty());
    ASSERT_FALSE(inbox_empty()) << "a failed hand-over keeps its row";

    insert_agents_account();
    ASSERT_TRUE(eventually([&] { return record_.entries().size() >= 3; })) << "retried without a restart";
    EXPECT_EQ(record_.bodies_of(agent_a().key.id), (std::vector<std::string>{"left 1", "left 2", "left 3"}));
    EXPECT_TRUE(eventually([&] { return inbox_empty(); }));
}

// A station that cannot be created (no "!Agents" account) holds up its own rows only.
TEST_P(agent_queue_test, a_station_that_cannot_be_created_holds_up_no_other) {
    const auto store = [&](const bytes& Station, const std::string& Body) {
        const bytes b(Body.begin(), Body.end());
        messages_->push_agent(std::make_shared<message_storage>(Station, new_id(), crypto::get_iv(), bytes(b),
                                                               crypto::get_hash(b)));
    };
    insert_agents_account();
    start();
    store(agent_a().key.id, "a one");
    ASSERT_TRUE(eventually([&] { return record_.bodies_of(agent_a().key.id).size() == 1; }));

    entities_->execute("UPDATE users SET UserName = 'gone' WHERE UserName = '!Agents';");
    for (const char* body : {"b one", "b two"}) store(agent_b().key.id, body);
    store(agent_a().key.id, "a two");
    EXPECT_TRUE(eventually([&] { return record_.bodies_of(agent_a().key.id).size() == 2; }))
        << "a station created earlier keeps working";
    EXPECT_TRUE(record_.bodies_of(agent_b().key.id).empty());

    entities_->execute("UPDATE users SET UserName = '!Agents' WHERE UserName = 'gone';");
    ASSERT_TRUE(eventually([&] { return record_.bodies_of(agent_b().key.id).size() == 2; }));
    EXPECT_EQ(record_.bodies_of(agent_b().key.id), (std::vector<std::string>{"b one", "b two"}));
    EXPECT_EQ(record_.bodies_of(agent_a().key.id), (std::vector<std::string>{"a one", "a two"}));
}

// A row that no run finishes is replayed a bounded number of times, then set aside; the rows
// after it go on.
TEST_P(agent_queue_test, a_row_that_always_fails_is_set_aside_after_its_replays) {
    insert_agents_account();
    for (const char* body : {"poison", "fine"}) {
        const bytes b(body, body + std::strlen(body));
        messages_->push_agent(std::make_shared<message_storage>(agent_a().key.id, new_id(), crypto::get_iv(), bytes(b),
                                                               crypto::get_hash(b)));
    }
    start();
    ASSERT_TRUE(eventually([&] { return record_.bodies_of(agent_a().key.id).size() == 2; }));
    for (int run = 0; run < storage_queue_impl::max_replays + 2; ++run) {
        restart();
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(eventually([&] { return inbox_empty(); })) << "the set-aside row is not read";
    const auto bodies = record_.bodies_of(agent_a().key.id);
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "poison"), storage_queue_impl::max_replays);
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "fine"), 1);
    // Kept, not deleted: an operator can still read it.
    auto aside = message_db_->select(db_select::message_agent().station_id(agent_a().key.id));
    ASSERT_TRUE(aside);
    EXPECT_EQ(text(aside->get<bytes>("message")), "poison");
}

// A message store made before replays were counted gets the count when it is opened.
TEST_P(agent_queue_test, an_inbox_without_the_replay_count_is_given_one) {
    auto db = std::make_shared<entities_db>(GetParam().connector, place("old"));
    db->open();
    const std::string blob = sqlite() ? "BLOB" : "bytea";
    const std::string key = sqlite() ? "INTEGER PRIMARY KEY AUTOINCREMENT" : "bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY";
    for (const char* table : {"messages_agent", "messages_mail"})
        db->execute(std::string("CREATE TABLE ") + table + " (id " + key + ", station_id " + blob + ", message_id " +
                    blob + ", message_size bigint, message_iv " + blob + ", message_hash " + blob + ", message " + blob +
                    ");");
    storage_queue_impl old(db);
    old.load_ddl_file(ddl("messages.sql"));
    const bytes b{'x'};
    old.push_agent(std::make_shared<message_storage>(agent_a().key.id, new_id(), crypto::get_iv(), bytes(b), crypto::get_hash(b)));
    auto row = old.pop_agent();
    ASSERT_TRUE(row);
    EXPECT_TRUE(old.count_replay(row->id.get()));
}

// The queue in a process of its own, killed with SIGKILL at random moments while an agent sends,
// then started again: every message the agent saw confirmed is processed by its station. A kill
// between a station's work and the erasing of the row may process that one message twice (the
// station issue makes that step one transaction); more duplicates than kills are a fault.
// QX_CRASH_ROUNDS sets the number of kills (default 5).
class child_process {
public:
    explicit child_process(const std::vector<std::string>& Args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<char*> argv;
        for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~child_process() {
        kill();
        ::close(out_);
    }
    // The first line the child prints, or "" when it printed none within Limit.
    std::string line(std::chrono::milliseconds Limit = 30s) {
        std::string text;
        const auto end = std::chrono::steady_clock::now() + Limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            if (::read(out_, &c, 1) != 1) break;
            if (c == '\n') return text;
            text += c;
        }
        return {};
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

TEST_P(agent_queue_test, confirmed_messages_survive_kill_9_of_the_queue) {
    insert_agents_account();
    const std::string kkp_file = dir_.file("server.kkp");
    {
        const int fd = ::open(kkp_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const bytes& kkp = qx_channel::server_container().kkp;
        ASSERT_EQ(::write(fd, kkp.data(), kkp.size()), static_cast<ssize_t>(kkp.size()));
        ::close(fd);
    }
    const std::string processed = dir_.file("processed.log");
    const std::vector<std::string> args = {QX_TEST_QUEUE_CHILD,  GetParam().connector,       connection_of("entities"),
                                           connection_of("messages"), kkp_file, qx_channel::server_pass, processed};
    const char* env_rounds = std::getenv("QX_CRASH_ROUNDS");
    const int rounds = env_rounds != nullptr ? std::atoi(env_rounds) : 5;
    std::mt19937 random(std::random_device{}());

    std::set<std::string> confirmed;
    for (int round = 0; round < rounds; ++round) {
        child_process child(args);
        const std::string port = child.line();
        ASSERT_FALSE(port.empty()) << "round " << round;
        std::atomic<bool> stop{false};
        std::vector<std::string> sent;
        std::thread agent([&] {
            try {
                tc::session s(5s);
                s.connect("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)), agent_a().key,
                          qx_channel::server_container().kparam);
                for (int i = 0; !stop; ++i) {
                    const std::string body = "r" + std::to_string(round) + "m" + std::to_string(i);
                    if (s.send_message(body).preserved) sent.push_back(body);
                }
            } catch (const std::exception&) {
                // The server went away mid-exchange.
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 600));
        child.kill();
        stop = true;
        agent.join();
        confirmed.insert(sent.begin(), sent.end());
    }
    ASSERT_FALSE(confirmed.empty());

    // A last run works off what was left.
    child_process child(args);
    ASSERT_FALSE(child.line().empty());
    std::map<std::string, int> seen;
    auto read_log = [&] {
        seen.clear();
        std::ifstream in(processed);
        for (std::string line; std::getline(in, line);) {
            const auto space = line.find(' ');
            if (space != std::string::npos) ++seen[line.substr(space + 1)];
        }
        for (const std::string& body : confirmed)
            if (seen.count(body) == 0) return false;
        return true;
    };
    EXPECT_TRUE(eventually(read_log, 30s)) << "confirmed messages lost";
    int duplicates = 0;
    for (const auto& [body, count] : seen) duplicates += count - 1;
    EXPECT_LE(duplicates, rounds);
    std::cout << confirmed.size() << " confirmed messages over " << rounds << " kills, " << duplicates
              << " handled twice\n";
}

// Unenrolled agents share the "!Agents" container: each connection gets the answers to its own
// requests only, and none is lost.
TEST_P(agent_queue_concurrency, ten_agents_on_the_default_station_each_get_their_own_reply) {
    insert_agents_account();
    start();
    constexpr int agents = 10;
    std::vector<std::string> got(agents);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < agents; ++i)
        threads.emplace_back([&, i] {
            try {
                auto s = connect(agents_account());
                const std::string body = "enrol " + std::to_string(i);
                if (!s->send_message(body).preserved) ++failures;
                std::optional<tc::mail> m;
                if (!eventually([&] { return (m = s->request_mail()).has_value(); }, 20s)) return;
                got[i] = m->body;
                s->confirm_mail(*m);
                if (s->request_mail().has_value()) got[i] += " and more";
            } catch (const std::exception& e) {
                ++failures;
                got[i] = e.what();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < agents; ++i) EXPECT_EQ(got[i], "reply:enrol " + std::to_string(i));
    // The default station never keeps a stored session key.
    EXPECT_TRUE(stored_session_key(agents_account()).empty());
}

std::string backend_name(const ::testing::TestParamInfo<backend>& Info) { return Info.param.name; }

INSTANTIATE_TEST_SUITE_P(backends, agent_queue_test, ::testing::ValuesIn(backends), backend_name);
INSTANTIATE_TEST_SUITE_P(backends, agent_queue_concurrency, ::testing::ValuesIn(backends), backend_name);

}  // namespace
}  // namespace qx
