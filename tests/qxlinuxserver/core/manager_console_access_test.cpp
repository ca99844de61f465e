// Console access lists (32, 33, 34) through the dispatch on SQLite and PostgreSQL: checks before
// writes, a granted pair replaced instead of doubled, complete revokes, and every affected
// workstation mailed its list after the commit.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <functional>
#include <optional>

#include "libcommon/core/records/keys.h"
#include "qxlinuxserver/core/agent_dispatcher.h"
#include "tests/libcommon/syslog_capture.h"
#include "tests/qxlinuxserver/core/console_store_fixture.h"

namespace {

using namespace qx::test::console;
using qx::bytes;

long error_code(const qx::manager::response_ptr& R) { return R->error.code.get_dirty() ? R->error.code.get() : -1; }

// The uuids of a mailed access list, with the key of each.
std::vector<std::pair<std::string, bytes>> listed(const qx::agent::message_ptr& M) {
    std::vector<std::shared_ptr<qx::agent::access_list>> records;
    M->data.records >> records;
    std::vector<std::pair<std::string, bytes>> out;
    for (const auto& r : records) out.emplace_back(r->uuid.get().to_string(), r->kkp.get());
    return out;
}

class access_test : public ::testing::TestWithParam<backend> {
protected:
    static void SetUpTestSuite() { qx::crypto::set_plugin_file(qx_test::plugin_dir() + "/liborvcrypto.so"); }
    void SetUp() override {
        rig_ = std::make_unique<console_rig>(GetParam(), "qx_acl_");
        ws1_ = rig_->add_station("ws1");
        ws2_ = rig_->add_station("ws2");
        blocked_ = rig_->add_station("blocked");
        rig_->db().execute("UPDATE aws SET AwBlocked = TRUE WHERE AwID = " + std::to_string(blocked_.aw) + ";");
        keyless_ = rig_->add_station("keyless", false, false);
        afs_ = rig_->add_station("afs", true);
        r1_ = rig_->add_resource("r1", u1_);
        r2_ = rig_->add_resource("r2", u2_);
        gone_ = rig_->add_resource("gone", qx::uuid::generate());
        rig_->db().execute("UPDATE resources SET ResIsDelete = TRUE WHERE ResID = " + std::to_string(gone_) + ";");
    }
    std::string grant(long long Res, long long Aw, const std::string& Key = "AQID") const {
        return R"({"resId":)" + std::to_string(Res) + R"(,"awId":)" + std::to_string(Aw) + R"(,"authKKP":")" + Key +
               R"("})";
    }
    std::string request(int Action, const std::string& Records) const {
        return R"({"action":)" + std::to_string(Action) + R"(,"actionId":"a","data":{"records":[)" + Records + "]}}";
    }
    void clear() {
        rig_->db().execute("DELETE FROM resource_pubkeys;");
        rig_->db().execute("DELETE FROM aws_resources;");
        for (const auto* s : {&ws1_, &ws2_, &blocked_, &afs_}) rig_->take_mail(s->id);
    }

    std::unique_ptr<console_rig> rig_;
    console_rig::station_rows ws1_, ws2_, blocked_, keyless_, afs_;
    qx::uuid u1_ = qx::uuid::generate(), u2_ = qx::uuid::generate();
    long long r1_ = 0, r2_ = 0, gone_ = 0;
};

