// The console's resource actions through the real dispatch (sealed frames, the real plug-in) over
// the real stores on SQLite and PostgreSQL: replies, stored rows and the mail each action leaves
// in the workstations' outboxes; audit records on /dev/log; concurrent prepares.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/core/message_factory.h"
#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/records/resources.h"
#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/ext/socket_security.h"
#include "qxlinuxserver/core/manager_console.h"
#include "qxlinuxserver/core/agent_dispatcher.h"
#include "qxlinuxserver/core/tool_modes.h"
#include "qxlinuxserver/queues/storage.h"
#include "tests/client/key_file.h"
#include "tests/client/session.h"
#include "tests/libcommon/ext/channel_test_util.h"
#include "tests/libcommon/ext/crypto_test_util.h"
#include "tests/libcommon/syslog_capture.h"
#include "tests/qxlinuxserver/core/db/hooked_database.h"
#include "tests/qxlinuxserver/core/db/pg_database.h"
#include "tests/support/source_path.h"
#include "tests/support/temp_dir.h"

namespace {

using qx::bytes;

// One password serves the whole rig: it starts the console, makes the session key and seals and
// opens the frames in send. These uses must stay equal or the requests no longer decrypt.
constexpr const char* console_pass = qx_channel::server_pass;

struct backend {
    // The name only labels the test instance. The connector picks the database back end and is
    // what the rig branches on, and ddl is a directory relative to the source tree.
    std::string name;
    std::string connector;
    std::string ddl;
};

backend sqlite_backend() { return {"sqlite", "sqlite", "data/ddl/sqlite"}; }
backend pq_backend() { return {"postgresql", "postgresql", "data/ddl/postgresql"}; }
// gtest appends this to the test's name, so it has to stay unique among the backends and contain
// only letters, digits or underscores.
std::string backend_name(const ::testing::TestParamInfo<backend>& Info) { return Info.param.name; }

bytes text_bytes(const std::string& T) { return bytes(T.begin(), T.end()); }

// The console with its handlers' dispatch reachable.
class probe_console : public qx::manager_console {
public:
    explicit probe_console(qx::console_services S) : manager_console(std::move(S)) {}
    using manager_console::authid_data;
    using manager_console::work_message;
};

// Ids of the seeded rows by name.
struct world {
    // A workstation seeded without a key container has no entry here. Because take_mail walks this
    // map, such a workstation's outbox is never read.
    std::map<std::string, bytes> station;  // workstation name to its key-container id
    std::map<std::string, long long> aw, user, res, tpl;
};

// One test's stores, console and seeded rows. Each case builds its own.
class rig {
public:
    // Builds in dependency order: the two stores with their schema, the administrator's key, the
    // services, the console, then the rows. With Listen false the socket unit stays empty and no
    // key-exchange pool is made, so requests go in through send. With Listen true the console also
    // opens its port.
    explicit rig(const backend& B, bool Listen = false) : backend_(B) {
        // Counts rigs within the process, since one test builds many of them. It gives each rig
        // its own database names.
        static std::atomic<int> serial{0};
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::string ddl = qx::test::source_dir() + "/" + B.ddl + "/";
        const int n = serial++;
        // On SQLite the first rig's entity store is the file entities0.sqlite in the temporary
        // directory. On PostgreSQL it is a database such as qx_cres_entities_1234_0. The serial
        // starts again at 0 in another process, so there the hash of the test's name is what tells
        // databases apart.
        auto connection = [&](const std::string& Db) {
            if (B.connector == "sqlite") return dir_.file(Db + std::to_string(n) + ".sqlite");
            std::string name = "qx_cres_" + Db + "_" + std::to_string(std::hash<std::string>{}(test) % 10000) + "_" +
                               std::to_string(n);
            pg_.push_back(std::make_unique<qx::test::pg_database>(name));
            return pg_.back()->uri();
        };
        auto hooked = std::make_unique<qx::test::hooked_database>(
            qx::test::hooked_database::backend(B.connector, connection("entities")));
        // The raw pointer has to be taken before the unique_ptr is moved into the entity store. It
        // stays valid for as long as that store lives.
        hook = hooked.get();
        entities = std::make_shared<qx::entities_db>(std::move(hooked));
        entities->open();
        entities->load_ddl_file(ddl + "entities.sql");
        messages_db = qx::entities_creator::create(B.connector, connection("messages"));
        // The queue shares this connection object with the rig, so refuse_mail can put a trigger
        // on the very store that the console's mail goes into.
        messages = std::make_shared<qx::storage_queue_impl>(messages_db);
        messages->load_ddl_file(ddl + "messages.sql");
        dfield = std::make_shared<qx::dynamic_field>();

        bytes id, kparam, kkp;
        std::tie(id, kparam, kkp) = qx::server_crypto::gen_kkp("admin password");
        // The same password that made the key container opens it here. The resulting station key
        // lets a real client session log in as the administrator whom import_admin stores below.
        admin_key = qx::test_client::make_station_key(kkp, "admin password");
        admin_ = admin_key.id;
        qx::tool_modes::import_admin(entities, "admin", kkp, kparam);
        // The service functions capture these shared pointers by value, so the console keeps the
        // stores alive by itself and does not reach them through the rig.
        auto e = entities;
        auto m = messages;
        auto d = dfield;
        std::function<qx::pool_vantora_ptr()> pool;
        qx::app_config_unit unit;
        if (Listen) {
            dh_ = std::make_unique<qx_channel::dh_pool>();
            pool = [p = dh_->pool] { return p; };
            unit = qx_channel::socket_unit();
            unit["active"] = true;
        }
        qx::console_services services;
        services.entities = [e] { return e; };
        // before_mail is looked up at the moment of each mail, so a test can set it long after the
        // console was built. It runs before the mail is stored, which lets a test slip other work
        // in between a request's changes and its message.
        services.mail = [this, m](const bytes& Station, const bytes& Id, bytes&& Body) {
            if (before_mail) before_mail(Station);
            qx::agent_dispatcher::store_mail(*m, Station, Id, std::move(Body));
        };
        services.crypto_pool = pool;
        services.dfield = [d] { return d; };
        console = std::make_unique<probe_console>(std::move(services));
        console->run(console_pass, unit);
        key_ = qx_test::make_session_key(console_pass);
        // The console gets a copy of the session key under the administrator's id, and key_ keeps
        // the original for send. This replaces the login handshake: without it the console would
        // have no key for the frames that send seals.
        bytes k = key_;
        console->authid_data(admin_, qx::e_symmkey, k);
        seed();
    }

    // Runs as each mail is about to be stored (set before any request, cleared after).
    std::function<void(const bytes& Station)> before_mail;
    qx::test::hooked_database* hook = nullptr;  // the entity store's back end, owned by `entities`

    // A station's outbox in the order it was stored: the action of each mail, taken out.
    std::vector<long> take_actions(const bytes& Station) {
        std::vector<long> out;
        while (auto m = messages->pop_mail(Station)) {
            out.push_back(qx::message_factory::deserialize<qx::agent::message>(m->message.get())->action.get());
            messages->erase_mail(Station, m->message_id.get());
        }
        return out;
    }

    // One request through the dispatch; the reply as the console reads it.
    qx::manager::response_ptr send(const std::string& Plain, std::string* Text = nullptr) {
        auto c = std::make_shared<qx::manager_context>();
        c->IV = qx::crypto::get_iv();
        const bytes plain = text_bytes(Plain);
        c->DataHash = qx::crypto::get_hash(plain);
        c->DataSize = plain.size();
        c->Key = key_;
        c->Data = qx::crypto::encrypt(key_, console_pass, c->IV, plain);
        c->IdStation = admin_;
        c->Address = "127.0.0.1:1";
        // The completion callback does nothing because the reply is read from the context as soon
        // as work_message returns. A dispatch that finished later, on another thread, would break
        // this helper.
        c->Complete = [](const qx::manager_context_ptr&) {};
        console->work_message(c);
        bytes out = qx::crypto::decrypt(key_, console_pass, c->IV, c->Data);
        // DataSize is the length of the reply's plain text, so the decrypted buffer is set to that
        // length before it is parsed.
        out.resize(static_cast<std::size_t>(c->DataSize));
        if (Text) Text->assign(out.begin(), out.end());
        return qx::message_factory::deserialize<qx::manager::response>(out);
    }

