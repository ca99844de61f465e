// A manager console over real stores (SQLite files or the tests' PostgreSQL server) and the real
// plug-in, for handler tables: requests go through the dispatch as sealed frames of an imported
// administrator, mail lands in the real message store, and rows are built with the store's own
// request builders so that one fixture serves both back ends.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "libcommon/core/message_factory.h"
#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/ext/socket_security.h"
#include "qxlinuxserver/core/manager_console.h"
#include "qxlinuxserver/core/server_crypto.h"
#include "qxlinuxserver/core/agent_dispatcher.h"
#include "qxlinuxserver/core/tool_modes.h"
#include "qxlinuxserver/queues/storage.h"
#include "tests/client/session.h"
#include "tests/libcommon/ext/channel_test_util.h"
#include "tests/libcommon/ext/crypto_test_util.h"
#include "tests/qxlinuxserver/core/db/pg_database.h"
#include "tests/support/source_path.h"
#include "tests/support/temp_dir.h"

namespace qx::test::console {

inline constexpr const char* console_pass = qx_channel::server_pass;

struct backend {
    std::string name;
    std::string connector;
    std::string ddl;
};

inline backend sqlite_backend() { return {"sqlite", "sqlite", "data/ddl/sqlite"}; }
inline backend pq_backend() { return {"postgresql", "postgresql", "data/ddl/postgresql"}; }
inline std::string backend_name(const ::testing::TestParamInfo<backend>& Info) { return Info.param.name; }
inline void PrintTo(const backend& B, std::ostream* Out) { *Out << B.name; }

// The entity store and the message store of one test, each from the shipped schema.
struct stores {
    temp_dir dir;
    std::vector<std::unique_ptr<pg_database>> pg;
    entities_db_ptr entities;
    std::shared_ptr<storage_queue_impl> messages;

    explicit stores(const backend& B, const std::string& Prefix) {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::string ddl = source_dir() + "/" + B.ddl + "/";
        auto connection = [&](const std::string& Db) {
            if (B.connector == "sqlite") return dir.file(Db + ".sqlite");
            std::string name = Prefix + Db + "_" + std::to_string(std::hash<std::string>{}(test) % 100000);
            pg.push_back(std::make_unique<pg_database>(name));
            return pg.back()->uri();
        };
        entities = entities_creator::create(B.connector, connection("entities"));
        entities->load_ddl_file(ddl + "entities.sql");
        messages = std::make_shared<storage_queue_impl>(B.connector, connection("messages"));
        messages->load_ddl_file(ddl + "messages.sql");
    }
};

// The console with its dispatch and mail resolution reachable.
class open_console : public manager_console {
public:
    using manager_console::manager_console;
    using manager_console::authid_data;
    using manager_console::work_message;
};

// Refuse(station) true: that station's mail fails as a full message store would.
using mail_refusal = std::shared_ptr<std::function<bool(const bytes&)>>;

inline console_services services_of(stores& S, mail_refusal Refuse = nullptr) {
    auto entities = S.entities;
    auto messages = S.messages;
    console_services out;
    out.entities = [entities] { return entities; };
    out.mail = [messages, Refuse](const bytes& Station, const bytes& Id, bytes&& Body) {
        if (Refuse && *Refuse && (*Refuse)(Station))
            qxls_exception::throw_exception(e_database, exception_codes::db_error, false, QX_FILE, __LINE__,
                                            "mail refused", -1);
        agent_dispatcher::store_mail(*messages, Station, Id, std::move(Body));
    };
    return out;
}

inline bytes text_bytes(const std::string& T) { return bytes(T.begin(), T.end()); }

// An imported, active administrator with a stored session key, and the console serving it.
struct console_rig {
    std::unique_ptr<stores> store;
    qx_channel::station admin;
    std::unique_ptr<open_console> console;
    bytes key;
    mail_refusal refuse = std::make_shared<std::function<bool(const bytes&)>>();

    console_rig(const backend& B, const std::string& Prefix) : store(std::make_unique<stores>(B, Prefix)) {
        bytes id, kparam, kkp;
        std::tie(id, kparam, kkp) = server_crypto::gen_kkp("handler admin");
        admin = {test_client::make_station_key(kkp, "handler admin"), kparam};
        tool_modes::import_admin(store->entities, "admin", kkp, kparam);
        console = std::make_unique<open_console>(services_of(*store, refuse));
        console->run(console_pass, {});
        key = qx_test::make_session_key(console_pass);
        bytes k = key;
        console->authid_data(admin.key.id, e_symmkey, k);
    }