TEST_P(access_test, a_grant_is_checked_whole_before_anything_is_written) {
    struct grant_case {
        std::string name;
        std::function<std::string()> records;
        long code;
        std::size_t ws1_keys;  // key rows of (ws1, r1) afterwards
    };
    const std::vector<grant_case> cases = {
        {"valid", [&] { return grant(r1_, ws1_.aw); }, -1, 1},
        {"no records", [&] { return std::string(); }, -1, 0},
        {"no workstation id", [&] { return grant(r1_, ws1_.aw) + R"(,{"resId":1,"authKKP":"AQID"})"; }, 5, 0},
        {"empty wrapped key", [&] { return grant(r1_, ws1_.aw) + "," + grant(r2_, ws1_.aw, ""); }, 5, 0},
        {"no wrapped key", [&] { return grant(r1_, ws1_.aw) + R"(,{"resId":1,"awId":1})"; }, 5, 0},
        {"deleted resource", [&] { return grant(r1_, ws1_.aw) + "," + grant(gone_, ws1_.aw); }, 5, 0},
        {"unknown resource", [&] { return grant(r1_, ws1_.aw) + "," + grant(9999, ws1_.aw); }, 5, 0},
        {"unknown workstation", [&] { return grant(r1_, ws1_.aw) + "," + grant(r1_, 9999); }, 5, 0},
        {"blocked workstation", [&] { return grant(r1_, ws1_.aw) + "," + grant(r1_, blocked_.aw); }, 5, 0},
        {"workstation without key container", [&] { return grant(r1_, ws1_.aw) + "," + grant(r1_, keyless_.aw); }, 8, 0},
        {"file-system agent station", [&] { return grant(r1_, ws1_.aw) + "," + grant(r1_, afs_.aw); }, 8, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        const auto reply = rig_->run(request(32, c.records()));
        EXPECT_EQ(error_code(reply), c.code);
        EXPECT_EQ(rig_->key_rows(ws1_.aw, r1_), c.ws1_keys);
        EXPECT_EQ(rig_->link_rows(ws1_.aw, r1_), c.ws1_keys);
        EXPECT_EQ(rig_->take_mail(ws1_.id).size(), c.code < 0 && c.ws1_keys > 0 ? 1u : 0u);
        for (const auto* s : {&blocked_, &afs_}) EXPECT_TRUE(rig_->take_mail(s->id).empty());
    }
}

TEST_P(access_test, every_affected_workstation_gets_its_whole_list_once) {
    // Workstation 2 first in the request; lists go out in ascending order, one per workstation.
    auto reply = rig_->run(request(32, grant(r1_, ws2_.aw) + "," + grant(r1_, ws1_.aw) + "," + grant(r2_, ws1_.aw, "BAUG")));
    ASSERT_EQ(error_code(reply), -1);
    const auto m1 = rig_->take_mail(ws1_.id);
    const auto m2 = rig_->take_mail(ws2_.id);
    ASSERT_EQ(m1.size(), 1u);
    ASSERT_EQ(m2.size(), 1u);
    EXPECT_EQ(m1[0]->action.get(), 1293);
    EXPECT_EQ(listed(m1[0]), (std::vector<std::pair<std::string, bytes>>{{u1_.to_string(), bytes{1, 2, 3}},
                                                                          {u2_.to_string(), bytes{4, 5, 6}}}));
    EXPECT_EQ(listed(m2[0]).size(), 1u);

    // Granting a granted pair again replaces its key row and link row.
    reply = rig_->run(request(32, grant(r1_, ws1_.aw, "CQkJ")));
    ASSERT_EQ(error_code(reply), -1);
    EXPECT_EQ(rig_->key_rows(ws1_.aw, r1_), 1u);
    EXPECT_EQ(rig_->link_rows(ws1_.aw, r1_), 1u);
    const auto again = rig_->take_mail(ws1_.id);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(listed(again[0]), (std::vector<std::pair<std::string, bytes>>{{u2_.to_string(), bytes{4, 5, 6}},
                                                                             {u1_.to_string(), bytes{9, 9, 9}}}));
    EXPECT_TRUE(rig_->take_mail(ws2_.id).empty());
}

// Two changes of one workstation's list at once: the list it gets last is the one stored last,
// so a revoke that commits while a grant's list is on its way is not undone by that list.
TEST_P(access_test, a_workstation_gets_the_list_stored_last) {
    ASSERT_EQ(error_code(rig_->run(request(32, grant(r1_, ws1_.aw)))), -1);
    rig_->take_mail(ws1_.id);
    const std::string revoke = R"({"resId":)" + std::to_string(r1_) + R"(,"awId":)" + std::to_string(ws1_.aw) + "}";
    auto other = rig_->cut_in(ws1_.id, request(33, revoke));
    EXPECT_EQ(error_code(rig_->run(request(32, grant(r2_, ws1_.aw, "BAUG")))), -1);
    EXPECT_EQ(error_code(other->get()), -1);
    *rig_->refuse = nullptr;
    const auto mail = rig_->take_mail(ws1_.id);
    ASSERT_EQ(mail.size(), 2u);
    EXPECT_EQ(listed(mail.back()), (std::vector<std::pair<std::string, bytes>>{{u2_.to_string(), bytes{4, 5, 6}}}));
}

TEST_P(access_test, a_revoke_leaves_no_access_behind) {
    // The same pair granted twice, plus a doubled key row as an older server could leave.
    ASSERT_EQ(error_code(rig_->run(request(32, grant(r1_, ws1_.aw)))), -1);
    ASSERT_EQ(error_code(rig_->run(request(32, grant(r1_, ws1_.aw)))), -1);
    rig_->db().insert(qx::db_insert::access_list().create_awid(
        qx::storage_row::access_list().resid(r1_).awid(ws1_.aw).publickey(bytes{7})));
    rig_->db().insert(qx::db_insert::resource().awconnect(ws1_.aw, r1_));
    ASSERT_EQ(rig_->key_rows(ws1_.aw, r1_), 2u);
    rig_->take_mail(ws1_.id);

    const std::string revoke = R"({"resId":)" + std::to_string(r1_) + R"(,"awId":)" + std::to_string(ws1_.aw) + "}";
    ASSERT_EQ(error_code(rig_->run(request(33, revoke))), -1);
    EXPECT_EQ(rig_->key_rows(ws1_.aw, r1_), 0u);
    EXPECT_EQ(rig_->link_rows(ws1_.aw, r1_), 0u);
    const auto mail = rig_->take_mail(ws1_.id);
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0]->action.get(), 1293);
    EXPECT_TRUE(listed(mail[0]).empty());

    // Nothing left to revoke: success, no mail.
    ASSERT_EQ(error_code(rig_->run(request(33, revoke))), -1);
    EXPECT_TRUE(rig_->take_mail(ws1_.id).empty());

    // A resource the workstation holds without a grant is no access-list entry: its link stays.
    rig_->db().insert(qx::db_insert::resource().awconnect(ws1_.aw, r2_));
    const std::string own = R"({"resId":)" + std::to_string(r2_) + R"(,"awId":)" + std::to_string(ws1_.aw) + "}";
    ASSERT_EQ(error_code(rig_->run(request(33, own))), -1);
    EXPECT_EQ(rig_->link_rows(ws1_.aw, r2_), 1u);
    EXPECT_TRUE(rig_->take_mail(ws1_.id).empty());
}

