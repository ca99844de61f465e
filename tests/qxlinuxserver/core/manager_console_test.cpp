// The manager console over real stores (SQLite files and the tests' PostgreSQL server) and the
// real plug-in: the dispatch's error table, the session-key source, mail to agents, and commands
// end to end over the console port on 127.0.0.1.
#include <glib.h>
#include <gtest/gtest.h>

#include <future>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/core/message_factory.h"
#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/ext/socket_security.h"
#include "libcommon/os/qxlssyslog.h"
#include "qxlinuxserver/core/manager_console.h"
#include "qxlinuxserver/core/agent_dispatcher.h"
#include "qxlinuxserver/core/tool_modes.h"
#include "qxlinuxserver/queues/storage.h"
#include "tests/client/admin_file.h"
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
using namespace std::chrono_literals;

// The password under which the consoles here are run and session keys are sealed. It is the one
// qx_channel has for its server, and the end-to-end test gives its clients the kparam of
// qx_channel's server container, so the two belong together.
constexpr const char* console_pass = qx_channel::server_pass;

// One parameter of the suites: the connector name passed to the stores and the directory of its
// schema files, relative to the source root.
struct backend {
    std::string name;
    std::string connector;
    std::string ddl;
};

backend sqlite_backend() { return {"sqlite", "sqlite", "data/ddl/sqlite"}; }
backend pq_backend() { return {"postgresql", "postgresql", "data/ddl/postgresql"}; }
std::string backend_name(const ::testing::TestParamInfo<backend>& Info) { return Info.param.name; }

// The stores of one test: entities and messages, each from the shipped schema.
struct stores {
    // Members are destroyed in reverse order, so this object's hold on the two stores is released
    // before the PostgreSQL databases and the directory with the SQLite files go. Keep dir and pg
    // ahead of the stores.
    qx::test::temp_dir dir;
    std::vector<std::unique_ptr<qx::test::pg_database>> pg;
    qx::entities_db_ptr entities;
    std::shared_ptr<qx::storage_queue_impl> messages;

    explicit stores(const backend& B) {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::string ddl = qx::test::source_dir() + "/" + B.ddl + "/";
        // Gives a file path for SQLite. For PostgreSQL it creates a database, keeps its owner in
        // pg for the life of this object and returns the URI.
        auto connection = [&](const std::string& Db) {
            if (B.connector == "sqlite") return dir.file(Db + ".sqlite");
            // The test name is reduced to a number below 100000, so the name has at most 25
            // characters, for example "qx_console_entities_" plus five digits. That stays well
            // within PostgreSQL's limit for identifiers, however long the test name is.
            std::string name = "qx_console_" + Db + "_" + std::to_string(std::hash<std::string>{}(test) % 100000);
            pg.push_back(std::make_unique<qx::test::pg_database>(name));
            return pg.back()->uri();
        };
        entities = qx::entities_creator::create(B.connector, connection("entities"));
        entities->load_ddl_file(ddl + "entities.sql");
        messages = std::make_shared<qx::storage_queue_impl>(B.connector, connection("messages"));
        messages->load_ddl_file(ddl + "messages.sql");
    }
};

// An administrator's key container as its console holds it.
struct admin_key {
    qx_channel::station station;
    // The container as generated, in the form import_admin stores it. The station beside it holds
    // the key opened from it with the password.
    bytes kkp;
};

// Generates a container and opens it again with the same password to get the station key. Tests
// take the administrator's id from station.key.id, not from the id generated here.
admin_key make_admin(const char* Password) {
    bytes id, kparam, kkp;
    std::tie(id, kparam, kkp) = qx::server_crypto::gen_kkp(Password);
    return {{qx::test_client::make_station_key(kkp, Password), kparam}, kkp};
}