    // Every mail in the outboxes, taken out: "station action record;record", sorted. A record
    // reads "name/liveStatus", with "userName:" before it in a user resource.
    std::vector<std::string> take_mail() {
        std::vector<std::string> out;
        for (const auto& [name, station] : w.station) {
            while (auto m = messages->pop_mail(station)) {
                messages->erase_mail(station, m->message_id.get());
                auto msg = qx::message_factory::deserialize<qx::agent::message>(m->message.get());
                std::string text = name + " " + std::to_string(msg->action.get()) + " ";
                std::vector<std::string> records;
                // Action 1283 carries user resources, whose records also name the user. The other
                // actions seen in these tests, 1286 and 1290, carry workstation resources and are
                // read as that type.
                if (msg->action.get() == 1283) {
                    std::vector<std::shared_ptr<qx::agent::user_resource>> list;
                    msg->data.records >> list;
                    for (const auto& r : list)
                        records.push_back(r->user_name.get() + ":" + r->name.get() + "/" +
                                          std::to_string(r->live_status.get()));
                } else {
                    std::vector<std::shared_ptr<qx::agent::aws_resource>> list;
                    msg->data.records >> list;
                    for (const auto& r : list) records.push_back(r->name.get() + "/" + std::to_string(r->live_status.get()));
                }
                for (std::size_t i = 0; i < records.size(); ++i) text += (i ? ";" : "") + records[i];
                out.push_back(text);
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    long res_status(const std::string& Name) { return res_column<long>(Name, "liveStatus"); }
    long exported(const std::string& Name) { return res_column<long>(Name, "exported"); }
    long user_status(const std::string& Name) {
        return entities->select(qx::db_select::user(w.user.at(Name)))->get<long>("liveStatus");
    }
    long template_status(const std::string& Name) {
        return entities->select(qx::db_select::pattern().id(w.tpl.at(Name)))->get<long>("liveStatus");
    }
    // Counts discarded resources too, since the list behind it includes them. That is why a
    // freshly seeded rig gives 12 although "dead" is already discarded.
    long resource_count() { return static_cast<long>(all_resources().size()); }

    // A commit that the store refuses: a deferred constraint that the next change of Table
    // breaks, checked only at COMMIT.
    void break_commit(const std::string& Table, const std::string& Event) {
        entities->execute("CREATE TABLE probe_parent (id INTEGER PRIMARY KEY);");
        entities->execute("CREATE TABLE probe (x INTEGER REFERENCES probe_parent(id) DEFERRABLE INITIALLY DEFERRED);");
        break_commit_again(Table, Event);
    }
    bool is_sqlite() const { return backend_.connector == "sqlite"; }
    // Another trigger on the probe tables that break_commit made.
    void break_commit_again(const std::string& Table, const std::string& Event) {
        if (backend_.connector == "sqlite") {
            entities->execute("CREATE TRIGGER probe_t AFTER " + Event + " ON " + Table +
                              " BEGIN INSERT INTO probe VALUES (42); END;");
        } else {
            entities->execute(
                "CREATE OR REPLACE FUNCTION probe_fn() RETURNS trigger AS $$ BEGIN INSERT INTO probe VALUES (42); "
                "RETURN NULL; END $$ LANGUAGE plpgsql;");
            entities->execute("CREATE TRIGGER probe_t AFTER " + Event + " ON " + Table +
                              " FOR EACH ROW EXECUTE FUNCTION probe_fn();");
        }
    }

    // The outbox refuses every new mail (On) or takes mail again.
    void refuse_mail(bool On) {
        if (is_sqlite()) {
            messages_db->execute(On ? "CREATE TRIGGER refuse_mail BEFORE INSERT ON messages_mail BEGIN SELECT "
                                      "RAISE(ABORT, 'refused'); END;"
                                    : "DROP TRIGGER refuse_mail;");
        } else {
            messages_db->execute(On ? "CREATE OR REPLACE FUNCTION refuse_mail_fn() RETURNS trigger AS $$ BEGIN RAISE "
                                      "EXCEPTION 'refused'; END $$ LANGUAGE plpgsql; CREATE TRIGGER refuse_mail "
                                      "BEFORE INSERT ON messages_mail FOR EACH ROW EXECUTE FUNCTION refuse_mail_fn();"
                                    : "DROP TRIGGER refuse_mail ON messages_mail;");
        }
    }

    // Members are destroyed in reverse order of declaration, which would take the key-exchange
    // pool and the database holders away before the console. Resetting the console first ends it
    // while everything it was built on still exists.
    ~rig() { console.reset(); }
    rig(const rig&) = delete;
    rig& operator=(const rig&) = delete;

    qx::entities_db_ptr entities;
    qx::entities_db_ptr messages_db;
    // The outbox over messages_db. Tests read and erase mail here directly, without going through
    // the console.
    std::shared_ptr<qx::storage_queue_impl> messages;
    qx::test_client::station_key admin_key;
    std::shared_ptr<qx::dynamic_field> dfield;
    std::unique_ptr<probe_console> console;
    world w;

private:
    // Reads one page of up to 1000 rows with an empty filter. A rig that held more would make the
    // counts and look-ups built on this wrong without any error.
    std::vector<std::shared_ptr<qx::storage_row::resource>> all_resources() {
        qx::property<long long> off, lim;
        off = 0LL;
        lim = 1000LL;
        return entities->select(qx::db_select::resources().all(off, lim, qx::datafilter()));
    }
    // Finds the row by the id recorded at seeding, so a renamed resource is still found. If the
    // row is gone, the test is marked failed and a zero value is returned, so the remaining checks
    // still run. A name that was never seeded throws from at().
    template <typename V>
    V res_column(const std::string& Name, const std::string& Column) {
        for (const auto& r : all_resources())
            if (r->id() == w.res.at(Name)) return r->get<V>(Column);
        ADD_FAILURE() << "no resource " << Name;
        return V{};
    }

    void station(const std::string& Name, bool WithId, const std::string& Flags = "") {
        // The id is 64 equal bytes counted from the number of stations already in the map: ws1
        // gets 0x40, ws2 0x41, ws3 0x42. The station nokey has an empty id and does not enter the
        // map, so afs1 after it gets 0x43.
        const bytes id = WithId ? bytes(64, static_cast<unsigned char>(0x40 + w.station.size())) : bytes();
        qx::storage_row::auth a;
        a.kkp(bytes{1, 2, 3}).kparam(bytes{4}).publickey(bytes{5}).kkpid(id);
        const auto auth_id = entities->insert(qx::db_insert::auth().create(a));
        const auto aw_id = entities->insert(qx::db_insert::aw().create(
            qx::storage_row::aw().hostname(Name).ip("10.0.0.2").livestatus(3).rectype(1).authid(auth_id)));
        // Flags is the body of an SQL SET clause, for instance "AwBlocked = TRUE", and is applied
        // after the insert.
        if (!Flags.empty()) entities->execute("UPDATE aws SET " + Flags + " WHERE AwID = " + std::to_string(aw_id) + ";");
        w.aw[Name] = aw_id;
        if (WithId) w.station[Name] = id;
        // Kept so that user() can give a user the same auth row as its workstation.
        auth_[Name] = auth_id;
    }
    // The user shares its workstation's auth row, and so its key container or the lack of one.
    // Users start in live status 1, and the tests take a change to 3 as the sign that an apply
    // reached them.
    void user(const std::string& Name, const std::string& Aw, bool Blocked = false) {
        const auto id = entities->insert(qx::db_insert::user().create(
            qx::storage_row::user().username(Name).livestatus(1).rectype(1).awid(w.aw.at(Aw)).authid(auth_.at(Aw))));
        if (Blocked) entities->execute("UPDATE users SET UserBlocked = TRUE WHERE UserID = " + std::to_string(id) + ";");
        w.user[Name] = id;
    }
    // Templates start in live status 1 and move to 3 when something is made from them. The size of
    // 64 and the preparation flag are read back from a created resource, so changing them here
    // changes those checks.
    void pattern(const std::string& Name, long ResType) {
        qx::columns_type t{{"name", std::string(Name)},           {"algId", 7LL},        {"resType", ResType},
                           {"recType", 1L},          {"size", 64L},         {"fsType", 2L},
                           {"access", 1L},           {"folder", std::string("/srv")},    {"uuid", qx::uuid::generate()},
                           {"mountPoint", std::string("/mnt/x")}, {"description", std::string("d")}, {"liveStatus", 1L},
                           {"preprequired", true}};
        w.tpl[Name] = entities->insert(qx::db_insert::pattern().create(t));
    }
    // A key row is tied to the resource by uuid, not by row id. Key set to false gives a resource
    // without a current key, the case that the key request, action 283, has to refuse.
    long long resource(const std::string& Name, long Status, long ResType = 1, bool Key = true) {
        const qx::uuid u = qx::uuid::generate();
        qx::columns_type r{{"templateId", 0LL}, {"algId", 7LL},         {"uuid", u},          {"access", 1L},
                           {"folder", std::string("/srv")},  {"resType", ResType},   {"size", 64L},        {"fsType", 2L},
                           {"mountPoint", std::string("/m")}, {"description", std::string("d")}, {"liveStatus", Status}, {"name", std::string(Name)},
                           {"initStatus", std::string()},  {"preprequired", false}};
        const auto id = entities->insert(qx::db_insert::resource().create(r));
        if (Key) entities->insert(qx::db_insert::resourcekey().create(u, bytes{9, 9, 9}));
        w.res[Name] = id;
        // The uuid is remembered because the dynamic field is stored under it and not under the
        // row id.
        uuid_[Name] = u;
        return id;
    }
    void on_aw(const std::string& Res, const std::string& Aw) {
        // Mind the argument order: awconnect takes the workstation first and the resource second,
        // while userconnect takes the resource first and the user second. All of them are plain
        // integers, so the compiler does not notice a swap.
        entities->insert(qx::db_insert::resource().awconnect(w.aw.at(Aw), w.res.at(Res)));
    }
    void on_user(const std::string& Res, const std::string& User) {
        entities->insert(qx::db_insert::resource().userconnect(w.res.at(Res), w.user.at(User)));
    }

    // The tests depend on the exact rows and on their order. Lists come back in id order, and the
    // totals are fixed numbers: 12 resources, 7 links to workstations without the discarded one,
    // and 7 links to users. A new row belongs at the end, with those numbers adjusted.
    void seed() {
        station("ws1", true);
        station("ws2", true);
        station("ws3", true, "AwBlocked = TRUE");
        // Has an auth row but an empty key-container id, so nothing can be addressed to it. It
        // provides the error 8 cases, both directly and through its user un.
        station("nokey", false);
        station("afs1", true, "AwAfs = TRUE");
        user("u1", "ws1");
        user("u2", "ws2");
        user("ub", "ws1", true);
        user("un", "nokey");
        user("sys", "ws1");
        // Record type 3 marks a system account. Creating resources for users must refuse the whole
        // request when such a user is among the ids.
        entities->execute("UPDATE users SET UserRecType = 3 WHERE UserID = " + std::to_string(w.user["sys"]) + ";");
        pattern("tpl", 1);
        pattern("gone", 1);
        entities->execute("UPDATE templates SET TempIsDelete = TRUE WHERE TempID = " + std::to_string(w.tpl["gone"]) + ";");
        // A new resource held by two users on two workstations and by both workstations.
        resource("shared", 1);
        on_user("shared", "u1");
        on_user("shared", "u2");
        on_aw("shared", "ws1");
        on_aw("shared", "ws2");
        resource("new_a", 1);
        on_aw("new_a", "ws1");
        resource("new_b", 1);
        on_aw("new_b", "ws1");
        resource("ready", 6);
        on_aw("ready", "ws1");
        resource("usb", 3, 3);
        on_aw("usb", "ws2");
        // A row of this kind is what the access list of ws2 shows. After the resource is
        // discarded, a test expects that list to be empty.
        entities->execute("INSERT INTO resource_pubkeys (ResID, AwID, ResPKeyCipherKey) VALUES (" +
                          std::to_string(w.res["usb"]) + ", " + std::to_string(w.aw["ws2"]) + ", NULL);");
        resource("mine", 3);
        on_user("mine", "u1");
        resource("theirs", 3);
        on_user("theirs", "u2");
        resource("blocked_res", 3);
        on_user("blocked_res", "ub");
        // The holder without a key container is linked first and the reachable one second. That
        // order checks that a failure at the first holder does not keep the second from being
        // told.
        resource("lonely", 1);
        on_user("lonely", "un");
        on_user("lonely", "u2");
        // Linked to neither a workstation nor a user, only to the file-system agent, so among the
        // paged lists by holder it appears in 351 but not in 281 or 282.
        resource("fsres", 3);
        entities->execute("INSERT INTO afs_resources (AfsResResID, AfsResAfsID) VALUES (" + std::to_string(w.res["fsres"]) +
                          ", " + std::to_string(w.aw["afs1"]) + ");");
        resource("keyless", 3, 1, false);
        on_aw("keyless", "ws2");
        // Linked to ws1 and then discarded, so it ends in status 2. It still counts in the full
        // list of resources but must stay out of the lists by workstation.
        resource("dead", 1);
        on_aw("dead", "ws1");
        entities->update(qx::db_update::resource().discard(w.res["dead"]));
        // Three journal rows with message ids 70, 71 and 72, all for "mine", so the paging of the
        // journal can be checked by id.
        for (int i = 0; i < 3; ++i)
            entities->execute("INSERT INTO resource_journal (MsgID, ResID, ResJCreateDate) VALUES (" + std::to_string(70 + i) +
                              ", " + std::to_string(w.res["mine"]) + ", '2026-01-0" + std::to_string(i + 1) + "T00:00:00');");
        dfield->update(uuid_["mine"], "mounted");
    }

    backend backend_;
    // Made only when the rig listens, because a key exchange is needed only for real connections.
    std::unique_ptr<qx_channel::dh_pool> dh_;
    // Holds the SQLite files of this rig. With PostgreSQL the databases in pg_ take its place.
    qx::test::temp_dir dir_;
    std::vector<std::unique_ptr<qx::test::pg_database>> pg_;
    bytes admin_, key_;
    std::map<std::string, long long> auth_;
    std::map<std::string, qx::uuid> uuid_;
};

// A reply that set no error code gives -1, so success differs from every code the console could
// send, zero included. The expected codes in the case tables follow this.
long error_code(const qx::manager::response& R) { return R.error.code.get_dirty() ? R.error.code.get() : -1; }

std::vector<std::string> record_names(const qx::manager::response& R) {
    std::vector<std::shared_ptr<qx::manager::resource>> list;
    // The case checks receive the reply by const reference, while reading the records out needs a
    // non-const array, hence the cast.
    const_cast<qx::field_array_object&>(R.data.records) >> list;
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r->name.get());
    return out;
}

// Turns names into a JSON array of row ids in the given order, duplicates kept. A name not in the
// map is written as it stands, so {"ws1", "4242"} becomes something like [1,4242]. That is how the
// cases ask for ids that name nothing.
std::string ids(const world& W, const std::map<std::string, long long>& From, const std::vector<std::string>& Names) {
    std::string out = "[";
    for (std::size_t i = 0; i < Names.size(); ++i)
        out += (i ? "," : "") + (From.count(Names[i]) ? std::to_string(From.at(Names[i])) : Names[i]);
    (void)W;
    return out + "]";
}

std::string req(long Action, const std::string& Data) {
    return "{\"action\":" + std::to_string(Action) + ",\"actionId\":\"t\",\"data\":" + Data + "}";
}

// A request that changes nothing, for cases whose work is in their check.
std::string noop() { return req(287, R"({"resType":9})"); }

struct res_case {
    std::string name;
    std::function<std::string(const world&)> request;
    long code;                        // -1: success
    std::vector<std::string> mails;   // sorted, as rig::take_mail gives them
    // Runs after the case's own mail has been compared and taken out, so mail found here comes
    // from requests that the check itself sent. It may be null.
    std::function<void(rig&, const qx::manager::response&)> check;
};

class resources_test : public ::testing::TestWithParam<backend> {
protected:
    // The crypto plug-in has to be named before the first rig is built, because the constructor
    // already makes keys with it.
    static void SetUpTestSuite() { qx::crypto::set_plugin_file(qx_test::plugin_dir() + "/liborvcrypto.so"); }

    // Each case gets a fresh rig, so cases cannot influence one another and may be reordered. The
    // request is a function because row ids exist only after seeding. Expectations do not stop the
    // loop, and the trace adds the case's name to each failure.
    void run_cases(const std::vector<res_case>& Cases) {
        for (const auto& c : Cases) {
            SCOPED_TRACE(c.name);
            rig r(GetParam());
            std::string text;
            auto reply = r.send(c.request(r.w), &text);
            EXPECT_EQ(error_code(*reply), c.code) << text;
            EXPECT_EQ(r.take_mail(), c.mails);
            if (c.check) c.check(r, *reply);
        }
    }
};

// A fragment without outer braces, so that it can be joined with other members such as limit or
// uuid. Of the seeded rows only "ready" has live status 6.
const std::string filter_status6 = R"("filter":{"where":[{"index":0,"relation":"equal","field":"liveStatus","value":6}]})";

// Covers the actions that only read. Success is -1 and the list of mails is empty throughout,
// since a list must never leave anything in an outbox. Malformed input such as a negative offset,
// a missing id list or ids that are not numbers ends in error 5, and a filter on an unknown field
// in error 21.
TEST_P(resources_test, lists_page_filter_and_merge_dynamic_fields) {
    using V = std::vector<std::string>;
    run_cases({
        {"285 all resources, two pages in id order",
         [](const world&) { return req(285, R"({"offset":0,"limit":3})"); }, -1, {},
         [](rig& r, const qx::manager::response& a) {
             EXPECT_EQ(record_names(a), (V{"shared", "new_a", "new_b"}));
             // The total counts all rows and not just the page of three, and it includes the
             // discarded resource.
             EXPECT_EQ(a.data.totalCount.get(), 12);
             auto b = r.send(req(285, R"({"offset":3,"limit":3})"));
             EXPECT_EQ(record_names(*b), (V{"ready", "usb", "mine"}));
             auto c = r.send(req(285, R"({"offset":12})"));
             EXPECT_TRUE(record_names(*c).empty());
             // An offset equal to the number of rows lies just past the end. The answer is then an
             // empty list without a total, so a client cannot count on that field being present.
             EXPECT_FALSE(c->data.totalCount.get_dirty());
         }},
        {"285 dynamic field and filter", [](const world&) { return req(285, "{" + filter_status6 + "}"); }, -1, {},
         [](rig& r, const qx::manager::response& a) {
             EXPECT_EQ(record_names(a), V{"ready"});
             auto all = r.send(req(285, "{}"));
             std::vector<std::shared_ptr<qx::manager::resource>> list;
             all->data.records >> list;
             // The dynamic field is not a column of the store. It was set for one uuid during
             // seeding, and every other resource must show an empty text.
             for (const auto& x : list) EXPECT_EQ(x->dfield.get(), x->name.get() == "mine" ? "mounted" : "");
         }},
        {"285 a filter with order-by tokens only is the plain page, in id order",
         [](const world&) { return req(285, R"({"limit":3,"filter":{"orderby":[{"index":0,"field":"ResKeyCipherKey"}]}})"); }, -1, {},
         [](rig&, const qx::manager::response& a) {
             EXPECT_EQ(record_names(a), (V{"shared", "new_a", "new_b"}));
             EXPECT_EQ(a.data.totalCount.get(), 12);
         }},
        {"285 negative offset refused", [](const world&) { return req(285, R"({"offset":-1})"); }, 5, {}, nullptr},
        {"285 filter on an unknown field",
         [](const world&) { return req(285, R"({"filter":{"where":[{"index":0,"relation":"equal","field":"ResKeyCipherKey","value":1}]}})"); },
         21, {}, nullptr},
        {"285 limit -1 is the default page",
         [](const world&) { return req(285, R"({"limit":-1})"); }, -1, {},
         [](rig&, const qx::manager::response& a) { EXPECT_EQ(record_names(a).size(), 12u); }},
        {"351 file-system agents' resources", [](const world&) { return req(351, "{}"); }, -1, {},
         [](rig& r, const qx::manager::response& a) {
             std::vector<std::shared_ptr<qx::manager::resource>> list;
             const_cast<qx::field_array_object&>(a.data.records) >> list;
             ASSERT_EQ(list.size(), 1u);
             EXPECT_EQ(list[0]->name.get(), "fsres");
             EXPECT_EQ(list[0]->afs_id.get(), r.w.aw.at("afs1"));
             EXPECT_EQ(a.data.totalCount.get(), 1);
         }},
        {"281 workstation resources, a filtered page",
         [](const world&) { return req(281, R"({"limit":2,)" + filter_status6 + "}"); }, -1, {},
         [](rig& r, const qx::manager::response& a) {
             EXPECT_EQ(record_names(a), V{"ready"});
             auto b = r.send(req(281, R"({"offset":2,"limit":2})"));
             // The order here is workstation first, then resource. ws1 holds shared, new_a, new_b
             // and ready, so offset 2 with limit 2 gives the last two of these.
             EXPECT_EQ(record_names(*b), (V{"new_b", "ready"}));
             // Four links for ws1 and three for ws2 make seven. The discarded resource is linked
             // to ws1 but not counted.
             EXPECT_EQ(b->data.totalCount.get(), 7);
         }},
        {"282 and 351 filtered pages",
         [](const world&) { return req(282, R"({"filter":{"where":[{"index":0,"relation":"equal","field":"userName","value":"u2"}]}})"); },
         -1, {},
         [](rig& r, const qx::manager::response& a) {
             // The user u2 holds shared, theirs and lonely. The total follows the filter, so it is
             // 3 and not the 7 of the unfiltered list.
             EXPECT_EQ(record_names(a), (V{"shared", "theirs", "lonely"}));
             EXPECT_EQ(a.data.totalCount.get(), 3);
             auto b = r.send(req(351, R"({"filter":{"where":[{"index":0,"relation":"equal","field":"name","value":"nothing"}]}})"));
             EXPECT_EQ(error_code(*b), -1);
             EXPECT_TRUE(record_names(*b).empty());
             EXPECT_FALSE(b->data.totalCount.get_dirty());
             auto c = r.send(req(351, R"({"filter":{"where":[{"index":0,"relation":"equal","field":"name","value":"fsres"}]}})"));
             EXPECT_EQ(record_names(*c), V{"fsres"});
         }},
        {"282 user resources in resource then user order",
         [](const world&) { return req(282, R"({"limit":3})"); }, -1, {},
         [](rig&, const qx::manager::response& a) {
             EXPECT_EQ(record_names(a), (V{"shared", "shared", "mine"}));
             // Each pair of user and resource is one row: shared and lonely count twice, mine,
             // theirs and blocked_res once, which makes seven.
             EXPECT_EQ(a.data.totalCount.get(), 7);
         }},
        {"277 resources of workstations in request order, an id twice, deleted left out",
         [](const world& w) { return req(277, "{\"ids\":" + ids(w, w.aw, {"ws2", "ws1", "ws2"}) + "}"); }, -1, {},
         [](rig&, const qx::manager::response& a) {
             // An id given twice is answered twice: three names for ws2, four for ws1, then the
             // three for ws2 again.
             EXPECT_EQ(record_names(a), (V{"shared", "usb", "keyless", "shared", "new_a", "new_b", "ready", "shared",
                                           "usb", "keyless"}));
         }},
        {"277 without ids", [](const world&) { return req(277, "{}"); }, 5, {}, nullptr},
        {"277 and 272 with empty lists answer no records", [](const world&) { return req(277, R"({"ids":[]})"); }, -1, {},
         [](rig& r, const qx::manager::response& a) {
             EXPECT_TRUE(record_names(a).empty());
             const auto b = r.send(req(272, R"({"ids":[]})"));
             EXPECT_EQ(error_code(*b), -1);
             EXPECT_TRUE(record_names(*b).empty());
         }},
        {"277 ids that are not numbers", [](const world&) { return req(277, R"({"ids":["x"]})"); }, 5, {}, nullptr},
        {"286 type 3 of workstations", [](const world& w) { return req(286, "{\"ids\":" + ids(w, w.aw, {"ws1", "ws2"}) + "}"); },
         -1, {}, [](rig&, const qx::manager::response& a) { EXPECT_EQ(record_names(a), V{"usb"}); }},
        {"286 without ids answers the status alone", [](const world&) { return req(286, "{}"); }, -1, {},
         [](rig&, const qx::manager::response& a) { EXPECT_TRUE(record_names(a).empty()); }},
        {"272 user resources with their dynamic field",
         [](const world& w) { return req(272, "{\"ids\":" + ids(w, w.user, {"u1", "999"}) + "}"); }, -1, {},
         [](rig&, const qx::manager::response& a) {
             std::vector<std::shared_ptr<qx::manager::resource>> list;
             const_cast<qx::field_array_object&>(a.data.records) >> list;
             ASSERT_EQ(list.size(), 2u);
             EXPECT_EQ(list[0]->name.get(), "shared");
             EXPECT_EQ(list[1]->dfield.get(), "mounted");
         }},
        {"272 without ids", [](const world&) { return req(272, "{}"); }, 5, {}, nullptr},
        {"287 by type", [](const world&) { return req(287, R"({"resType":3})"); }, -1, {},
         [](rig&, const qx::manager::response& a) { EXPECT_EQ(record_names(a), V{"usb"}); }},
        {"287 a type nobody has", [](const world&) { return req(287, R"({"resType":9})"); }, -1, {},
         [](rig&, const qx::manager::response& a) { EXPECT_TRUE(record_names(a).empty()); }},
        {"287 without a type", [](const world&) { return req(287, "{}"); }, 5, {}, nullptr},
        {"284 journal of one resource", [](const world&) { return noop(); }, -1, {},
         [](rig& r, const qx::manager::response&) {
             // The uuid comes from the store: the list of resources carries it.
             auto all = r.send(req(272, "{\"ids\":[" + std::to_string(r.w.user.at("u1")) + "]}"));
             std::vector<std::shared_ptr<qx::manager::resource>> list;
             all->data.records >> list;
             ASSERT_EQ(list.size(), 2u);
             const std::string u = static_cast<std::string>(list[1]->uuid.get());
             auto j = r.send(req(284, "{\"uuid\":\"" + u + "\"," + filter_status6 + "}"));
             std::vector<std::shared_ptr<qx::manager::resource_journal>> rows;
             j->data.records >> rows;
             // The request carries a uuid and also a filter on live status, yet all three rows
             // come back. With a uuid the answer is that resource's whole journal, and it has no
             // total.
             ASSERT_EQ(rows.size(), 3u);
             EXPECT_EQ(rows[0]->msgId.get(), 70);
             EXPECT_EQ(rows[2]->msgId.get(), 72);
             EXPECT_FALSE(j->data.totalCount.get_dirty());
             // Without a uuid the filter decides, and paging applies: the second of three rows is
             // message 71, and the total is set.
             auto page = r.send(req(284, R"({"offset":1,"limit":1,"filter":{"where":[{"index":0,"relation":"greater","field":"msgId","value":0}]}})"));
             rows.clear();
             page->data.records >> rows;
             ASSERT_EQ(rows.size(), 1u);
             EXPECT_EQ(rows[0]->msgId.get(), 71);
             EXPECT_EQ(page->data.totalCount.get(), 3);
             // Order-by tokens alone do not make a filter.
             EXPECT_EQ(error_code(*r.send(req(284, R"({"filter":{"orderby":[{"index":0,"field":"msgId"}]}})"))), 5);
             EXPECT_EQ(error_code(*r.send(req(284, R"({"uuid":"00000000-0000-0000-0000-000000000000"})"))), 5);
             EXPECT_EQ(error_code(*r.send(req(284, "{}"))), 5);
         }},
    });
}

// Follows the path of a workstation's resource: 278 creates it in status 1, 280 moves it to 5 and
// sends one message 1290 per resource, 279 sends those in status 6 together in one message 1286.
// An id that names no workstation, or a file-system agent among the ids, stops the whole request
// before anything is written or sent.
TEST_P(resources_test, workstation_resources_are_created_prepared_and_applied) {
    using V = std::vector<std::string>;
    run_cases({
        {"278 one resource per usable workstation, blocked ones skipped",
         [](const world& w) {
             return req(278, "{\"ids\":" + ids(w, w.aw, {"ws1", "ws3", "ws2"}) + ",\"templateId\":" +
                                 std::to_string(w.tpl.at("tpl")) + ",\"name\":\"made\"}");
         },
         -1, {},
         [](rig& r, const qx::manager::response&) {
             // Twelve seeded rows and one each for ws1 and ws2. The blocked ws3 is passed over
             // without an error.
             EXPECT_EQ(r.resource_count(), 14);
             EXPECT_EQ(r.template_status("tpl"), 3);
             auto a = r.send(req(277, "{\"ids\":[" + std::to_string(r.w.aw.at("ws2")) + "]}"));
             std::vector<std::shared_ptr<qx::manager::resource>> list;
             a->data.records >> list;
             // ws2 already held shared, usb and keyless. The created resource has the highest id,
             // so it is the fourth.
             ASSERT_EQ(list.size(), 4u);
             EXPECT_EQ(list[3]->name.get(), "made");
             EXPECT_EQ(list[3]->live_status.get(), 1);
             // Size, template id and the preparation flag come from the template, while the name
             // comes from the request.
             EXPECT_EQ(list[3]->size.get(), 64);
             EXPECT_EQ(list[3]->template_id.get(), r.w.tpl.at("tpl"));
             EXPECT_TRUE(list[3]->prep_required.get());
             EXPECT_EQ(error_code(*r.send(req(277, "{\"ids\":[" + std::to_string(r.w.aw.at("ws3")) + "]}"))), -1);
         }},
        {"278 with a deleted template",
         [](const world& w) { return req(278, "{\"ids\":" + ids(w, w.aw, {"ws1"}) + ",\"templateId\":" + std::to_string(w.tpl.at("gone")) + "}"); },
         9, {}, [](rig& r, const qx::manager::response&) { EXPECT_EQ(r.resource_count(), 12); }},
        {"278 with a file-system agent among the ids writes nothing",
         [](const world& w) { return req(278, "{\"ids\":" + ids(w, w.aw, {"ws1", "afs1"}) + ",\"templateId\":" + std::to_string(w.tpl.at("tpl")) + "}"); },
         5, {}, [](rig& r, const qx::manager::response&) { EXPECT_EQ(r.resource_count(), 12); }},
        {"278 with an id that names nothing",
         [](const world& w) { return req(278, "{\"ids\":" + ids(w, w.aw, {"ws1", "9999"}) + ",\"templateId\":" + std::to_string(w.tpl.at("tpl")) + "}"); },
         5, {}, [](rig& r, const qx::manager::response&) { EXPECT_EQ(r.resource_count(), 12); }},
        {"278 only blocked workstations: nothing, the template unchanged",
         [](const world& w) { return req(278, "{\"ids\":" + ids(w, w.aw, {"ws3"}) + ",\"templateId\":" + std::to_string(w.tpl.at("tpl")) + "}"); },
         -1, {}, [](rig& r, const qx::manager::response&) {
             EXPECT_EQ(r.resource_count(), 12);
             // When every workstation is passed over, nothing was made from the template, so it
             // must not become active either.
             EXPECT_EQ(r.template_status("tpl"), 1);
         }},
        {"278 without a template", [](const world& w) { return req(278, "{\"ids\":" + ids(w, w.aw, {"ws1"}) + "}"); }, 5, {}, nullptr},
        {"278 with an empty list, which changes nothing", [](const world& w) { return req(278, "{\"ids\":[],\"templateId\":" + std::to_string(w.tpl.at("tpl")) + "}"); },
         -1, {}, nullptr},
        {"280 one prepare message per new resource, in status preparing",
         [](const world& w) { return req(280, "{\"ids\":" + ids(w, w.aw, {"ws1"}) + "}"); }, -1,
         V{"ws1 1290 new_a/5", "ws1 1290 new_b/5", "ws1 1290 shared/5"},
         [](rig& r, const qx::manager::response&) {
             // Only resources in status 1 are prepared. The one already in 6 and the discarded one
             // in 2 keep their status.
             EXPECT_EQ(r.res_status("new_a"), 5);
             EXPECT_EQ(r.res_status("ready"), 6);
             EXPECT_EQ(r.res_status("dead"), 2);
             // A second request finds nothing new.
             EXPECT_EQ(error_code(*r.send(req(280, "{\"ids\":[" + std::to_string(r.w.aw.at("ws1")) + "]}"))), -1);
             EXPECT_TRUE(r.take_mail().empty());
         }},
        {"280 a workstation without a key container keeps its resources and the others are told",
         [](const world&) { return noop(); }, -1, {},
         [](rig& r, const qx::manager::response&) {
             // The shared seed gives nokey nothing to prepare, so it is linked to a new resource
             // here. Without such a link the request is no failure, as the next case shows.
             r.entities->insert(qx::db_insert::resource().awconnect(r.w.aw.at("nokey"), r.w.res.at("new_a")));
             std::string text;
             const auto a = r.send(req(280, "{\"ids\":" + ids(r.w, r.w.aw, {"nokey", "ws2"}) + "}"), &text);
             // The request goes on past the workstation that cannot be reached and reports error 8
             // at the end, with the workstation's id in the text.
             EXPECT_EQ(error_code(*a), 8);
             EXPECT_NE(text.find("workstation " + std::to_string(r.w.aw.at("nokey"))), std::string::npos) << text;
             EXPECT_EQ(r.take_mail(), V{"ws2 1290 shared/5"});
             // The resource stays in status 1, so a later request can still prepare it once the
             // workstation has a key container.
             EXPECT_EQ(r.res_status("new_a"), 1);
         }},
        {"280 a workstation without a key container and nothing new is no failure",
         [](const world& w) { return req(280, "{\"ids\":" + ids(w, w.aw, {"nokey", "ws2"}) + "}"); }, -1, V{"ws2 1290 shared/5"},
         nullptr},
        {"280 with an id that names no workstation changes nothing",
         [](const world& w) { return req(280, "{\"ids\":" + ids(w, w.aw, {"ws1", "4242"}) + "}"); }, 5, {},
         [](rig& r, const qx::manager::response&) { EXPECT_EQ(r.res_status("new_a"), 1); }},
        {"280 with a file-system agent station among the ids changes nothing",
         [](const world& w) { return req(280, "{\"ids\":" + ids(w, w.aw, {"ws1", "afs1"}) + "}"); }, 5, {},
         [](rig& r, const qx::manager::response&) { EXPECT_EQ(r.res_status("new_a"), 1); }},
        {"280 with an empty list, which changes nothing", [](const world&) { return req(280, R"({"ids":[]})"); }, -1, {}, nullptr},
        {"280 whose mail cannot be stored leaves the resources new for the next request",
         [](const world&) { return noop(); }, -1, {},
         [](rig& r, const qx::manager::response&) {
             r.refuse_mail(true);
             const std::string ws = "{\"ids\":[" + std::to_string(r.w.aw.at("ws1")) + "]}";
             std::string text;
             EXPECT_EQ(error_code(*r.send(req(280, ws), &text)), 13);
             EXPECT_NE(text.find("refused"), std::string::npos) << "the store's own text: " << text;
             // Status 5 without a message would leave the resource stuck, because a later request
             // looks only for status 1. So a refused mail has to leave the status at 1.
             EXPECT_EQ(r.res_status("new_a"), 1);
             EXPECT_EQ(r.res_status("shared"), 1);
             r.refuse_mail(false);
             // The repeated request finds the same three resources and tells the workstation once
             // about each, which shows that the failed attempt left nothing behind.
             EXPECT_EQ(error_code(*r.send(req(280, ws))), -1);
             EXPECT_EQ(r.take_mail(), (V{"ws1 1290 new_a/5", "ws1 1290 new_b/5", "ws1 1290 shared/5"}));
         }},
        {"280 without ids", [](const world&) { return req(280, "{}"); }, 5, {}, nullptr},
        {"278 and 280 whose commits fail leave nothing and tell nobody", [](const world&) { return noop(); }, -1, {},
         [](rig& r, const qx::manager::response&) {
             // Creating inserts into resources, so the first trigger watches INSERT and makes the
             // commit of 278 fail. The status change made by 280 is an UPDATE and needs a second
             // trigger.
             r.break_commit("resources", "INSERT");
             const std::string ws = std::to_string(r.w.aw.at("ws1"));
             EXPECT_EQ(error_code(*r.send(req(278, "{\"ids\":[" + ws + "],\"templateId\":" +
                                                  std::to_string(r.w.tpl.at("tpl")) + "}"))),
                       13);
             EXPECT_EQ(r.resource_count(), 12);
             EXPECT_EQ(r.template_status("tpl"), 1);
             // PostgreSQL ties a trigger's name to its table and requires ON in the DROP, which
             // SQLite does not accept.
             r.entities->execute("DROP TRIGGER probe_t" + std::string(r.is_sqlite() ? ";" : " ON resources;"));
             r.break_commit_again("resources", "UPDATE");
             EXPECT_EQ(error_code(*r.send(req(280, "{\"ids\":[" + ws + "]}"))), 13);
             EXPECT_EQ(r.res_status("new_a"), 1);
             // Messages may go out only after a successful commit. Otherwise the workstation would
             // prepare resources that the store still holds as new.
             EXPECT_TRUE(r.take_mail().empty());
         }},
        {"279 prepared resources in one message; a workstation with only new ones gets nothing",
         [](const world& w) { return req(279, "{\"ids\":" + ids(w, w.aw, {"ws1", "ws2"}) + "}"); }, -1, V{"ws1 1286 ready/6"},
         [](rig& r, const qx::manager::response&) { EXPECT_EQ(r.res_status("ready"), 6); }},
        {"279 with an id that names no workstation tells nobody",
         [](const world& w) { return req(279, "{\"ids\":" + ids(w, w.aw, {"ws1", "4242"}) + "}"); }, 5, {}, nullptr},
        {"279 with an empty list, which changes nothing", [](const world&) { return req(279, R"({"ids":[]})"); }, -1, {}, nullptr},
        {"276 without ids", [](const world&) { return req(276, R"({})"); }, 5, {}, nullptr},
    });
}

// Resources that belong to users: 273 creates them and 274 sends each user's complete list to the
// user's workstation in one message 1283. That message keeps each resource's current status.
// Blocked users are passed over, while an unknown user or a system account ends the request with
// error 5 before any change.
TEST_P(resources_test, user_resources_are_created_and_applied) {
    using V = std::vector<std::string>;
    run_cases({
        {"273 one resource per usable user, the template active",
         [](const world& w) {
             // u1 appears twice and ub is blocked, so two resources are made, one for u1 and one
             // for u2, and the count goes from 12 to 14.
             return req(273, "{\"ids\":" + ids(w, w.user, {"u1", "ub", "u2", "u1"}) + ",\"templateId\":" +
                                 std::to_string(w.tpl.at("tpl")) + "}");
         },
         -1, {},
         [](rig& r, const qx::manager::response&) {
             EXPECT_EQ(r.resource_count(), 14);
             EXPECT_EQ(r.template_status("tpl"), 3);
             auto a = r.send(req(272, "{\"ids\":[" + std::to_string(r.w.user.at("u2")) + "]}"));
             // The request gave no name, so the new resource carries the template's name.
             EXPECT_EQ(record_names(*a), (V{"shared", "theirs", "lonely", "tpl"}));
         }},
        {"273 with a system account among the ids writes nothing",
         [](const world& w) { return req(273, "{\"ids\":" + ids(w, w.user, {"u1", "sys"}) + ",\"templateId\":" + std::to_string(w.tpl.at("tpl")) + "}"); },
         5, {}, [](rig& r, const qx::manager::response&) { EXPECT_EQ(r.resource_count(), 12); }},
        {"273 with an unknown user", [](const world& w) { return req(273, "{\"ids\":[4242],\"templateId\":" + std::to_string(w.tpl.at("tpl")) + "}"); },
         5, {}, [](rig& r, const qx::manager::response&) { EXPECT_EQ(r.resource_count(), 12); }},
        {"273 with a missing template", [](const world& w) { return req(273, "{\"ids\":" + ids(w, w.user, {"u1"}) + ",\"templateId\":9999}"); },
         9, {}, nullptr},
        {"274 each user's resources to its workstation; blocked users skipped",
         [](const world& w) { return req(274, "{\"ids\":" + ids(w, w.user, {"u1", "ub", "u2"}) + "}"); }, -1,
         V{"ws1 1283 u1:shared/1;u1:mine/3", "ws2 1283 u2:shared/1;u2:theirs/3;u2:lonely/1"},
         [](rig& r, const qx::manager::response&) {
             EXPECT_EQ(r.user_status("u1"), 3);
             EXPECT_EQ(r.user_status("u2"), 3);
             // A blocked user is neither mailed nor made active, so its status remains at the
             // seeded 1.
             EXPECT_EQ(r.user_status("ub"), 1);
         }},
        {"274 a user without a key container is reported after the others",
         [](const world& w) { return req(274, "{\"ids\":" + ids(w, w.user, {"un", "u1"}) + "}"); }, 8,
         V{"ws1 1283 u1:shared/1;u1:mine/3"},
         [](rig& r, const qx::manager::response&) {
             // The user could not be reached, so it must not count as active. u1, which comes
             // later in the request, is still served.
             EXPECT_EQ(r.user_status("un"), 1);
             EXPECT_EQ(r.user_status("u1"), 3);
         }},
        {"274 whose look-up of a workstation fails ends with the database's error and changes nobody",
         [](const world&) { return noop(); }, -1, {},
         [](rig& r, const qx::manager::response&) {
             // Renaming the table makes the query for a user's workstation fail inside the
             // database. The reply must then carry the database error 13 and not error 8, which
             // means a missing key container.
             r.entities->execute("ALTER TABLE aws RENAME TO aws_gone;");
             std::string text;
             const auto a = r.send(req(274, "{\"ids\":" + ids(r.w, r.w.user, {"u1", "u2"}) + "}"), &text);
             // The name is put back before the checks, so that they run against the normal schema.
             r.entities->execute("ALTER TABLE aws_gone RENAME TO aws;");
             EXPECT_EQ(error_code(*a), 13);
             EXPECT_NE(text.find("aws"), std::string::npos) << "the database's own text: " << text;
             EXPECT_EQ(r.user_status("u1"), 1);
             EXPECT_EQ(r.user_status("u2"), 1);
         }},
        {"274 with an id that names no user changes nothing and tells nobody",
         [](const world& w) { return req(274, "{\"ids\":" + ids(w, w.user, {"u1", "4242"}) + "}"); }, 5, {},
         [](rig& r, const qx::manager::response&) { EXPECT_EQ(r.user_status("u1"), 1); }},
        {"273 with an empty list, which changes nothing",
         [](const world& w) { return req(273, "{\"ids\":[],\"templateId\":" + std::to_string(w.tpl.at("tpl")) + "}"); }, -1, {},
         [](rig& r, const qx::manager::response&) {
             EXPECT_EQ(r.resource_count(), 12);
             EXPECT_EQ(r.template_status("tpl"), 1);
         }},
        {"274 with an empty list, which changes nothing", [](const world&) { return req(274, R"({"ids":[]})"); }, -1, {}, nullptr},
        {"274 without ids", [](const world&) { return req(274, R"({})"); }, 5, {}, nullptr},
    });
}

// Actions addressed to resources and not to holders: 275 announces new ones, 276 discards, 283
// returns keys. Holders are found through both the user links and the workstation links, and each
// holder gets a message of its own kind: 1283 for users, 1286 for workstations.
TEST_P(resources_test, common_actions_reach_every_holder) {
    using V = std::vector<std::string>;
    run_cases({
        {"275 a resource of two users on two workstations tells all four",
         [](const world& w) { return req(275, "{\"ids\":" + ids(w, w.res, {"shared"}) + "}"); }, -1,
         V{"ws1 1283 u1:shared/1", "ws1 1286 shared/1", "ws2 1283 u2:shared/1", "ws2 1286 shared/1"},
         [](rig& r, const qx::manager::response&) {
             EXPECT_EQ(r.user_status("u1"), 3);
             EXPECT_EQ(r.user_status("u2"), 3);
             // Announcing a resource makes its users active but does not move the resource itself.
             EXPECT_EQ(r.res_status("shared"), 1);
         }},
        {"275 a resource that is not new changes nothing",
         [](const world& w) { return req(275, "{\"ids\":" + ids(w, w.res, {"mine", "4242"}) + "}"); }, -1, {},
         [](rig& r, const qx::manager::response&) { EXPECT_EQ(r.user_status("u1"), 1); }},
        {"275 with an empty list, which changes nothing", [](const world&) { return req(275, R"({"ids":[]})"); }, -1, {}, nullptr},
        {"275 a holder without a key container is reported, the other is told and active",
         [](const world& w) { return req(275, "{\"ids\":" + ids(w, w.res, {"lonely"}) + "}"); }, 8, V{"ws2 1283 u2:lonely/1"},
         [](rig& r, const qx::manager::response&) {
             // The status follows the mail: the user who could not be told stays at 1, and the one
             // who was told goes to 3.
             EXPECT_EQ(r.user_status("un"), 1);
             EXPECT_EQ(r.user_status("u2"), 3);
         }},
        {"276 discards and tells every holder with status 2",
         [](const world& w) { return req(276, "{\"ids\":" + ids(w, w.res, {"shared", "usb"}) + "}"); }, -1,
         V{"ws1 1283 u1:shared/2", "ws1 1286 shared/2", "ws2 1283 u2:shared/2", "ws2 1286 shared/2", "ws2 1286 usb/2"},
         [](rig& r, const qx::manager::response&) {
             // The discard is kept as status 2, and the messages carry this same status, which is
             // how a workstation tells a discard from an apply in a 1286 or 1283 message.
             EXPECT_EQ(r.res_status("shared"), 2);
             EXPECT_EQ(r.res_status("usb"), 2);
             // The discarded resource's wrapped key is no longer listed for its workstation.
             EXPECT_TRUE(r.entities->select(qx::db_select::access_lists().awid(r.w.aw.at("ws2"))).empty());
             auto a = r.send(req(277, "{\"ids\":[" + std::to_string(r.w.aw.at("ws2")) + "]}"));
             // Of the three resources on ws2 two were discarded, so one remains in its list.
             EXPECT_EQ(record_names(*a), V{"keyless"});
         }},
        {"276 whose first holder has no key container still discards and tells the other",
         [](const world& w) { return req(276, "{\"ids\":" + ids(w, w.res, {"lonely"}) + "}"); }, 8, V{"ws2 1283 u2:lonely/2"},
         [](rig& r, const qx::manager::response&) { EXPECT_EQ(r.res_status("lonely"), 2); }},
        {"276 with an id that names nothing discards nothing",
         [](const world& w) { return req(276, "{\"ids\":" + ids(w, w.res, {"usb", "4242"}) + "}"); }, 5, {},
         [](rig& r, const qx::manager::response&) { EXPECT_EQ(r.res_status("usb"), 3); }},
        {"276 with an empty list, which changes nothing", [](const world&) { return req(276, R"({"ids":[]})"); }, -1, {}, nullptr},
        {"276 whose commit fails discards nothing and tells nobody",
         [](const world&) { return noop(); }, -1, {},
         [](rig& r, const qx::manager::response&) {
             // A discard is an UPDATE of resources, so the trigger fires inside it and the commit
             // fails. No holder may hear of a discard that was rolled back.
             r.break_commit("resources", "UPDATE");
             auto a = r.send(req(276, "{\"ids\":[" + std::to_string(r.w.res.at("usb")) + "]}"));
             EXPECT_EQ(error_code(*a), 13);
             EXPECT_EQ(r.res_status("usb"), 3);
             EXPECT_TRUE(r.take_mail().empty());
         }},
        {"283 keys returned, counted except type 3",
         [](const world& w) { return req(283, "{\"ids\":" + ids(w, w.res, {"mine", "usb", "mine"}) + "}"); }, -1, {},
         [](rig& r, const qx::manager::response& a) {
             std::vector<std::shared_ptr<qx::manager::resource>> list;
             const_cast<qx::field_array_object&>(a.data.records) >> list;
             // The answer follows the request, including the repeated id. Each time a key is
             // handed out counts, so "mine" reaches 2, while type 3 is returned without being
             // counted.
             ASSERT_EQ(list.size(), 3u);
             EXPECT_EQ(list[0]->cipher_key.get(), (bytes{9, 9, 9}));
             EXPECT_EQ(list[1]->name.get(), "usb");
             EXPECT_EQ(r.exported("mine"), 2);
             EXPECT_EQ(r.exported("usb"), 0);
         }},
        {"283 a resource without a current key returns no key and counts nothing",
         [](const world& w) { return req(283, "{\"ids\":" + ids(w, w.res, {"mine", "keyless"}) + "}"); }, 5, {},
         [](rig& r, const qx::manager::response& a) {
             // "mine" comes first and has a key, yet nothing is returned or counted for it,
             // because one resource without a key refuses the whole request.
             EXPECT_TRUE(record_names(a).empty());
             EXPECT_EQ(r.exported("mine"), 0);
         }},
        {"283 a deleted resource", [](const world& w) { return req(283, "{\"ids\":" + ids(w, w.res, {"dead"}) + "}"); }, 5, {}, nullptr},
        {"283 whose commit fails returns no key",
         [](const world&) { return noop(); }, -1, {},
         [](rig& r, const qx::manager::response&) {
             // The export count is an UPDATE of resource_keys. If it cannot be committed the key
             // must be held back, or a key would leave the console without being counted.
             r.break_commit("resource_keys", "UPDATE");
             auto a = r.send(req(283, "{\"ids\":[" + std::to_string(r.w.res.at("mine")) + "]}"));
             EXPECT_EQ(error_code(*a), 13);
             EXPECT_TRUE(record_names(*a).empty());
             EXPECT_EQ(r.exported("mine"), 0);
         }},
        {"283 with an empty list, which changes nothing", [](const world&) { return req(283, R"({"ids":[]})"); }, -1, {},
         [](rig&, const qx::manager::response& a) { EXPECT_TRUE(record_names(a).empty()); }},
    });
}

// Runs each test of the suite once per back end, so both SQL dialects must show the same
// behaviour.
INSTANTIATE_TEST_SUITE_P(backends, resources_test, ::testing::Values(sqlite_backend(), pq_backend()), backend_name);

// Two prepares of the same workstation at once: each new resource is moved and announced once.
class resources_concurrency : public ::testing::TestWithParam<backend> {
protected:
    static void SetUpTestSuite() { qx::crypto::set_plugin_file(qx_test::plugin_dir() + "/liborvcrypto.so"); }
};

TEST_P(resources_concurrency, two_prepares_send_one_message_per_resource) {
    // A race may not show up at the first try, so it is run three times, each with a new rig in
    // which the resources are new again.
    for (int round = 0; round < 3; ++round) {
        rig r(GetParam());
        const std::string request = req(280, "{\"ids\":[" + std::to_string(r.w.aw.at("ws1")) + "]}");
        std::atomic<int> go{0};
        std::vector<long> codes(2);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                // A small barrier: both threads raise the counter and spin until it is 2, so the
                // requests start as close together as possible.
                ++go;
                while (go.load() < 2) std::this_thread::yield();
                // Each thread writes its own element of a vector that already has its final size,
                // so no lock is needed.
                codes[i] = error_code(*r.send(request));
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(codes, (std::vector<long>{-1, -1}));
        // Three messages and not six. The request that comes second finds nothing new and still
        // succeeds, which is why both codes are -1.
        EXPECT_EQ(r.take_mail(), (std::vector<std::string>{"ws1 1290 new_a/5", "ws1 1290 new_b/5", "ws1 1290 shared/5"}));
    }
}

// A template deleted (290) right after a create (278, 273) read it: no resource is made from it and
// it is not made active; the request ends with error 9.
TEST_P(resources_concurrency, a_template_deleted_while_resources_are_made_from_it_makes_none) {
    for (const long action : {278L, 273L}) {
        SCOPED_TRACE(action);
        rig r(GetParam());
        const long long tpl = r.w.tpl.at("tpl");
        // The two actions take different ids: 278 a workstation, 273 a user.
        const std::string target = std::to_string(action == 278 ? r.w.aw.at("ws2") : r.w.user.at("u2"));
        const long before = r.resource_count();
        r.hook->select_of = qx::sql_index::select_template_id;
        // Runs right after the console has read the template and before it writes. The console
        // therefore has to look at the template again while writing, or it would build resources
        // from a deleted one.
        r.hook->after_select = [&] {
            r.entities->execute("UPDATE templates SET TempIsDelete = TRUE WHERE TempID = " + std::to_string(tpl) + ";");
        };
        const auto reply = r.send(req(action, "{\"ids\":[" + target + "],\"templateId\":" + std::to_string(tpl) + "}"));
        EXPECT_EQ(error_code(*reply), 9);
        EXPECT_EQ(r.resource_count(), before);
        // The hook is expected to be used up. If it were still set, the delete would not have
        // happened in the intended gap and the other checks would show nothing.
        EXPECT_FALSE(r.hook->after_select);
    }
}

// A user blocked by another console after an apply (274) read who is not blocked: that user is
// neither made active nor mailed its resources.
TEST_P(resources_concurrency, a_user_blocked_while_resources_are_applied_gets_none) {
    rig r(GetParam());
    // The block happens after the console has fetched the users that are not blocked, so u2 is
    // still in the list it works from.
    r.hook->select_of = qx::sql_index::select_users_noblocked;
    r.hook->after_select = [&] {
        r.entities->execute("UPDATE users SET UserBlocked = TRUE WHERE UserID = " + std::to_string(r.w.user.at("u2")) +
                            ";");
    };
    const auto reply = r.send(req(274, "{\"ids\":" + ids(r.w, r.w.user, {"u1", "u2"}) + "}"));
    // A user who becomes blocked on the way is passed over like one blocked before, so the request
    // as a whole succeeds.
    EXPECT_EQ(error_code(*reply), -1);
    EXPECT_EQ(r.take_mail(), (std::vector<std::string>{"ws1 1283 u1:shared/1;u1:mine/3"}));
    EXPECT_EQ(r.user_status("u1"), 3);
    EXPECT_EQ(r.user_status("u2"), 1);
}

// A discard that commits while a prepare's first mail is on its way: the workstation hears of the
// discard last, not of a prepare of a resource that is gone.
TEST_P(resources_concurrency, a_discard_during_a_prepare_is_what_the_workstation_hears_last) {
    rig r(GetParam());
    std::string ids;
    // Joins the ids of the three new resources of ws1, the same ones the prepare below will move.
    for (const char* name : {"shared", "new_a", "new_b"}) ids += (ids.empty() ? "" : ",") + std::to_string(r.w.res.at(name));
    std::future<long> discard;
    std::atomic<bool> first{true};
    r.before_mail = [&](const bytes&) {
        // The discard's own mails come through this function too, on another thread. The atomic
        // exchange lets only the first call start a discard, so it cannot start itself again.
        if (!first.exchange(false)) return;
        discard = std::async(std::launch::async, [&] { return error_code(*r.send(req(276, "{\"ids\":[" + ids + "]}"))); });
        // The wait is limited because the discard may have to wait for the prepare to finish. It
        // gets two seconds, and after that the prepare goes on. Whether the discard completes
        // inside this gap or after the prepare, the last message must be the same.
        discard.wait_for(std::chrono::seconds(2));
    };
    EXPECT_EQ(error_code(*r.send(req(280, "{\"ids\":[" + std::to_string(r.w.aw.at("ws1")) + "]}"))), -1);
    // get() waits for the discard to end. Only then may before_mail be cleared, since the other
    // thread could still be calling it.
    EXPECT_EQ(discard.get(), -1);
    r.before_mail = nullptr;
    const std::vector<long> actions = r.take_actions(r.w.station.at("ws1"));
    ASSERT_FALSE(actions.empty());
    // 1286 is the message that carries the discard, while a prepare sends 1290. A 1290 at the end
    // would make the workstation prepare resources that are already gone.
    EXPECT_EQ(actions.back(), 1286);
}

INSTANTIATE_TEST_SUITE_P(backends, resources_concurrency, ::testing::Values(sqlite_backend(), pq_backend()),
                         backend_name);

// A console on the console port creates resources from a template, prepares, applies them; the
// workstation's outbox receives each step.
TEST(resources_console_port, workstation_and_user_resources_from_a_template) {
    // A plain TEST has no fixture to name the plug-in, so it is done here before the rig is built.
    qx::crypto::set_plugin_file(qx_test::plugin_dir() + "/liborvcrypto.so");
    rig r(sqlite_backend(), true);
    const auto port = static_cast<std::uint16_t>(r.console->local_port());
    ASSERT_NE(port, 0);
    qx::test_client::session c;
    // A real client session takes the place of send, so the login and the framing on the socket
    // are part of this test.
    c.connect("127.0.0.1", port, r.admin_key, qx_channel::server_container().kparam);
    auto command = [&](long Action, const std::string& Data) {
        const std::string text = c.command(req(Action, Data));
        return error_code(*qx::message_factory::deserialize<qx::manager::response>(text_bytes(text)));
    };
    const std::string ws = std::to_string(r.w.aw.at("ws2"));
    const std::string tpl = std::to_string(r.w.tpl.at("tpl"));
    EXPECT_EQ(command(278, "{\"ids\":[" + ws + "],\"templateId\":" + tpl + ",\"name\":\"vault\"}"), -1);
    EXPECT_TRUE(r.take_mail().empty());
    EXPECT_EQ(command(280, "{\"ids\":[" + ws + "]}"), -1);
    // Both new resources of ws2 are prepared: the seeded one and the one just made. usb and
    // keyless are in status 3 and are left alone.
    EXPECT_EQ(r.take_mail(), (std::vector<std::string>{"ws2 1290 shared/5", "ws2 1290 vault/5"}));
    // The agent reports the resource prepared.
    r.entities->execute("UPDATE resources SET ResLiveStatus = 6 WHERE ResName = 'vault';");
    // Only the vault is in status 6. shared is still in 5 because no report was entered for it, so
    // it is not in the message.
    EXPECT_EQ(command(279, "{\"ids\":[" + ws + "]}"), -1);
    EXPECT_EQ(r.take_mail(), std::vector<std::string>{"ws2 1286 vault/6"});

    const std::string user = std::to_string(r.w.user.at("u2"));
    EXPECT_EQ(command(273, "{\"ids\":[" + user + "],\"templateId\":" + tpl + "}"), -1);
    EXPECT_EQ(command(274, "{\"ids\":[" + user + "]}"), -1);
    // The user's message shows each resource as it stands: shared is at 5 from the prepare above,
    // the others have not moved, and the last one took the template's name.
    EXPECT_EQ(r.take_mail(), std::vector<std::string>{"ws2 1283 u2:shared/5;u2:theirs/3;u2:lonely/1;u2:tpl/1"});
    EXPECT_EQ(r.user_status("u2"), 3);
}

// The audit records name the administrator and the rows, and follow only committed work.
TEST(resources_audit, records_name_the_administrator_and_the_rows) {
    qx::crypto::set_plugin_file(qx_test::plugin_dir() + "/liborvcrypto.so");
    auto result = qx_test::capture_syslog(
        [&] {
            rig r(sqlite_backend());
            auto ok = [&](const std::string& Request) { return error_code(*r.send(Request)) == -1; };
            // A stored name that would break the record's line.
            r.entities->execute("UPDATE resources SET ResName = 'new_b' || char(10) || '\"x' WHERE ResID = " +
                                std::to_string(r.w.res.at("new_b")) + ";");
            // The chain stops at the first request that does not behave as expected. The last one
            // must fail: "lonely" has a holder without a key container, and that is to leave a
            // record too.
            return ok(req(278, "{\"ids\":[" + std::to_string(r.w.aw.at("ws2")) + "],\"templateId\":" +
                                   std::to_string(r.w.tpl.at("tpl")) + "}")) &&
                   ok(req(280, "{\"ids\":[" + std::to_string(r.w.aw.at("ws1")) + "]}")) &&
                   ok(req(283, "{\"ids\":[" + std::to_string(r.w.res.at("mine")) + "]}")) &&
                   ok(req(276, "{\"ids\":[" + std::to_string(r.w.res.at("usb")) + "]}")) &&
                   !ok(req(276, "{\"ids\":[" + std::to_string(r.w.res.at("lonely")) + "]}"));
        },
        8);
    ASSERT_TRUE(result.ok) << result.error;
    // Both texts must stand in the same record, and that record must name a login that is not
    // empty. The result is captured by reference, so after the later runs the same function
    // searches their records.
    auto has = [&](const std::string& Text, const std::string& Also = "") {
        for (const auto& rec : result.records)
            if (rec.find(Text) != std::string::npos && rec.find(Also) != std::string::npos && rec.find("\"LOGIN\":\"") != std::string::npos &&
                rec.find("\"LOGIN\":\"\"") == std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(has("on the template 'tpl'", "workstation 'ws2'")) << ::testing::PrintToString(result.records);
    EXPECT_TRUE(has("Preparing the resource 'new_a'"));
    // The newline and the quote in the stored name appear as hexadecimal escapes with two
    // backslashes each, so a name cannot end the record's line or close its quoted field.
    EXPECT_TRUE(has("Preparing the resource 'new_b\\\\x0a\\\\x22x'")) << ::testing::PrintToString(result.records);
    // "mine" belongs to a user and not to a workstation, so the record names the workstation that
    // the user u1 sits on.
    EXPECT_TRUE(has("Resource 'mine' with the type", "on the workstation 'ws1'")) << ::testing::PrintToString(result.records);
    EXPECT_TRUE(has("Discard resources id:"));
    EXPECT_TRUE(has("The user(user ", "not found"));

    // User resources, in a run of their own: the capture socket queues only a few records.
    result = qx_test::capture_syslog(
        [&] {
            rig r(sqlite_backend());
            auto ok = [&](const std::string& Request) { return error_code(*r.send(Request)) == -1; };
            return ok(req(273, "{\"ids\":[" + std::to_string(r.w.user.at("u1")) + "],\"templateId\":" +
                                   std::to_string(r.w.tpl.at("tpl")) + "}")) &&
                   ok(req(274, "{\"ids\":[" + std::to_string(r.w.user.at("u2")) + "]}"));
        },
        4);
    ASSERT_TRUE(result.ok) << result.error;
    // One create for one user and one apply for another must give exactly four records, so an
    // extra or a missing one is noticed.
    EXPECT_EQ(result.records.size(), 4u) << ::testing::PrintToString(result.records);
    EXPECT_TRUE(has("on the template 'tpl'", "on the workstation 'ws1' [")) << ::testing::PrintToString(result.records);
    EXPECT_TRUE(has("for the user 'u1'", "with the type '")) << ::testing::PrintToString(result.records);
    EXPECT_TRUE(has("Applied user resources:")) << ::testing::PrintToString(result.records);

    // An apply whose mail could not be stored is not recorded as applied.
    result = qx_test::capture_syslog(
        [&] {
            rig r(sqlite_backend());
            auto ok = [&](const std::string& Request) { return error_code(*r.send(Request)) == -1; };
            r.refuse_mail(true);
            // Both ways of applying are tried, by user and by resource. Each must report failure
            // when the outbox refuses the mail.
            return !ok(req(274, "{\"ids\":[" + std::to_string(r.w.user.at("u2")) + "]}")) &&
                   !ok(req(275, "{\"ids\":[" + std::to_string(r.w.res.at("shared")) + "]}"));
        },
        4);
    ASSERT_TRUE(result.ok) << result.error;
    // The message is printed with the failing record. An entry here would claim that users
    // received resources when no message was stored for them.
    for (const auto& rec : result.records) EXPECT_EQ(rec.find("Applied user resources"), std::string::npos) << rec;
}

}  // namespace