TEST_P(access_test, a_workstation_without_key_container_is_still_revoked) {
    rig_->db().insert(qx::db_insert::access_list().create_awid(
        qx::storage_row::access_list().resid(r1_).awid(keyless_.aw).publickey(bytes{7})));
    ASSERT_EQ(error_code(rig_->run(request(32, grant(r1_, ws1_.aw)))), -1);
    rig_->take_mail(ws1_.id);
    const auto pair = [](long long Res, long long Aw) {
        return R"({"resId":)" + std::to_string(Res) + R"(,"awId":)" + std::to_string(Aw) + "}";
    };
    ASSERT_EQ(error_code(rig_->run(request(33, pair(r1_, keyless_.aw) + "," + pair(r1_, ws1_.aw)))), -1);
    EXPECT_EQ(rig_->key_rows(keyless_.aw, r1_), 0u);
    EXPECT_EQ(rig_->key_rows(ws1_.aw, r1_), 0u);
    EXPECT_EQ(rig_->take_mail(ws1_.id).size(), 1u);
}

TEST_P(access_test, clean_removes_every_entry_of_the_workstations) {
    ASSERT_EQ(error_code(rig_->run(request(32, grant(r1_, ws1_.aw) + "," + grant(r2_, ws1_.aw) + "," + grant(r1_, ws2_.aw)))), -1);
    rig_->take_mail(ws1_.id);
    rig_->take_mail(ws2_.id);
    struct clean_case {
        std::string name;
        std::string data;
        long code;
        std::size_t ws1_mails;
    };
    const std::vector<clean_case> cases = {
        {"no ids", R"({})", 5, 0},
        {"ids not numbers", R"({"ids":["x"]})", 5, 0},
        {"a workstation holding nothing", R"({"ids":[)" + std::to_string(blocked_.aw) + "]}", -1, 0},
        {"both", R"({"ids":[)" + std::to_string(ws2_.aw) + "," + std::to_string(ws1_.aw) + "]}", -1, 1},
        {"again: nothing left", R"({"ids":[)" + std::to_string(ws1_.aw) + "]}", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_code(rig_->run(R"({"action":34,"data":)" + c.data + "}")), c.code);
        const auto mail = rig_->take_mail(ws1_.id);
        ASSERT_EQ(mail.size(), c.ws1_mails);
        if (!mail.empty()) {
            EXPECT_EQ(mail[0]->action.get(), 1293);
            EXPECT_TRUE(listed(mail[0]).empty());
            EXPECT_EQ(rig_->take_mail(ws2_.id).size(), 1u);
        }
    }
    EXPECT_EQ(rig_->key_rows(ws1_.aw, r1_) + rig_->key_rows(ws1_.aw, r2_) + rig_->key_rows(ws2_.aw, r1_), 0u);
    EXPECT_EQ(rig_->link_rows(ws1_.aw, r1_) + rig_->link_rows(ws2_.aw, r1_), 0u);
}