// The console with test handlers in three entries of its map, and its protected parts reachable.
class probe_console : public qx::manager_console {
public:
    // The replaced entries give the dispatch one handler per outcome: action 1 succeeds, 2 returns
    // a null reply, 3 throws a standard exception and 4 throws a qxls_exception. The other entries
    // stay as the base class made them.
    explicit probe_console(qx::console_services S) : manager_console(std::move(S)) {
        actions_[qx::e_action_dic_rec_type] = [this](qx::manager::request_ptr) {
            // Counts real executions. The replay tests rely on it, because an error code alone
            // would not show whether the command had run.
            ++runs;
            auto r = std::make_shared<qx::manager::response>(qx::manager::response().statuscode(0));
            r->data.totalCount = 7LL;
            return r;
        };
        actions_[qx::e_action_dic_fs_type] = [](qx::manager::request_ptr) { return qx::manager::response_ptr(); };
        actions_[qx::e_action_dic_status] = [](qx::manager::request_ptr) -> qx::manager::response_ptr {
            throw std::out_of_range("map::at");
        };
        // The text carries a DETAIL line and the exception a source path on purpose. The dispatch
        // test checks that neither gets into the reply.
        actions_[qx::e_action_dic_resource_type] = [](qx::manager::request_ptr) -> qx::manager::response_ptr {
            throw qx::qxls_exception("Database:The transaction is not committed\nDETAIL: Key (x)=(1)", 13,
                                     std::string(), "qxlinuxserver/core/somewhere.cpp", 10);
        };
    }
    using manager_console::accept_frame;
    using manager_console::authid_data;
    using manager_console::authid_reset;
    using manager_console::send_mail_afs;
    using manager_console::send_mail_aw;
    using manager_console::send_mail_user;
    using manager_console::work_message;
    // Sorted, so the comparison with the expected list does not depend on the map's iteration
    // order.
    std::vector<long> mapped() const {
        std::vector<long> out;
        for (const auto& [action, entry] : actions_) out.push_back(action);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Action 5 returns once Count calls are inside it at the same time (false after 10 s).
    void rendezvous(int Count) {
        // With Count 2 the first caller waits until a second one is inside and both answer status
        // 0. Were commands run one after the other, the first would time out after 10 s and answer
        // 1. inside_ is not lowered again, so one console can hold one such meeting.
        actions_[qx::e_action_dic_alg] = [this, Count](qx::manager::request_ptr) {
            std::unique_lock lock(meet_lock_);
            ++inside_;
            meet_.notify_all();
            // The wait gives up meet_lock_ while it sleeps; that is what lets the other callers in
            // to raise the count.
            const bool met = meet_.wait_for(lock, 10s, [&] { return inside_ >= Count; });
            return std::make_shared<qx::manager::response>(qx::manager::response().statuscode(met ? 0 : 1));
        };
    }
    // Atomic because commands of several connections may run handlers on different threads.
    std::atomic<int> runs{0};

private:
    std::mutex meet_lock_;
    std::condition_variable meet_;
    int inside_ = 0;
};

// The lambdas hold their own shared pointers, so the services keep both stores alive. crypto_pool
// stays unset; the test that opens a port adds it. Mail goes to the message store through the
// agent dispatcher, where tests can pop it again.
qx::console_services services_of(stores& S) {
    auto entities = S.entities;
    auto messages = S.messages;
    qx::console_services out;
    out.entities = [entities] { return entities; };
    out.mail = [messages](const bytes& Station, const bytes& Id, bytes&& Body) {
        qx::agent_dispatcher::store_mail(*messages, Station, Id, std::move(Body));
    };
    return out;
}

bytes text_bytes(const std::string& T) { return bytes(T.begin(), T.end()); }

// One command frame as the console server hands it over, sealed under Key.
qx::manager_context_ptr frame(const bytes& Key, const std::string& Plain) {
    auto c = std::make_shared<qx::manager_context>();
    // A fresh IV makes two frames of the same text different. A replay therefore has to be a copy
    // of a context; calling frame again with the same text gives a new command.
    c->IV = qx::crypto::get_iv();
    const bytes plain = text_bytes(Plain);
    // Hash and size describe the plain text, not the encrypted Data, which may be longer through
    // padding. IdStation is left unset, so the caller fills it in.
    c->DataHash = qx::crypto::get_hash(plain);
    c->DataSize = plain.size();
    c->Key = Key;
    c->Data = qx::crypto::encrypt(Key, console_pass, c->IV, plain);
    c->Address = "127.0.0.1:1";
    return c;
}

// What came back for one frame. completions counts the calls of Complete, so a reply sent twice or
// not at all shows up; text keeps the raw reply for failure messages.
struct answer {
    int completions = 0;
    bool hash_ok = false;
    qx::manager::response_ptr reply;
    std::string text;
};

// Runs one frame through the dispatch and opens the reply with the connection's key.
answer dispatch(probe_console& Console, const qx::manager_context_ptr& Context) {
    answer a;
    // work_message writes the reply into the same context and replaces IV, Data, hash and size.
    // The key is copied first so that opening the reply does not depend on what the dispatch does
    // to the context.
    const bytes key = Context->Key;
    // The callback refers to the local a, so it has to run before this function returns.
    Context->Complete = [&a](const qx::manager_context_ptr&) { ++a.completions; };
    Console.work_message(Context);
    EXPECT_EQ(Context->IV.size(), 16u);
    bytes plain = qx::crypto::decrypt(key, console_pass, Context->IV, Context->Data);
    // The decrypted block may carry padding, so DataSize has to fit into it and the rest is cut
    // off before hashing. A size too large would be filled with zeros by resize and fail the hash
    // check too.
    EXPECT_LE(Context->DataSize, plain.size());
    plain.resize(static_cast<std::size_t>(Context->DataSize));
    a.hash_ok = qx::crypto::compare_hash(plain, Context->DataHash);
    a.text.assign(plain.begin(), plain.end());
    a.reply = qx::message_factory::deserialize<qx::manager::response>(plain);
    return a;
}

// As the reply leaves the error code unset on success, -1 stands for success in the tables and
// checks below.
long error_code(const answer& A) { return A.reply->error.code.get_dirty() ? A.reply->error.code.get() : -1; }

// Has no WHERE clause and changes every administrator in the store, so it suits tests that import
// a single one.
void set_admin(qx::entities_db& Db, const std::string& Set) { Db.execute("UPDATE admins SET " + Set + ";"); }

// An empty result means the row exists and its key was cleared. A missing row gives the one-byte
// value {1} instead, so it cannot pass for a reset.
bytes stored_key(qx::entities_db& Db, const bytes& Id) {
    auto row = Db.select(qx::db_select::auth().kkpid(Id));
    return row ? row->symmkey() : bytes{1};
}

// Each test starts with an active administrator whose session key key_ is already stored and
// cached by console_, on fresh stores of the backend under test.
class console_test : public ::testing::TestWithParam<backend> {
protected:
    static void SetUpTestSuite() { qx::crypto::set_plugin_file(qx_test::plugin_dir() + "/liborvcrypto.so"); }
    void SetUp() override {
        stores_ = std::make_unique<stores>(GetParam());
        admin_ = make_admin("admin password");
        // The administrator has to exist before the key is stored below, because storing a key
        // needs exactly one matching row. The empty configuration given to run keeps the console
        // from opening a port.
        qx::tool_modes::import_admin(stores_->entities, "admin", admin_.kkp, admin_.station.kparam);
        console_ = std::make_unique<probe_console>(services_of(*stores_));
        console_->run(console_pass, {});
        key_ = qx_test::make_session_key(console_pass);
        bytes k = key_;
        // The last argument works in both directions: a filled buffer is stored as the new session
        // key, an empty one receives the stored key. That is why tests pass a copy and not the key
        // itself.
        console_->authid_data(id(), qx::e_symmkey, k);
    }
    const bytes& id() const { return admin_.station.key.id; }

    // A console over an entity store of its own that runs callbacks at chosen points.
    struct hooked_console {
        // Declared first so that it is destroyed last, after the console and the store that use
        // the database.
        std::unique_ptr<qx::test::pg_database> pg;
        // A plain pointer into the database object owned by entities; it is valid as long as that
        // store lives.
        qx::test::hooked_database* hook = nullptr;
        std::shared_ptr<qx::entities_db> entities;
        std::unique_ptr<probe_console> console;
    };
    // Name becomes the PostgreSQL database or the SQLite file, so it must differ between uses
    // within one test. No session key is stored here: the caller does that, on this console and
    // not on the fixture's.
    hooked_console make_hooked_console(const std::string& Name) {
        const backend b = GetParam();
        hooked_console h;
        if (b.connector != "sqlite") h.pg = std::make_unique<qx::test::pg_database>(Name);
        auto owned = std::make_unique<qx::test::hooked_database>(
            qx::test::hooked_database::backend(b.connector, h.pg ? h.pg->uri() : stores_->dir.file(Name + ".sqlite")));
        // Taken before ownership moves into the store, as there is no other way here to reach the
        // hooks later.
        h.hook = owned.get();
        h.entities = std::make_shared<qx::entities_db>(std::move(owned));
        h.entities->open();
        h.entities->load_ddl_file(qx::test::source_dir() + "/" + b.ddl + "/entities.sql");
        qx::tool_modes::import_admin(h.entities, "admin", admin_.kkp, admin_.station.kparam);
        // Mail still goes to the fixture's message store; just the entity store is exchanged for
        // the hooked one.
        qx::console_services s = services_of(*stores_);
        s.entities = [e = h.entities] { return e; };
        h.console = std::make_unique<probe_console>(std::move(s));
        h.console->run(console_pass, {});
        return h;
    }

