// What the console handler tests share: the real stores of one back end (entity store, message
// store and event store from the shipped schema, on SQLite files or the tests' PostgreSQL
// server), an imported administrator with a stored session key, and requests sent through the
// console's dispatch as sealed frames, their replies opened again.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "libcommon/core/message_factory.h"
#include "libcommon/ext/cryptoplugin.h"
#include "qxlinuxserver/core/events.h"
#include "qxlinuxserver/core/manager_console.h"
#include "qxlinuxserver/core/server_crypto.h"
#include "qxlinuxserver/core/agent_dispatcher.h"
#include "qxlinuxserver/core/tool_modes.h"
#include "qxlinuxserver/queues/storage.h"
#include "tests/client/key_file.h"
#include "tests/libcommon/ext/channel_test_util.h"
#include "tests/libcommon/ext/crypto_test_util.h"
#include "tests/qxlinuxserver/core/db/hooked_database.h"
#include "tests/qxlinuxserver/core/db/pg_database.h"
#include "tests/support/source_path.h"
#include "tests/support/temp_dir.h"

namespace qx_console_test {

using qx::bytes;

inline constexpr const char* console_pass = qx_channel::server_pass;

struct backend {
    std::string name;
    std::string connector;
    std::string ddl;
};

inline backend sqlite_backend() { return {"sqlite", "sqlite", "data/ddl/sqlite"}; }
inline backend pq_backend() { return {"postgresql", "postgresql", "data/ddl/postgresql"}; }
inline std::string backend_name(const ::testing::TestParamInfo<backend>& Info) { return Info.param.name; }

// The three stores of one test, each from the shipped schema.
struct stores {
    qx::test::temp_dir dir;
    std::vector<std::unique_ptr<qx::test::pg_database>> pg;
    bool sqlite;
    qx::entities_db_ptr entities;
    qx::test::hooked_database* entities_hook = nullptr;  // owned by `entities`
    std::shared_ptr<qx::storage_queue_impl> messages;
    qx::events_db_ptr events;

    explicit stores(const backend& B) : sqlite(B.connector == "sqlite") {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::string ddl = qx::test::source_dir() + "/" + B.ddl + "/";
        auto connection = [&](const std::string& Db) {
            if (sqlite) return dir.file(Db + ".sqlite");
            std::string name = "qx_cset_" + Db + "_" + std::to_string(std::hash<std::string>{}(test) % 100000);
            pg.push_back(std::make_unique<qx::test::pg_database>(name));
            return pg.back()->uri();
        };
        auto hooked = std::make_unique<qx::test::hooked_database>(
            qx::test::hooked_database::backend(B.connector, connection("entities")));
        entities_hook = hooked.get();
        entities = std::make_shared<qx::entities_db>(std::move(hooked));
        entities->open();
        entities->load_ddl_file(ddl + "entities.sql");
        messages = std::make_shared<qx::storage_queue_impl>(B.connector, connection("messages"));
        messages->load_ddl_file(ddl + "messages.sql");
        events = qx::events_creator::create(B.connector, connection("events"));
        events->load_ddl_file(ddl + "events.sql");
    }
};

// The console with its protected parts reachable.
class console : public qx::manager_console {
public:
    explicit console(qx::console_services S) : manager_console(std::move(S)) {}
    using manager_console::authid_data;
    using manager_console::exe_admins;
    using manager_console::post_users_set_status;
    using manager_console::work_message;
};

struct answer {
    qx::manager::response_ptr reply;
    std::string text;
    long error() const { return reply->error.code.get_dirty() ? reply->error.code.get() : -1; }
    // The reply's records, read as records of R.
    template <typename R>
    std::vector<std::shared_ptr<R>> records() const {
        std::vector<std::shared_ptr<R>> out;
        reply->data.records >> out;
        return out;
    }
    std::size_t count() const { return reply->data.records.array.size(); }
    bool has_total() const { return reply->data.totalCount.get_dirty(); }
    long long total() const { return reply->data.totalCount.get(); }
};

// One mail as the outbox holds it.
struct mail {
    bytes station;
    std::string body;
};

// Stores, administrator and console of one test.
class console_env {
public:
    void start(const backend& B) {
        qx::crypto::set_plugin_file(qx_test::plugin_dir() + "/liborvcrypto.so");
        stores_ = std::make_unique<stores>(B);
        bytes id, kparam, kkp;
        std::tie(id, kparam, kkp) = qx::server_crypto::gen_kkp("admin password");
        admin_station_ = qx::test_client::make_station_key(kkp, "admin password");
        admin_id_ = admin_station_.id;
        qx::tool_modes::import_admin(stores_->entities, "admin", kkp, kparam);
        auto entities = stores_->entities;
        auto messages = stores_->messages;
        auto events = stores_->events;
        qx::console_services services;
        services.entities = [entities] { return entities; };
        services.mail = [this, messages](const bytes& Station, const bytes& Id, bytes&& Body) {
            std::lock_guard lock(mail_lock_);
            stations_.push_back(Station);
            qx::agent_dispatcher::store_mail(*messages, Station, Id, std::move(Body));
        };
        services.notify = [events] { return qx::entities_db_ptr(events); };
        services.post = [this](std::function<void()> Task) {
            if (!pool_running_) throw qx::qxls_exception("Internal:Undefined", 1, std::string(), "pool", 1);
            if (run_inline_) {
                Task();
                return;
            }
            posted_.push_back(std::move(Task));
        };
        services.online = [this](const bytes& Station) { return online_.count(Station) != 0; };
        services.config = [this](const std::string& Name) { return config_[Name]; };
        services.crypto_pool = crypto_pool;
        console_ = std::make_unique<console>(std::move(services));
        console_->run(console_pass, {});
        key_ = qx_test::make_session_key(console_pass);
        bytes k = key_;
        console_->authid_data(admin_id_, qx::e_symmkey, k);
    }