// A grant left from before its resource was discarded goes too: nothing still lets the
// workstation fetch the resource.
TEST_P(access_test, clean_also_removes_entries_of_discarded_resources) {
    rig_->db().insert(qx::db_insert::access_list().create_awid(
        qx::storage_row::access_list().resid(gone_).awid(ws1_.aw).publickey(bytes{7})));
    rig_->db().insert(qx::db_insert::resource().awconnect(ws1_.aw, gone_));
    ASSERT_EQ(error_code(rig_->run(R"({"action":34,"data":{"ids":[)" + std::to_string(ws1_.aw) + "]}}")), -1);
    EXPECT_EQ(rig_->key_rows(ws1_.aw, gone_), 0u);
    EXPECT_EQ(rig_->link_rows(ws1_.aw, gone_), 0u);
    const auto mail = rig_->take_mail(ws1_.id);
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_TRUE(listed(mail[0]).empty());
}

TEST_P(access_test, a_failed_mail_does_not_stop_the_later_workstations) {
    auto ws3 = rig_->add_station("ws3");
    const bytes refused = ws2_.id;
    *rig_->refuse = [refused](const bytes& Station) { return Station == refused; };
    const auto reply = rig_->run(request(32, grant(r1_, ws1_.aw) + "," + grant(r1_, ws2_.aw) + "," + grant(r1_, ws3.aw)));
    EXPECT_EQ(error_code(reply), 13);
    EXPECT_NE(reply->error.from.get().find("workstation " + std::to_string(ws2_.aw)), std::string::npos)
        << reply->error.from.get();
    // The grant is committed; the workstations before and after the failed one are told.
    EXPECT_EQ(rig_->key_rows(ws2_.aw, r1_), 1u);
    EXPECT_EQ(rig_->take_mail(ws1_.id).size(), 1u);
    EXPECT_EQ(rig_->take_mail(ws3.id).size(), 1u);
    *rig_->refuse = nullptr;
}

TEST_P(access_test, a_refused_commit_changes_nothing_and_tells_nobody) {
    // A deferred constraint that the new key row breaks: the store refuses it only at COMMIT.
    auto& db = rig_->db();
    db.execute("CREATE TABLE probe_parent (id INTEGER PRIMARY KEY);");
    db.execute("CREATE TABLE probe (x INTEGER REFERENCES probe_parent(id) DEFERRABLE INITIALLY DEFERRED);");
    if (GetParam().connector == "sqlite") {
        db.execute("CREATE TRIGGER probe_keys AFTER INSERT ON resource_pubkeys BEGIN INSERT INTO probe VALUES (42); END;");
    } else {
        db.execute("CREATE FUNCTION probe_row() RETURNS trigger AS $$ BEGIN INSERT INTO probe VALUES (42); RETURN NEW; "
                   "END $$ LANGUAGE plpgsql;");
        db.execute("CREATE TRIGGER probe_keys AFTER INSERT ON resource_pubkeys FOR EACH ROW EXECUTE FUNCTION probe_row();");
    }
    const auto reply = rig_->run(request(32, grant(r1_, ws1_.aw)));
    EXPECT_EQ(error_code(reply), 13) << reply->error.from.get();
    EXPECT_EQ(rig_->key_rows(ws1_.aw, r1_), 0u);
    EXPECT_EQ(rig_->link_rows(ws1_.aw, r1_), 0u);
    EXPECT_TRUE(rig_->take_mail(ws1_.id).empty());
}

INSTANTIATE_TEST_SUITE_P(backends, access_test, ::testing::Values(sqlite_backend(), pq_backend()), backend_name);