    std::unique_ptr<stores> stores_;
    admin_key admin_;
    std::unique_ptr<probe_console> console_;
    bytes key_;
};

struct dispatch_case {
    std::string name;
    std::string plain;
    std::function<void(qx::manager_context&, const bytes& Key)> spoil;  // none: the frame as sealed
    long code;          // -1: success
    bool key_kept;      // the stored session key afterwards
    bool echoed;        // "request" present
    // -3 means "do not check": the test acts on -2 and on values from 0 up. It serves the row
    // whose action does not fit an int.
    int action_echo;    // "data"."action": -2 absent
    bool handler_ran;
};

std::vector<dispatch_case> dispatch_cases() {
    // One bit in the middle of the encrypted data is enough to make the decrypted text fail its
    // hash.
    const auto flip = [](qx::manager_context& C, const bytes&) { C.Data[C.Data.size() / 2] ^= 0x01; };
    std::string block16 = R"({"action":1,"actionId":"b16","data":{"offset":12}})";
    // The 50 characters are padded with spaces, which JSON allows after the value, to 64 = 4 * 16.
    // This covers a text that ends exactly on a cipher block, where wrong padding or cutting would
    // show.
    block16.resize(64, ' ');
    // Code 7 comes with and without a reset. A frame under a different key leaves the stored key
    // alone, while a flipped bit, a wrong hash or a size above the payload under the stored key
    // clears it. Action 4294967297 is 2^32 + 1: cut to 32 bits it would become 1 and run the good
    // handler, so 10 is required.
    return {
        {"good request", R"({"action":1,"actionId":"a1","data":{"offset":3}})", nullptr, -1, true, true, 1, true},
        {"plaintext of whole blocks", block16, nullptr, -1, true, true, 1, true},
        {"another session key", R"({"action":1,"actionId":"a1"})",
         [](qx::manager_context& C, const bytes&) { C.Key = qx_test::make_session_key(console_pass); }, 7, true, false, 0,
         false},
        {"key blob the plug-in refuses", R"({"action":1})",
         [](qx::manager_context& C, const bytes&) { C.Key = bytes(C.Key.size(), 0x5a); }, 12, true, false, 0, false},
        {"flipped bit", R"({"action":1,"actionId":"f"})", flip, 7, false, false, 0, false},
        {"hash of another text", R"({"action":1})",
         [](qx::manager_context& C, const bytes&) { C.DataHash = qx::crypto::get_hash(text_bytes("other")); }, 7, false,
         false, 0, false},
        {"DataSize above the payload", R"({"action":1})",
         [](qx::manager_context& C, const bytes&) { C.DataSize = C.Data.size() + 1; }, 7, false, false, 0, false},
        {"DataSize 0", R"({"action":1})", [](qx::manager_context& C, const bytes&) { C.DataSize = 0; }, 5, true, false, 0,
         false},
        {"not JSON", "{action:", nullptr, 1, true, false, 0, false},
        {"unmapped action", R"({"action":9,"actionId":"u"})", nullptr, 10, true, true, 9, false},
        {"action outside 32 bits", R"({"action":4294967297,"actionId":"w"})", nullptr, 10, true, true, -3, false},
        {"no action", R"({"actionId":"n"})", nullptr, 10, true, true, -2, false},
        {"handler returns nothing", R"({"action":2,"actionId":"e"})", nullptr, 1, true, true, 2, false},
        {"handler throws a standard exception", R"({"action":3})", nullptr, 1, true, true, 3, false},
        {"handler's database failure", R"({"action":4})", nullptr, 13, true, true, 4, false},
    };
}

TEST_P(console_test, dispatch_answers_every_row_of_the_error_table) {
    for (const auto& c : dispatch_cases()) {
        SCOPED_TRACE(c.name);
        bytes k = key_;
        // Rows with key_kept false clear the stored key, so without this the rows after them would
        // start from a different state.
        console_->authid_data(id(), qx::e_symmkey, k);  // every case starts with the key stored
        // The counter runs on over all rows, so the difference is compared and not the total.
        const int runs = console_->runs.load();
        auto context = frame(key_, c.plain);
        context->IdStation = id();
        if (c.spoil) c.spoil(*context, key_);
        const bytes reply_key = context->Key;
        if (c.name == "key blob the plug-in refuses") context->Key = reply_key;
        answer a;
        if (c.name == "key blob the plug-in refuses") {
            // The reply cannot be sealed under a key the plug-in refuses: the dispatch raises and the
            // console server drops the connection.
            context->Complete = [&a](const qx::manager_context_ptr&) { ++a.completions; };
            EXPECT_THROW(console_->work_message(context), qx::qxls_exception);
            EXPECT_EQ(a.completions, 0);
            // The exception must leave the stored key as it was, since the frame was not made
            // under that key.
            EXPECT_EQ(stored_key(*stores_->entities, id()), key_);
            continue;
        }
        a = dispatch(*console_, context);
        EXPECT_EQ(a.completions, 1);
        EXPECT_TRUE(a.hash_ok);
        EXPECT_EQ(error_code(a), c.code) << a.text;
        EXPECT_EQ(console_->runs.load() - runs, c.handler_ran ? 1 : 0);
        if (c.code < 0) {
            EXPECT_EQ(a.reply->status.code.get(), 0);
            EXPECT_EQ(a.reply->data.totalCount.get(), 7);
        } else {
            // A reply carries either a status code or an error, so a failed command must leave the
            // status unset.
            EXPECT_FALSE(a.reply->status.code.get_dirty()) << a.text;
            const std::string from = a.reply->error.from.get();
            EXPECT_FALSE(from.empty());
            // The text goes to the console's user. The database failure row throws with a file
            // name and a DETAIL line, and these checks make sure that neither is passed on.
            EXPECT_EQ(from.find('/'), std::string::npos) << from;
            EXPECT_EQ(from.find("somewhere"), std::string::npos) << from;
            EXPECT_EQ(from.find("DETAIL"), std::string::npos) << from;
        }
        // The request is echoed once it could be opened and parsed, even when its action is
        // unmapped or its handler fails. A frame that fails earlier has nothing to echo.
        EXPECT_EQ(a.reply->request != nullptr, c.echoed) << a.text;
        if (c.action_echo == -2) {
            EXPECT_FALSE(a.reply->data.action.get_dirty()) << a.text;
        } else if (c.action_echo >= 0) {
            EXPECT_EQ(a.reply->data.action.get(), c.action_echo) << a.text;
        }
        if (c.echoed && c.plain.find("actionId") != std::string::npos) {
            EXPECT_TRUE(a.reply->data.actionId.get_dirty()) << a.text;
        }
        if (!c.echoed) {
            EXPECT_EQ(a.reply->data.action.get(), 0) << a.text;
        }
        // Comparing two truth values catches both mistakes: a key cleared without need and a key
        // kept after a bad frame.
        EXPECT_EQ(stored_key(*stores_->entities, id()) == key_, c.key_kept);
    }
}

TEST_P(console_test, a_replayed_frame_is_refused_without_resetting_the_key) {
    auto first = frame(key_, R"({"action":1,"actionId":"r"})");
    first->IdStation = id();
    // Copied before the first dispatch, because that call overwrites the context with its reply.
    // The copy has the same IV, hash and data, which is what makes it a replay.
    auto again = std::make_shared<qx::manager_context>(*first);
    EXPECT_EQ(error_code(dispatch(*console_, first)), -1);
    const answer replay = dispatch(*console_, again);
    // A replay gets the same code 7 as a damaged frame. What differs is the effect: the stored key
    // stays, so repeating an old frame does not end the administrator's session.
    EXPECT_EQ(error_code(replay), 7);
    EXPECT_EQ(console_->runs.load(), 1);
    EXPECT_EQ(stored_key(*stores_->entities, id()), key_);
    // A new key forgets the frames of the old one; the same frame under the new key is new.
    const bytes fresh = qx_test::make_session_key(console_pass);
    bytes k = fresh;
    console_->authid_data(id(), qx::e_symmkey, k);
    auto under_new = frame(fresh, R"({"action":1,"actionId":"r"})");
    under_new->IdStation = id();
    auto under_new_again = std::make_shared<qx::manager_context>(*under_new);
    EXPECT_EQ(error_code(dispatch(*console_, under_new)), -1);
    // A connection still open with the old key goes on being served, and its frames do not make
    // the stored key's frames new again.
    auto old_connection = frame(key_, R"({"action":1,"actionId":"o"})");
    old_connection->IdStation = id();
    EXPECT_EQ(error_code(dispatch(*console_, old_connection)), -1);
    EXPECT_EQ(error_code(dispatch(*console_, under_new_again)), 7);
    // Three commands ran: the first frame, its counterpart under the new key and the one from the
    // old connection. Both replays are missing from the count.
    EXPECT_EQ(console_->runs.load(), 3);
    EXPECT_EQ(stored_key(*stores_->entities, id()), fresh);
}

// The reset after a bad frame fails on a real database error: the frame's own code 7 stays the answer.
// A frame that passed its check under the key stored before a new one may be recorded after the
// new key's first frames: the new key's record stays, so its frames are still refused when sent again.
TEST_P(console_test, a_late_frame_of_the_previous_key_keeps_the_new_keys_record) {
    const bytes previous = key_;
    const bytes fresh = qx_test::make_session_key(console_pass);
    bytes k = fresh;
    console_->authid_data(id(), qx::e_symmkey, k);
    // accept_frame is called directly with invented values, so no real frame is needed. It returns
    // true the first time it sees an IV and hash under a key, and false for a repetition.
    const bytes iv(16, 0x11), hash(32, 0x22), late_iv(16, 0x33), late_hash(32, 0x44);
    EXPECT_TRUE(console_->accept_frame(id(), fresh, iv, hash));
    // The late frame of the previous key is accepted between two uses of the fresh key. The next
    // call shows that the fresh key's record survived it, and the one after that the late frame
    // itself was recorded as well.
    EXPECT_TRUE(console_->accept_frame(id(), previous, late_iv, late_hash));
    EXPECT_FALSE(console_->accept_frame(id(), fresh, iv, hash));
    EXPECT_FALSE(console_->accept_frame(id(), previous, late_iv, late_hash));
    EXPECT_EQ(stored_key(*stores_->entities, id()), fresh);
}

// A resumed connection may be a peer replaying recorded frames: it is served only while its key is
// the stored one, so a reset (its own bad frame, say) cannot clear the record that catches them.
// Its first verified frame is reported; a connection that made its own exchange goes on as before.
TEST_P(console_test, a_resumed_connection_is_served_only_while_its_key_is_stored) {
    int verified = 0;
    // Each call makes a new frame marked as coming from a resumed connection. Verified counts how
    // often such a connection is reported as proven.
    auto resumed = [&](const std::string& Plain) {
        auto c = frame(key_, Plain);
        c->IdStation = id();
        c->Resumed = true;
        c->Verified = [&verified] { ++verified; };
        return c;
    };
    auto recorded = resumed(R"({"action":1,"actionId":"r1"})");
    // Hands out copies, so the recorded frame itself is not overwritten by a reply and can be sent
    // again unchanged.
    const auto again = [&recorded] {
        auto c = std::make_shared<qx::manager_context>(*recorded);
        return c;
    };
    auto first = again();
    EXPECT_EQ(error_code(dispatch(*console_, first)), -1);
    EXPECT_EQ(verified, 1);
    auto bad = again();
    // Spoils the hash of an otherwise good frame, which makes the dispatch clear the stored key.
    bad->DataHash[3] ^= 0x40;
    EXPECT_EQ(error_code(dispatch(*console_, bad)), 7);
    EXPECT_TRUE(stored_key(*stores_->entities, id()).empty());
    // After the reset neither the recorded frame nor a new one under the same key is served: the
    // refusal now comes from the key no longer being stored and does not need the frame record.
    EXPECT_EQ(error_code(dispatch(*console_, again())), 7);
    EXPECT_EQ(error_code(dispatch(*console_, resumed(R"({"action":1,"actionId":"r2"})"))), 7);
    EXPECT_EQ(console_->runs.load(), 1);
    // Still 1: the refused frames did not report the connection as verified.
    EXPECT_EQ(verified, 1);
    // A connection of its own exchange keeps its key after the reset.
    auto own = frame(key_, R"({"action":1,"actionId":"o1"})");
    own->IdStation = id();
    EXPECT_EQ(error_code(dispatch(*console_, own)), -1);
    // The two runs are "r1" and "o1". The last frame uses the same cleared key, but its connection
    // is not marked as resumed.
    EXPECT_EQ(console_->runs.load(), 2);
}

// A resumed connection pipelines a recorded frame and a spoilt one: the spoilt one's reset lands
// after the recorded one read the stored key and before it was recorded. The replay is refused.
TEST_P(console_test, a_reset_while_a_resumed_frame_is_checked_lets_no_replay_through) {
    hooked_console h = make_hooked_console("qx_console_hooked");
    qx::test::hooked_database* hook = h.hook;
    probe_console& c = *h.console;
    // The hooked console has its own entity store, so the session key stored by the fixture is not
    // known there.
    bytes k = key_;
    c.authid_data(id(), qx::e_symmkey, k);

    auto recorded = frame(key_, R"({"action":1,"actionId":"r"})");
    recorded->IdStation = id();
    recorded->Resumed = true;
    EXPECT_EQ(error_code(dispatch(c, std::make_shared<qx::manager_context>(*recorded))), -1);
    // Set after the first frame was accepted, so the callback meets the replay. It clears the key
    // just after the replay's check has read it, so that check still sees a valid key while the
    // record is being dropped.
    hook->select_of = qx::sql_index::select_auth_kkpid_admin;
    hook->after_select = [&] { c.authid_reset(id(), key_); };
    EXPECT_EQ(error_code(dispatch(c, std::make_shared<qx::manager_context>(*recorded))), 7);
    // Confirms that the callback ran and was used up. Without it the test could pass with no reset
    // having happened in between.
    EXPECT_FALSE(hook->after_select);
    EXPECT_EQ(c.runs.load(), 1);
}

// Two handshakes of one administrator store their keys at once. The second commits its key and
// a command runs under it while the first is between its commit and its cache steps: the first's
// late steps must not forget the record of that command, or its replay would run again.
TEST_P(console_test, a_key_store_finishing_late_keeps_the_newer_keys_records) {
    hooked_console h = make_hooked_console("qx_console_stores");
    qx::test::hooked_database* hook = h.hook;
    probe_console& c = *h.console;

    // The older key is stored by the main thread and the newer one by a second thread started in
    // the middle of that call. The command is sealed under the newer key before either store
    // begins.
    const bytes older = qx_test::make_session_key(console_pass);
    const bytes newer = qx_test::make_session_key(console_pass);
    auto command = frame(newer, R"({"action":1,"actionId":"n"})");
    command->IdStation = id();
    std::promise<long> first_run;
    std::thread second;
    // Runs inside the first authid_data, after its commit. The second thread stores the newer key
    // and dispatches the command while the first call is held here, before its cache steps.
    hook->after_commit = [&] {
        second = std::thread([&] {
            bytes k = newer;
            c.authid_data(id(), qx::e_symmkey, k);
            first_run.set_value(error_code(dispatch(c, std::make_shared<qx::manager_context>(*command))));
        });
        // Where stores are ordered the second waits for this one to finish: a bound, not a race.
        first_run.get_future().wait_for(std::chrono::seconds(2));
    };
    bytes k = older;
    c.authid_data(id(), qx::e_symmkey, k);
    // The thread uses locals of this test and may still be running if the wait above gave up, so
    // it has to end before anything is checked.
    second.join();
    EXPECT_EQ(stored_key(*h.entities, id()), newer);
    EXPECT_EQ(c.runs.load(), 1);
    auto replay = std::make_shared<qx::manager_context>(*command);
    // The newer key is the stored one, so being resumed is no reason for refusal here. Code 7 can
    // then come just from the record of the first run, which is the thing under test.
    replay->Resumed = true;
    EXPECT_EQ(error_code(dispatch(c, replay)), 7);
    EXPECT_EQ(c.runs.load(), 1);
}

// Two handshakes storing their keys at once can leave the older key cached while the database
// holds the newer: a resumed frame under the cached key is refused, and the cache forgets it, so
// the next handshake is offered the stored key instead of the dead one again.
TEST_P(console_test, a_cached_key_the_database_no_longer_holds_is_dropped) {
    const bytes newer = qx_test::make_session_key(console_pass);
    // Written directly to the database, past the console, whose cache therefore still holds key_.
    // This reproduces the end state without needing two threads.
    stores_->entities->update(
        qx::db_update::auth().symmkey(qx::storage_row::auth().symmkey(newer).kkpid(id())));
    bytes offered;
    console_->authid_data(id(), qx::e_symmkey, offered);
    // Makes sure the outdated key really is cached; otherwise the refusal below would prove
    // nothing about dropping it.
    ASSERT_EQ(offered, key_);
    auto c = frame(key_, R"({"action":1,"actionId":"c"})");
    c->IdStation = id();
    c->Resumed = true;
    EXPECT_EQ(error_code(dispatch(*console_, c)), 7);
    bytes next;
    console_->authid_data(id(), qx::e_symmkey, next);
    EXPECT_EQ(next, newer);
    // Dropping the cached key must not touch the database, which already holds the newer one.
    EXPECT_EQ(stored_key(*stores_->entities, id()), newer);
    EXPECT_EQ(console_->runs.load(), 0);
}

TEST_P(console_test, a_failing_key_reset_leaves_the_hash_mismatch_answer) {
    // With the table renamed, the statement that clears the key fails in the database itself.
    stores_->entities->execute("ALTER TABLE auth RENAME TO auth_gone;");
    auto bad = frame(key_, R"({"action":1,"actionId":"b"})");
    bad->IdStation = id();
    bad->DataHash[3] ^= 0x40;
    const answer a = dispatch(*console_, bad);
    EXPECT_EQ(error_code(a), 7) << a.text;
    EXPECT_TRUE(a.hash_ok);
    stores_->entities->execute("ALTER TABLE auth_gone RENAME TO auth;");
    // The key is still there, which confirms that the reset did fail and that code 7 was not the
    // answer of a normal reset.
    EXPECT_EQ(stored_key(*stores_->entities, id()), key_);
}

// The text log's size lines carry the whole 64-bit DataSize a frame claims.
TEST_P(console_test, the_text_log_carries_a_frames_whole_data_size) {
    const std::string log = stores_->dir.file("server.log");
    qx::log_server::open(log);
    auto c = frame(key_, R"({"action":1})");
    c->IdStation = id();
    // 2^32 + 1 cut to 32 bits would be logged as 1. The size is also above the payload, so the
    // frame is refused with 7 after the size line was written.
    c->DataSize = (1ULL << 32) + 1;
    const answer a = dispatch(*console_, c);
    qx::log_server::flush();
    // Closed before the file is read, so the text is complete and later tests do not write into
    // it.
    qx::log_server::close();
    EXPECT_EQ(error_code(a), 7) << a.text;
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("admin_in:Size 4294967297"), std::string::npos) << text;
}