    // One request through the dispatch, sealed and opened as the console's connection does.
    answer send(const std::string& Json) {
        auto c = std::make_shared<qx::manager_context>();
        c->IV = qx::crypto::get_iv();
        const bytes plain(Json.begin(), Json.end());
        c->DataHash = qx::crypto::get_hash(plain);
        c->DataSize = plain.size();
        c->Key = key_;
        c->Data = qx::crypto::encrypt(key_, console_pass, c->IV, plain);
        c->IdStation = admin_id_;
        c->Address = "127.0.0.1:5000";
        int completions = 0;
        c->Complete = [&completions](const qx::manager_context_ptr&) { ++completions; };
        console_->work_message(c);
        EXPECT_EQ(completions, 1);
        bytes out = qx::crypto::decrypt(key_, console_pass, c->IV, c->Data);
        out.resize(static_cast<std::size_t>(c->DataSize));
        answer a;
        a.text.assign(out.begin(), out.end());
        a.reply = qx::message_factory::deserialize<qx::manager::response>(out);
        return a;
    }

    // Runs the tasks the handlers posted to the main pool, in order.
    void run_posted() {
        while (!posted_.empty()) {
            auto task = std::move(posted_.front());
            posted_.pop_front();
            task();
        }
    }

    // Takes every mail of a station from its outbox, oldest first.
    std::vector<mail> take_mail(const bytes& Station) {
        std::vector<mail> out;
        while (auto m = stores_->messages->pop_mail(Station)) {
            out.push_back({Station, std::string(m->message.get().begin(), m->message.get().end())});
            stores_->messages->erase_mail(Station, m->message_id.get());
        }
        return out;
    }

    qx::entities_db& db() { return *stores_->entities; }
    // Callbacks at chosen points of the entity store's back end.
    qx::test::hooked_database& entities_hook() { return *stores_->entities_hook; }
    bool sqlite() const { return stores_->sqlite; }