// The audit records name the administrator and take their names from the store, not the log.
TEST(access_audit, records_use_stored_names) {
    qx::crypto::set_plugin_file(qx_test::plugin_dir() + "/liborvcrypto.so");
    std::string admin;
    auto result = qx_test::capture_syslog(
        [&] {
            console_rig rig(sqlite_backend(), "qx_acl_audit_");
            const auto ws = rig.add_station("host-from-db");
            const auto res = rig.add_resource("res-from-db", qx::uuid::generate());
            const std::string text = R"({"action":32,"data":{"records":[{"resId":)" + std::to_string(res) +
                                     R"(,"awId":)" + std::to_string(ws.aw) + R"(,"authKKP":"AQID"}]},"log":{")" + std::to_string(res) +
                                     R"(":{"resName":"console-name","hostName":"console-host"}}})";
            const bool ok = !rig.run(text)->error.code.get_dirty();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return ok;
        },
        1);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_FALSE(result.records.empty());
    const std::string& r = result.records.front();
    EXPECT_NE(r.find("Access res-from-db ["), std::string::npos) << r;
    EXPECT_NE(r.find("to workstation host-from-db ["), std::string::npos) << r;
    EXPECT_NE(r.find("resource granted"), std::string::npos) << r;
    EXPECT_EQ(r.find("console-"), std::string::npos) << r;
    EXPECT_NE(r.find("\"LOGIN\":\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"RESULT\":\"success\""), std::string::npos) << r;
    EXPECT_NE(r.find("qxacl"), std::string::npos) << r;
}