TEST_P(console_test, a_deactivated_administrator_is_no_longer_served) {
    auto before = frame(key_, R"({"action":1})");
    before->IdStation = id();
    EXPECT_EQ(error_code(dispatch(*console_, before)), -1);
    // Each pass breaks one condition and leaves the other in order: not active, then blocked.
    // Either alone must stop both the commands and the handing out of keys, although key_ is still
    // stored.
    for (const std::string set : {"AdminLiveStatus = 1", "AdminBlocked = TRUE"}) {
        SCOPED_TRACE(set);
        set_admin(*stores_->entities, set);
        auto after = frame(key_, R"({"action":1})");
        after->IdStation = id();
        EXPECT_EQ(error_code(dispatch(*console_, after)), 4);
        bytes k;
        EXPECT_THROW(console_->authid_data(id(), qx::e_kparam, k), qx::qxls_exception);
        EXPECT_THROW(console_->authid_data(id(), qx::e_symmkey, k), qx::qxls_exception);
        // Restores both columns, since the next pass must start from an active, unblocked
        // administrator.
        set_admin(*stores_->entities, "AdminLiveStatus = 3, AdminBlocked = FALSE");
    }
    // Just the command sent before the changes ran.
    EXPECT_EQ(console_->runs.load(), 1);
}