    // A workstation (or file-system agent station) with its key container; an empty station id
    // leaves the container without one. Returns the workstation's id.
    long long add_station(const std::string& Name, long RecType, bool Afs, const bytes& Station, long LiveStatus = 3) {
        qx::storage_row::auth a;
        a.kkp(bytes{1, 2}).kparam(bytes{3}).publickey(bytes{0x70, static_cast<unsigned char>(Name.size())}).kkpid(Station);
        const auto auth_id = db().insert(qx::db_insert::auth().create(a));
        const auto aw_id = db().insert(qx::db_insert::aw().create(
            qx::storage_row::aw().hostname(Name).ip("10.0.0.2").livestatus(LiveStatus).rectype(RecType).authid(auth_id)));
        if (Afs) db().execute("UPDATE aws SET AwAfs = TRUE WHERE AwID = " + std::to_string(aw_id) + ";");
        return aw_id;
    }
    // A workstation without any key container row.
    long long add_keyless_station(const std::string& Name, long RecType) {
        return db().insert(qx::db_insert::aw().create(
            qx::storage_row::aw().hostname(Name).ip("10.0.0.9").livestatus(3).rectype(RecType).authid(0)));
    }
    long long add_user(const std::string& Name, long long AwId, long LiveStatus = 3) {
        qx::storage_row::auth a;
        a.kkp(bytes{9}).kparam(bytes{9}).publickey(bytes{9}).kkpid(station_of(Name + "-user"));
        const auto auth_id = db().insert(qx::db_insert::auth().create(a));
        return db().insert(qx::db_insert::user().create(
            qx::storage_row::user().username(Name).livestatus(LiveStatus).rectype(1).awid(AwId).authid(auth_id)));
    }
    // From now on the store refuses, at COMMIT only, every transaction that fires Event ("INSERT",
    // "UPDATE OF column") on Table: the trigger breaks a deferred reference. allow_commits mends it.
    void refuse_commits(const std::string& Table, const std::string& Event) {
        const std::string name = "guard_" + std::to_string(++guards_);
        if (guards_ == 1) {
            db().execute("CREATE TABLE guard_parent (id INTEGER PRIMARY KEY);");
            db().execute("CREATE TABLE guard_child (id INTEGER REFERENCES guard_parent(id) DEFERRABLE INITIALLY DEFERRED);");
            if (sqlite()) {
                db().execute("PRAGMA foreign_keys = ON;");
            } else {
                db().execute("CREATE FUNCTION guard_fn() RETURNS trigger AS $$ BEGIN INSERT INTO guard_child (id) VALUES "
                             "(424242); RETURN NEW; END; $$ LANGUAGE plpgsql;");
            }
        }
        if (sqlite()) {
            db().execute("CREATE TRIGGER " + name + " AFTER " + Event + " ON " + Table +
                         " BEGIN INSERT INTO guard_child (id) VALUES (424242); END;");
        } else {
            db().execute("CREATE TRIGGER " + name + " AFTER " + Event + " ON " + Table +
                         " FOR EACH ROW EXECUTE FUNCTION guard_fn();");
        }
    }
    void allow_commits() { db().execute("INSERT INTO guard_parent (id) VALUES (424242);"); }

    static bytes station_of(const std::string& Name) {
        bytes out(Name.begin(), Name.end());
        out.resize(64, 0x5a);
        return out;
    }

    std::unique_ptr<stores> stores_;
    std::unique_ptr<console> console_;
    bytes admin_id_;
    qx::test_client::station_key admin_station_;
    bytes key_;
    // Set before start for a console that listens on a port.
    std::function<qx::pool_vantora_ptr()> crypto_pool;
    std::deque<std::function<void()>> posted_;
    bool pool_running_ = true;
    bool run_inline_ = false;  // posted tasks run at once on the posting thread
    std::mutex mail_lock_;     // guards stations_ and the order of stored mail
    std::set<bytes> online_;
    std::vector<bytes> stations_;  // station of every mail, in order
    std::map<std::string, qx::app_config_unit> config_;
    int guards_ = 0;
};

class handler_test : public ::testing::TestWithParam<backend>, public console_env {
protected:
    void SetUp() override { start(GetParam()); }
};

}  // namespace qx_console_test