    // One request through the dispatch, sealed and opened as the console port does.
    manager::response_ptr run(const std::string& Plain) {
        auto c = std::make_shared<manager_context>();
        c->IV = crypto::get_iv();
        const bytes plain = text_bytes(Plain);
        c->DataHash = crypto::get_hash(plain);
        c->DataSize = plain.size();
        c->Key = key;
        c->Data = crypto::encrypt(key, console_pass, c->IV, plain);
        c->Address = "127.0.0.1:1";
        c->IdStation = admin.key.id;
        c->Complete = [](const manager_context_ptr&) {};
        console->work_message(c);
        bytes out = crypto::decrypt(key, console_pass, c->IV, c->Data);
        out.resize(static_cast<std::size_t>(c->DataSize));
        return message_factory::deserialize<manager::response>(out);
    }

    entities_db& db() { return *store->entities; }

    // Arms the mail hook: when the first mail to Station is about to be stored, Plain is sent on a
    // thread of its own and given up to two seconds before that mail goes on. The future holds
    // its reply; disarm with *refuse = nullptr once it is taken.
    std::shared_ptr<std::future<manager::response_ptr>> cut_in(const bytes& Station, std::string Plain) {
        auto other = std::make_shared<std::future<manager::response_ptr>>();
        auto first = std::make_shared<std::atomic<bool>>(true);
        *refuse = [this, Station, Plain, other, first](const bytes& To) {
            if (To == Station && first->exchange(false)) {
                *other = std::async(std::launch::async, [this, Plain] { return run(Plain); });
                other->wait_for(std::chrono::seconds(2));
            }
            return false;
        };
        return other;
    }

    // Every mail waiting for a station, oldest first, taken out of the outbox.
    std::vector<agent::message_ptr> take_mail(const bytes& Station) {
        std::vector<agent::message_ptr> out;
        while (auto m = store->messages->pop_mail(Station)) {
            out.push_back(message_factory::deserialize<agent::message>(m->message.get()));
            store->messages->erase_mail(Station, m->message_id.get());
        }
        return out;
    }

    // A station of the entity store: its key container (an id only; empty: none), the
    // workstation row and one user on it. Returns (station id, aw id, user id).
    struct station_rows {
        bytes id;
        long long aw = 0;
        long long user = 0;
    };
    station_rows add_station(const std::string& Name, bool Afs = false, bool WithKkpId = true, long LiveStatus = 3) {
        static int counter = 0;
        const bytes kkpid(32, static_cast<unsigned char>(0x40 + ++counter));
        storage_row::auth a;
        a.kkp(bytes{1}).kparam(bytes{2}).publickey(bytes()).kkpid(WithKkpId ? kkpid : bytes());
        const auto auth_id = db().insert(db_insert::auth().create(a));
        station_rows s;
        s.id = WithKkpId ? kkpid : bytes();
        s.aw = db().insert(db_insert::aw().create(
            storage_row::aw().hostname(Name).ip("10.0.0.9").livestatus(LiveStatus).rectype(1).authid(auth_id)));
        if (Afs) db().execute("UPDATE aws SET AwAfs = TRUE WHERE AwID = " + std::to_string(s.aw) + ";");
        s.user = db().insert(db_insert::user().create(
            storage_row::user().username(Name + "-user").livestatus(3).rectype(1).awid(s.aw).authid(auth_id)));
        return s;
    }

    long long add_resource(const std::string& Name, const uuid& Id, long LiveStatus = 3) {
        sql_param row = {{"templateId", 0LL},    {"algId", 7LL},       {"uuid", Id},
                         {"access", 1L},         {"folder", Name},     {"resType", 3L},
                         {"size", 10L},          {"fsType", 2L},       {"mountPoint", "/mnt/" + Name},
                         {"description", Name},  {"liveStatus", LiveStatus}, {"name", Name},
                         {"initStatus", std::string()}, {"preprequired", false}};
        return db().insert(db_insert::resource().create(row));
    }

    // Key rows of a pair, and link rows of a workstation to a resource.
    std::size_t key_rows(long long Aw, long long Res) { return db().select(db_select::access_lists().awid_resid(Aw, Res)).size(); }
    std::size_t link_rows(long long Aw, long long Res) {
        std::size_t n = 0;
        for (const auto& r : db().select(db_select::aws_resources().resid(Res))) n += r->awid() == Aw ? 1 : 0;
        return n;
    }
};

}  // namespace qx::test::console