TEST_P(console_test, key_source_serves_only_active_administrators) {
    qx::entities_db& db = *stores_->entities;
    // Key parameter and the stored session key of the active administrator.
    bytes kparam;
    console_->authid_data(id(), qx::e_kparam, kparam);
    EXPECT_EQ(kparam, admin_.station.kparam);
    bytes stored;
    console_->authid_data(id(), qx::e_symmkey, stored);
    EXPECT_EQ(stored, key_);

    // A fresh console (a restart) reads the stored key from the database.
    probe_console restarted(services_of(*stores_));
    bytes read;
    restarted.authid_data(id(), qx::e_symmkey, read);
    EXPECT_EQ(read, key_);

    // Reset by a frame of another key leaves the stored one; a reset of this key clears it.
    console_->authid_reset(id(), qx_test::make_session_key(console_pass));
    EXPECT_EQ(stored_key(db, id()), key_);
    console_->authid_reset(id(), key_);
    EXPECT_TRUE(stored_key(db, id()).empty());
    bytes none;
    console_->authid_data(id(), qx::e_symmkey, none);
    // A cleared key is not an error for an active administrator: the call returns with the buffer
    // empty, which leaves the caller without a stored key.
    EXPECT_TRUE(none.empty());

    // Refused: an unknown id, a workstation's container, an administrator not active or blocked.
    const admin_key ws = make_admin("workstation");
    const auto auth_id =
        db.insert(qx::db_insert::auth().create(qx::storage_row::auth().kkpid(ws.station.key.id).kparam(ws.station.kparam).kkp(ws.kkp).publickey(bytes())));
    // The workstation has live status 3, so it is refused for not being an administrator and not
    // for being inactive.
    db.insert(qx::db_insert::aw().create(qx::storage_row::aw().hostname("ws").ip("10.0.0.1").livestatus(3).rectype(1).authid(auth_id)));
    const admin_key second = make_admin("second admin");
    qx::tool_modes::import_admin(stores_->entities, "second", second.kkp, second.station.kparam);  // live status 1
    for (const bytes& refused : {bytes(64, 0x11), ws.station.key.id, second.station.key.id}) {
        for (qx::authid_type type : {qx::e_kparam, qx::e_symmkey}) {
            bytes k;
            try {
                console_->authid_data(refused, type, k);
                ADD_FAILURE() << "not refused";
            } catch (const qx::qxls_exception& e) {
                EXPECT_EQ(e.code(), qx::exception_codes::station_id);
            }
            // A refused call must not leave a part of any key in the caller's buffer.
            EXPECT_TRUE(k.empty());
        }
    }
    // Storing a key needs exactly one row: none for an unknown id, and nothing is cached.
    bytes orphan = qx_test::make_session_key(console_pass);
    EXPECT_THROW(console_->authid_data(bytes(64, 0x22), qx::e_symmkey, orphan), qx::qxls_exception);
}