namespace e2e {

using namespace std::chrono_literals;
namespace tc = qx::test_client;

bool eventually(const std::function<bool()>& Condition, std::chrono::milliseconds Limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + Limit;
    while (std::chrono::steady_clock::now() < end) {
        if (Condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return Condition();
}

// End to end over both ports: a console grants, revokes, relays a key copy and sends a command;
// the workstation's and the file-system agent's own connections fetch what they were told.
TEST(manager_console_access_concurrency, agents_fetch_what_a_console_sends) {
    qx::crypto::set_plugin_file(qx_test::plugin_dir() + "/liborvcrypto.so");
    stores s(sqlite_backend(), "qx_acl_e2e_");
    qx_channel::dh_pool dh;
    auto pool = std::make_shared<qx::thread_pool>();
    pool->start(2);

    // The agents' side: the real agents port over the shared message store.
    qx::agent_dispatcher_parts parts;
    parts.queue = {s.entities, s.messages, pool, dh.pool};
    parts.configured = true;
    parts.active = true;
    parts.socket = qx_channel::socket_unit();
    auto dispatcher = std::make_unique<qx::agent_dispatcher>(std::move(parts));
    dispatcher->run(qx_channel::server_pass);

    // A workstation and a file-system agent with real containers, a user and a resource.
    const qx_channel::station ws = qx_channel::make_station("e2e workstation");
    const qx_channel::station fs = qx_channel::make_station("e2e file server");
    auto add = [&](const qx_channel::station& St, const std::string& Name, bool Afs) {
        const auto auth = s.entities->insert(qx::db_insert::auth().create(
            qx::storage_row::auth().kkp(St.key.kkp).kkpid(St.key.id).kparam(St.kparam).publickey(bytes())));
        const auto aw = s.entities->insert(qx::db_insert::aw().create(
            qx::storage_row::aw().hostname(Name).ip("10.0.0.5").livestatus(3).rectype(1).authid(auth)));
        if (Afs) s.entities->execute("UPDATE aws SET AwAfs = TRUE WHERE AwID = " + std::to_string(aw) + ";");
        const auto user = s.entities->insert(qx::db_insert::user().create(
            qx::storage_row::user().username(Name + "-user").livestatus(3).rectype(1).awid(aw).authid(auth)));
        return std::make_pair(aw, user);
    };
    const auto [ws_aw, ws_user] = add(ws, "ws", false);
    const auto [fs_aw, fs_user] = add(fs, "fs", true);
    (void)fs_user;
    const qx::uuid res_uuid = qx::uuid::generate();
    qx::sql_param row = {{"templateId", 0LL}, {"algId", 7LL}, {"uuid", res_uuid}, {"access", 1L},
                         {"folder", std::string("f")}, {"resType", 3L}, {"size", 1L}, {"fsType", 2L},
                         {"mountPoint", std::string("/m")}, {"description", std::string("d")}, {"liveStatus", 3L},
                         {"name", std::string("share")}, {"initStatus", std::string()}, {"preprequired", false}};
    const auto res = s.entities->insert(qx::db_insert::resource().create(row));
    s.entities->execute("INSERT INTO afs_resources (AfsResResID, AfsResAfsID) VALUES (" + std::to_string(res) + ", " +
                        std::to_string(fs_aw) + ");");
    s.entities->execute("INSERT INTO dictionary_cmd (CmdID, CmdName) VALUES (1, 'mount');");

    // The console's side: an active administrator on the real console port, mailing through the
    // agents' dispatcher.
    bytes admin_id, admin_kparam, admin_kkp;
    std::tie(admin_id, admin_kparam, admin_kkp) = qx::server_crypto::gen_kkp("e2e admin");
    const tc::station_key admin = tc::make_station_key(admin_kkp, "e2e admin");
    qx::tool_modes::import_admin(s.entities, "admin", admin_kkp, admin_kparam);
    qx::console_services services;
    services.entities = [e = s.entities] { return e; };
    services.mail = [&dispatcher](const bytes& Station, const bytes& Id, bytes&& Body) {
        dispatcher->send_mail(Station, Id, std::move(Body));
    };
    services.crypto_pool = [&dh] { return dh.pool; };
    open_console console(services);
    auto unit = qx_channel::socket_unit();
    unit["active"] = true;
    console.run(console_pass, unit);
    tc::session admin_session;
    admin_session.connect("127.0.0.1", static_cast<std::uint16_t>(console.local_port()), admin,
                          qx_channel::server_container().kparam);
    auto command = [&](const std::string& Request) {
        return qx::message_factory::deserialize<qx::manager::response>(text_bytes(admin_session.command(Request)));
    };
    auto fetch = [&](const qx_channel::station& St) {
        tc::session agent;
        agent.connect("127.0.0.1", static_cast<std::uint16_t>(dispatcher->queue().local_port()), St.key,
                      qx_channel::server_container().kparam);
        std::optional<tc::mail> m;
        EXPECT_TRUE(eventually([&] { return (m = agent.request_mail()).has_value(); }));
        if (!m) return qx::agent::message_ptr();
        agent.confirm_mail(*m);
        return qx::message_factory::deserialize<qx::agent::message>(text_bytes(m->body));
    };
    const std::string pair = R"("resId":)" + std::to_string(res) + R"(,"awId":)" + std::to_string(ws_aw);

    auto reply = command(R"({"action":32,"actionId":"g","data":{"records":[{)" + pair + R"(,"authKKP":"AQID"}]}})");
    EXPECT_EQ(error_code(reply), -1);
    auto granted = fetch(ws);
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->action.get(), 1293);
    EXPECT_EQ(listed(granted), (std::vector<std::pair<std::string, bytes>>{{res_uuid.to_string(), bytes{1, 2, 3}}}));

    reply = command(R"({"action":33,"actionId":"r","data":{"records":[{)" + pair + "}]}}");
    EXPECT_EQ(error_code(reply), -1);
    auto revoked = fetch(ws);
    ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->action.get(), 1293);
    EXPECT_TRUE(listed(revoked).empty());

    // The workstation's link to the resource went with the revoke; the user's copy needs the
    // resource linked again.
    s.entities->insert(qx::db_insert::resource().awconnect(ws_aw, res));
    reply = command(R"({"action":294,"data":{"records":[{"uuid":")" + res_uuid.to_string() + R"(","userId":)" +
                    std::to_string(ws_user) + R"(,"awId":)" + std::to_string(ws_aw) + R"(,"keyCopy":"CQk="}]}})");
    EXPECT_EQ(error_code(reply), -1) << reply->error.from.get();
    auto copy = fetch(ws);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->action.get(), 1298);
    std::vector<std::shared_ptr<qx::agent::resource_key>> keys;
    copy->data.records >> keys;
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0]->user_name.get(), "ws-user");
    EXPECT_EQ(keys[0]->key_copy.get(), (bytes{9, 9}));

    reply = command(R"({"action":295,"data":{"cmd":1,"ids":[)" + std::to_string(res) + "]}}");
    EXPECT_EQ(error_code(reply), -1) << reply->error.from.get();
    auto cmd = fetch(fs);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->action.get(), 1002);
    EXPECT_EQ(cmd->data.cmd.get(), 1);
    EXPECT_EQ(cmd->data.uuid.get(), res_uuid);

    admin_session.close();
    console.close();
    dispatcher->close();
    pool->close();
}

}  // namespace e2e

}  // namespace