// A frame of an old key that fails its check while another connection of the same console stores
// a new key: only the old key may be forgotten, never the one stored in between.
TEST_P(console_test, a_reset_for_an_old_key_keeps_a_key_stored_meanwhile) {
    auto entities = stores_->entities;
    // The services are built before the console that uses them, so the callback reaches the
    // console through this pointer, which is set right after construction.
    probe_console* self = nullptr;
    int calls = 0;
    bool armed = false;
    const bytes fresh = qx_test::make_session_key(console_pass);
    qx::console_services s = services_of(*stores_);
    // The console asks for the store through this callback, which makes the number of store
    // accesses visible. Accesses are counted while armed is set, so the setup before the reset
    // does not count.
    s.entities = [&]() -> qx::entities_db_ptr {
        // A reset that checked and cleared in two store accesses would meet the other
        // connection's handshake storing its new key between them.
        if (armed && ++calls == 2) {
            // Cleared first because authid_data asks for the store too and would otherwise enter
            // this branch again.
            armed = false;
            bytes k = fresh;
            self->authid_data(id(), qx::e_symmkey, k);
        }
        return entities;
    };
    probe_console c(std::move(s));
    self = &c;
    c.run(console_pass, {});
    bytes old = key_;
    c.authid_data(id(), qx::e_symmkey, old);
    ASSERT_EQ(stored_key(*entities, id()), key_);

    armed = true;
    c.authid_reset(id(), key_);
    // A reset with no store access after its check: the other store simply comes after it.
    if (armed) {
        armed = false;
        bytes k = fresh;
        c.authid_data(id(), qx::e_symmkey, k);
    }
    // Whichever way the reset works, the fresh key has been stored by now: between two store
    // accesses or after the reset. It must be both in the database and, as checked next, in what
    // the console serves.
    EXPECT_EQ(stored_key(*entities, id()), fresh);
    bytes served;
    c.authid_data(id(), qx::e_symmkey, served);
    EXPECT_EQ(served, fresh);
}

TEST_P(console_test, mail_reaches_the_outbox_of_the_resolved_station) {
    qx::entities_db& db = *stores_->entities;
    // Creates a key container, a workstation and a user on it, and returns the container id and
    // both row ids. Afs marks the station as a file-system agent; WithId false stores an empty
    // container id.
    auto station = [&](const char* Name, long RecType, bool Afs, bool WithId) {
        const admin_key k = make_admin(Name);
        qx::storage_row::auth a;
        a.kkp(k.kkp).kparam(k.station.kparam).publickey(bytes()).kkpid(WithId ? k.station.key.id : bytes());
        const auto auth_id = db.insert(qx::db_insert::auth().create(a));
        const auto aw_id = db.insert(
            qx::db_insert::aw().create(qx::storage_row::aw().hostname(Name).ip("10.0.0.2").livestatus(3).rectype(RecType).authid(auth_id)));
        if (Afs) db.execute("UPDATE aws SET AwAfs = TRUE WHERE AwID = " + std::to_string(aw_id) + ";");
        const auto user_id = db.insert(qx::db_insert::user().create(
            qx::storage_row::user().username(std::string(Name) + "-user").livestatus(3).rectype(RecType).awid(aw_id).authid(auth_id)));
        return std::make_tuple(k.station.key.id, aw_id, user_id);
    };
    // One station per kind the address lookup must tell apart: a plain workstation, a file-system
    // agent, the shared outbox with record type 3, and one without a container id.
    const auto [ws_id, ws_aw, ws_user] = station("ws", 1, false, true);
    const auto [fs_id, fs_aw, fs_user] = station("fs", 1, true, true);
    const auto [sys_id, sys_aw, sys_user] = station("!Agents", 3, false, true);
    const auto [bare_id, bare_aw, bare_user] = station("bare", 1, false, false);

    auto message = std::make_shared<qx::agent::message>();
    message->action = 1283L;
    message->data.offset = 5LL;
    // Empties a station's outbox. A popped message is erased by its id before the next pop, so
    // repeated calls see just new mail.
    auto taken = [&](const bytes& Station) {
        std::vector<qx::message_storage_ptr> out;
        while (auto m = stores_->messages->pop_mail(Station)) {
            out.push_back(m);
            stores_->messages->erase_mail(Station, m->message_id.get());
        }
        return out;
    };

    console_->send_mail_user(ws_user, message);
    console_->send_mail_aw(ws_aw, message);
    console_->send_mail_afs(fs_aw, message);
    const auto ws_mail = taken(ws_id);
    // Mail to the user and mail to the workstation end in the same outbox, because the user is
    // resolved to the station it belongs to.
    ASSERT_EQ(ws_mail.size(), 2u);
    // One message object was sent twice, so the 16-byte ids must be made per mail; equal ids would
    // let erasing one mail hit the other.
    EXPECT_NE(ws_mail[0]->message_id.get(), ws_mail[1]->message_id.get());
    EXPECT_EQ(ws_mail[0]->message_id.get().size(), 16u);
    const std::string body(ws_mail[0]->message.get().begin(), ws_mail[0]->message.get().end());
    // The stored body must be the serialized message byte for byte, without any further wrapping.
    EXPECT_EQ(body, std::string(reinterpret_cast<const char*>(qx::message_factory::serialize<qx::agent::message>(message).data()),
                                qx::message_factory::serialize<qx::agent::message>(message).size()));
    EXPECT_EQ(taken(fs_id).size(), 1u);

    struct refusal {
        std::string name;
        std::function<void()> send;
        int code;
        std::string text;
    };
    // An empty text means that just the code is checked. Most refusals answer 8; mail to a
    // file-system agent that is none answers 28.
    const std::vector<refusal> refusals = {
        {"unknown user", [&] { console_->send_mail_user(999, message); }, 8, "The user(999) not found"},
        {"unknown workstation", [&] { console_->send_mail_aw(999LL, message); }, 8, "The user(999) not found"},
        {"workstation mail to a file-system agent", [&] { console_->send_mail_aw(fs_aw, message); }, 8, ""},
        {"user of a file-system agent station", [&] { console_->send_mail_user(fs_user, message); }, 8, ""},
        {"file-system mail to a workstation", [&] { console_->send_mail_afs(ws_aw, message); }, 28, "Agent not found"},
        {"shared outbox user", [&] { console_->send_mail_user(sys_user, message); }, 8, ""},
        {"shared outbox workstation", [&] { console_->send_mail_aw(sys_aw, message); }, 8, ""},
        {"no key-container id", [&] { console_->send_mail_aw(bare_aw, message); }, 8, ""},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        try {
            r.send();
            ADD_FAILURE() << "sent";
        } catch (const qx::qxls_exception& e) {
            EXPECT_EQ(e.code(), r.code);
            if (!r.text.empty()) {
                EXPECT_NE(std::string(e.what()).find(r.text), std::string::npos) << e.what();
            }
        }
    }
    for (const bytes& s : {ws_id, fs_id, sys_id, bare_id}) EXPECT_TRUE(taken(s).empty());
    // The station without a container id would resolve to the empty address, so that outbox is
    // checked too: nothing may be filed under it.
    EXPECT_TRUE(taken(bytes()).empty());
}

TEST(console_paging, values_are_clamped) {
    qx::field_data d;
    EXPECT_EQ(qx::manager_console::paging_offset(d), 0);
    EXPECT_EQ(qx::manager_console::paging_limit(d), qx::manager_console::default_limit);
    d.limit = -5LL;
    d.offset = -1LL;
    EXPECT_EQ(qx::manager_console::paging_limit(d), qx::manager_console::default_limit);
    EXPECT_EQ(qx::manager_console::paging_offset(d), 0);
    // 2^40 has 32 zero low bits, so a limit cut to 32 bits would become 0. It has to be brought
    // down to max_limit instead.
    d.limit = 1LL << 40;
    EXPECT_EQ(qx::manager_console::paging_limit(d), qx::manager_console::max_limit);
}

INSTANTIATE_TEST_SUITE_P(backends, console_test, ::testing::Values(sqlite_backend(), pq_backend()), backend_name);

// A command the parser refuses: the reply quotes the console's own text back, the audit record
// and the text log keep none of it (it may be key material).
TEST(console_audit, a_command_that_does_not_parse_leaves_none_of_it_in_the_logs) {
    qx::crypto::set_plugin_file(qx_test::plugin_dir() + "/liborvcrypto.so");
    const admin_key admin = make_admin("parse admin");
    const std::string secret = "U0VDUkVUS0VZU0VDUkVU";
    qx::test::temp_dir dir("qxconsole-parse-");
    auto result = qx_test::capture_syslog(
        [&] {
            // The text log is opened and closed inside the child process, so its content is on
            // disk when the parent searches it afterwards.
            qx::log_server::open(dir.file("server.log"));
            stores s(sqlite_backend());
            qx::tool_modes::import_admin(s.entities, "admin", admin.kkp, admin.station.kparam);
            probe_console console(services_of(s));
            console.run(console_pass, {});
            const bytes key = qx_test::make_session_key(console_pass);
            bytes stored = key;
            console.authid_data(admin.station.key.id, qx::e_symmkey, stored);
            // The comma before "x" is left out, so parsing stops right behind the secret. That is
            // where an error text quoting its surroundings would contain it.
            auto c = frame(key, R"({"action":259,"data":{"mainSecret":")" + secret + R"(" "x":1}})");
            c->IdStation = admin.station.key.id;
            const answer a = dispatch(console, c);
            qx::log_server::flush();
            qx::log_server::close();
            EXPECT_EQ(error_code(a), 1) << a.text;
            // The first 8 characters are searched for, because the quoted part may be cut. The
            // same piece must then be absent from both logs.
            EXPECT_NE(a.text.find(secret.substr(0, 8)), std::string::npos) << a.text;
            return true;
        },
        1);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(result.records.size(), 1u);
    // Looks for "Parse error" as well, so logs that recorded nothing at all would not pass.
    qx_test::expect_logs_show_without(result, dir.file("server.log"), "Parse error", secret.substr(0, 8));
}

// The refusal's audit record and the error record of a failed command, both read on /dev/log.
TEST(console_audit, refusals_and_failed_commands_are_recorded) {
    qx::crypto::set_plugin_file(qx_test::plugin_dir() + "/liborvcrypto.so");
    const admin_key admin = make_admin("audit admin");
    // Refused: an unknown id, a workstation's key container, an administrator not yet active.
    const bytes stranger(64, 0x33);
    const admin_key ws = make_admin("audit workstation");
    const admin_key inactive = make_admin("audit second admin");
    const std::vector<bytes> refused = {stranger, ws.station.key.id, inactive.station.key.id};
    auto result = qx_test::capture_syslog(
        [&] {
            // The stores and the console live in the child process, while the containers were made
            // outside, because the parent needs their ids to recognise the records.
            stores s(sqlite_backend());
            qx::tool_modes::import_admin(s.entities, "admin", admin.kkp, admin.station.kparam);
            qx::tool_modes::import_admin(s.entities, "second", inactive.kkp, inactive.station.kparam);
            const auto auth_id = s.entities->insert(qx::db_insert::auth().create(
                qx::storage_row::auth().kkpid(ws.station.key.id).kparam(ws.station.kparam).kkp(ws.kkp).publickey(bytes())));
            s.entities->insert(qx::db_insert::aw().create(
                qx::storage_row::aw().hostname("ws").ip("10.0.0.1").livestatus(3).rectype(1).authid(auth_id)));
            probe_console console(services_of(s));
            console.run(console_pass, {});
            for (const bytes& id : refused) {
                bytes k;
                try {
                    console.authid_data(id, qx::e_kparam, k);
                    // A refused id that is served, or refused with another code, ends the body as
                    // failed.
                    return false;
                } catch (const qx::qxls_exception& e) {
                    if (e.code() != qx::exception_codes::station_id) return false;
                }
            }
            const bytes key = qx_test::make_session_key(console_pass);
            bytes stored = key;
            console.authid_data(admin.station.key.id, qx::e_symmkey, stored);
            auto c = frame(key, R"({"action":9})");
            c->IdStation = admin.station.key.id;
            c->Address = "127.0.0.1:4242";
            c->Complete = [](const qx::manager_context_ptr&) {};
            console.work_message(c);
            // A burst of bad frames leaves one record, not one per frame.
            for (int i = 0; i < 20; ++i) {
                auto bad = frame(key, R"({"action":1})");
                bad->IdStation = admin.station.key.id;
                // A changed hash makes all 20 frames fail their check with the same login and
                // address, the kind of repetition that is to be recorded in short form.
                bad->DataHash[0] ^= 1;
                bad->Complete = [](const qx::manager_context_ptr&) {};
                console.work_message(bad);
            }
            std::this_thread::sleep_for(300ms);
            return true;
        },
        6);
    ASSERT_TRUE(result.ok) << result.error;
    const std::string login = "\"LOGIN\":\"" + qx::hex_station(admin.station.key.id) + "\"";
    int failures = 0, mismatches = 0;
    // One flag per refused id, set when a failure record names it. This checks that all three are
    // recorded and does not depend on their order.
    std::vector<bool> refusals(refused.size(), false);
    for (const std::string& r : result.records) {
        if (r.find("Administrator authentication completed") != std::string::npos) {
            EXPECT_NE(r.find("\"RESULT\":\"failure\""), std::string::npos) << r;
            for (std::size_t i = 0; i < refused.size(); ++i)
                if (r.find("\"LOGIN\":\"" + qx::hex_station(refused[i]) + "\"") != std::string::npos) refusals[i] = true;
        } else if (r.find(login) != std::string::npos && r.find("\"SHOST\":\"127.0.0.1:4242\"") != std::string::npos) {
            ++failures;
        } else if (r.find(login) != std::string::npos && r.find("\"SHOST\":\"127.0.0.1:1\"") != std::string::npos) {
            ++mismatches;
        }
    }
    EXPECT_EQ(refusals, std::vector<bool>(refused.size(), true));
    EXPECT_EQ(failures, 1);
    // The 20 bad frames may leave one or two records. With 3 refusals and 1 failed command that
    // gives at most 3 + 1 + 2 = 6, the limit checked below.
    EXPECT_GE(mismatches, 1);
    EXPECT_LE(mismatches, 2);
    EXPECT_LE(result.records.size(), 6u);
}

// End to end: the console server on 127.0.0.1 with the console behind it; an administrator's
// console connects, sends commands and reads the replies; a deactivated one stops being served.
TEST(manager_console_concurrency, commands_over_the_console_port) {
    qx::crypto::set_plugin_file(qx_test::plugin_dir() + "/liborvcrypto.so");
    stores s(sqlite_backend());
    // The administrator comes in as the tool mode imports it: from its console file.
    const admin_key admin = make_admin("e2e admin");
    const std::string file = s.dir.file("admin.kkp");
    {
        const bytes packed = qx::test_client::pack_console_file("root", admin.station.kparam, admin.kkp, "e2e admin");
        // The stream is a temporary and is closed at the end of this statement, so the file is
        // complete when it is imported.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(packed.data()), static_cast<long>(packed.size()));
    }
    qx::tool_modes::import_kkp_admin(s.entities, "e2e admin", file);
    // Declared before the console, so it outlives it; the services refer to it for as long as the
    // port is open.
    qx_channel::dh_pool dh;
    auto services = services_of(s);
    services.crypto_pool = [&dh] { return dh.pool; };
    probe_console console(services);
    auto unit = qx_channel::socket_unit();
    unit["active"] = true;
    console.run(console_pass, unit);
    // The port is asked from the running console and not fixed, and 0 would mean that none was
    // opened.
    const auto port = static_cast<std::uint16_t>(console.local_port());
    ASSERT_NE(port, 0);

    std::vector<std::thread> consoles;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
        consoles.emplace_back([&, t] {
            // Every thread has its own connection, all under the same administrator, so the
            // console has to keep several sessions of one key container apart.
            qx::test_client::session c;
            c.connect("127.0.0.1", port, admin.station.key, qx_channel::server_container().kparam);
            for (int i = 0; i < 5; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                const std::string text = c.command(R"({"action":1,"actionId":")" + id + R"("})");
                auto reply = qx::message_factory::deserialize<qx::manager::response>(text_bytes(text));
                // The id, such as "2-4" for thread 2 and round 4, must come back unchanged. A
                // reply delivered to another connection would carry a different id and not be
                // counted.
                if (reply->status.code.get_dirty() && reply->status.code.get() == 0 && reply->data.actionId.get() == id) ++good;
                // An unmapped action in between shows that a refused command does not end the
                // connection: the next round uses the same session.
                const std::string missing = c.command(R"({"action":9,"actionId":"m"})");
                auto refused = qx::message_factory::deserialize<qx::manager::response>(text_bytes(missing));
                EXPECT_EQ(refused->error.code.get(), 10) << missing;
            }
        });
    for (auto& t : consoles) t.join();
    EXPECT_EQ(good.load(), 20);

    // Two commands of two consoles are inside handlers at the same time.
    console.rendezvous(2);
    std::atomic<int> met{0};
    std::vector<std::thread> pair;
    for (int t = 0; t < 2; ++t)
        pair.emplace_back([&] {
            qx::test_client::session c;
            c.connect("127.0.0.1", port, admin.station.key, qx_channel::server_container().kparam);
            const std::string text = c.command(R"({"action":5})");
            if (qx::message_factory::deserialize<qx::manager::response>(text_bytes(text))->status.code.get() == 0) ++met;
        });
    for (auto& t : pair) t.join();
    // Served one after the other, the first command would time out with status 1 and the second
    // would then find the count reached, leaving 1 here instead of 2.
    EXPECT_EQ(met.load(), 2);

    qx::test_client::session open;
    // Connected while the administrator is still active. After the change this open session gets
    // code 4 for its command, and a new connection already fails while being set up.
    open.connect("127.0.0.1", port, admin.station.key, qx_channel::server_container().kparam);
    set_admin(*s.entities, "AdminLiveStatus = 1");
    const std::string after = open.command(R"({"action":1})");
    EXPECT_EQ(qx::message_factory::deserialize<qx::manager::response>(text_bytes(after))->error.code.get(), 4) << after;
    qx::test_client::session refused;
    EXPECT_ANY_THROW(refused.connect("127.0.0.1", port, admin.station.key, qx_channel::server_container().kparam));
    // Closed twice on purpose: a second close of a stopped console has to do nothing.
    console.close();
    console.close();
}

TEST(console_audit_value, escapes_and_cuts_request_values) {
    const std::size_t max = qx::manager_console::max_audit_value;
    struct value_case {
        std::string in;
        std::string out;  // empty: only the checks below
    };
    // 300 two-byte characters, 600 bytes. Where the cut falls depends on max, so no exact text is
    // given, just the checks that the length is kept and no character is split.
    std::string cyrillic;
    for (int i = 0; i < 300; ++i) cyrillic += "\xd0\x96";
    // An escaped byte takes four characters, so a quote becomes \x22. In the last row the text
    // fills max - 2 characters and the first escape does not fit into the two left: it is dropped
    // whole and "..." follows, so no half escape appears.
    const std::vector<value_case> cases = {
        {"tpl-1", "tpl-1"},
        {"a\"b\\c\nd\x7f", "a\\x22b\\x5cc\\x0ad\\x7f"},
        {std::string(max, 'x'), std::string(max, 'x')},
        {std::string(max + 1, 'x'), std::string(max, 'x') + "..."},
        {cyrillic, ""},
        {std::string(max - 2, 'x') + "\"\"", std::string(max - 2, 'x') + "..."},
    };
    for (const auto& c : cases) {
        const std::string out = qx::manager_console::audit_value(c.in);
        if (!c.out.empty()) {
            EXPECT_EQ(out, c.out);
        }
        // The three extra characters are the "..." that marks a cut value.
        EXPECT_LE(out.size(), max + 3);
        EXPECT_TRUE(g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) << out;
        // The audit record puts values between quotes, so a raw quote or control character could
        // end the value early or break the record.
        for (char ch : out) EXPECT_FALSE(ch == '"' || static_cast<unsigned char>(ch) < 0x20);
    }
}

TEST(console_map, holds_exactly_the_console_actions) {
    // Empty services are enough, since the map is filled on construction and no handler is called.
    probe_console console(qx::console_services{});
    // An action added to or removed from the console has to be entered here too. 9 and 292 must
    // stay out, because other tests use them as unmapped actions that are answered with 10.
    const std::vector<long> expected = {1,   2,   3,   4,   5,   6,   7,   8,   10,  16,  17,  18,  20,  32,
                                        33,  34,  124, 256, 257, 258, 259, 260, 272, 273, 274, 275, 276, 277,
                                        278, 279, 280, 281, 282, 283, 284, 285, 286, 287, 288, 289, 290, 291,
                                        293, 294, 295, 304, 305, 306, 307, 350, 351, 352, 353};
    EXPECT_EQ(console.mapped(), expected);
}

TEST(console_run, an_inactive_section_opens_no_port) {
    probe_console console(qx::console_services{});
    // A section without "active" counts as inactive, the same as one that says false. Both are run
    // on one console, so run may be called again when no port was opened.
    for (const qx::app_config_unit& unit : {qx::app_config_unit{}, qx::app_config_unit{{"active", false}}}) {
        console.run(console_pass, unit);
        EXPECT_EQ(console.local_port(), 0);
    }
    // Closing must work without a port ever having been opened, and also a second time.
    console.close();
    console.close();
}

}  // namespace
