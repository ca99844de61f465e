// Key copies (294) and resource commands (295) through the dispatch on SQLite and PostgreSQL:
// every record checked before the first mail, one mail per workstation in ascending order, and a
// command for each file-system agent that holds the resource.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libcommon/core/records/keys.h"
#include "tests/qxlinuxserver/core/console_store_fixture.h"

namespace {

using namespace qx::test::console;
using qx::bytes;

// A code that was never set reads as -1, the value the tests take as success, so a reply without a
// code and one with an explicit -1 compare equal.
long error_code(const qx::manager::response_ptr& R) { return R->error.code.get_dirty() ? R->error.code.get() : -1; }

// Fixture with a fixed set of stations and resources whose links differ in exactly one respect
// each, so every refusal or delivery in the tests can be traced to one row written in SetUp().
class relay_test : public ::testing::TestWithParam<backend> {
protected:
    // gtest runs this once before the suite's first SetUp(), so the plugin path is set before any
    // rig is built.
    static void SetUpTestSuite() { qx::crypto::set_plugin_file(qx_test::plugin_dir() + "/liborvcrypto.so"); }
    void SetUp() override {
        rig_ = std::make_unique<console_rig>(GetParam(), "qx_relay_");
        ws3_ = rig_->add_station("ws3");
        ws7_ = rig_->add_station("ws7");
        // idle differs from ws3 in its trailing arguments, and the refusal test uses it as the
        // workstation that is not active.
        idle_ = rig_->add_station("idle", false, true, 1);
        // The second argument set to true marks the stations used as file-system agents.
        fs1_ = rig_->add_station("fs1", true);
        fs2_ = rig_->add_station("fs2", true);
        // r1 linked to ws3 and ws7, r2 granted to ws7, r3 held by ws3's user only, r4 deleted.
        r1_ = rig_->add_resource("r1", u1_);
        r2_ = rig_->add_resource("r2", u2_);
        r3_ = rig_->add_resource("r3", u3_);
        r4_ = rig_->add_resource("r4", u4_);
        auto& db = rig_->db();
        db.insert(qx::db_insert::resource().awconnect(ws3_.aw, r1_));
        db.insert(qx::db_insert::resource().awconnect(ws7_.aw, r1_));
        // idle gets the same link to r1 as ws3 and ws7, so a refused copy for it comes from the
        // station's state and not from a missing link.
        db.insert(qx::db_insert::resource().awconnect(idle_.aw, r1_));
        // ws7 reaches r2 through an access list entry alone, with no link, so relaying u2_ to it
        // exercises the grant path.
        db.insert(qx::db_insert::access_list().create_awid(
            qx::storage_row::access_list().resid(r2_).awid(ws7_.aw).publickey(bytes{1})));
        db.insert(qx::db_insert::resource().userconnect(r3_, ws3_.user));
        // r4 keeps its link to ws3 and is only flagged as deleted, so the flag alone must be
        // enough to refuse it.
        db.insert(qx::db_insert::resource().awconnect(ws3_.aw, r4_));
        db.execute("UPDATE resources SET ResIsDelete = TRUE WHERE ResID = " + std::to_string(r4_) + ";");
        // fs1 holds r1, r2 and the deleted r4, and fs2 holds r1 only. r3 is on neither, which the
        // "held by none" case needs.
        for (long long r : {r1_, r2_, r4_})
            db.execute("INSERT INTO afs_resources (AfsResResID, AfsResAfsID) VALUES (" + std::to_string(r) + ", " +
                       std::to_string(fs1_.aw) + ");");
        db.execute("INSERT INTO afs_resources (AfsResResID, AfsResAfsID) VALUES (" + std::to_string(r1_) + ", " +
                   std::to_string(fs2_.aw) + ");");
        // Command 4 is entered in the dictionary here and 5 is not, which is why the tests expect
        // 5 to be refused.
        db.execute("INSERT INTO dictionary_cmd (CmdID, CmdName) VALUES (4, 'umount');");
    }
    // Builds one JSON record. The container and meta values are the same in each record, so tests
    // tell copies apart by uuid and key.
    static std::string copy(const qx::uuid& U, long long User, long long Aw, const std::string& Key = "AQID") {
        return R"({"uuid":")" + U.to_string() + R"(","userId":)" + std::to_string(User) + R"(,"awId":)" +
               std::to_string(Aw) + R"(,"keyCopy":")" + Key + R"(","containerBytes":"BAU=","meta":"Bg=="})";
    }
    qx::manager::response_ptr relay(const std::string& Records) {
        return rig_->run(R"({"action":294,"data":{"records":[)" + Records + "]}}");
    }
    void drain() {
        for (const auto* s : {&ws3_, &ws7_, &idle_, &fs1_, &fs2_}) rig_->take_mail(s->id);
    }

    std::unique_ptr<console_rig> rig_;
    console_rig::station_rows ws3_, ws7_, idle_, fs1_, fs2_;
    // Key copies name resources by uuid, while resource commands and the SQL above use the numeric
    // ids. Each u and r with the same number belong to one resource.
    qx::uuid u1_ = qx::uuid::generate(), u2_ = qx::uuid::generate(), u3_ = qx::uuid::generate(),
             u4_ = qx::uuid::generate();
    long long r1_ = 0, r2_ = 0, r3_ = 0, r4_ = 0;
};

TEST_P(relay_test, key_copies_go_one_mail_per_workstation_in_request_order) {
    // Workstation 7 first and last in the request: one mail each, the two copies for 7 in order.
    ASSERT_EQ(error_code(relay(copy(u2_, ws7_.user, ws7_.aw, "BwcH") + "," + copy(u3_, ws3_.user, ws3_.aw) + "," +
                               copy(u1_, ws7_.user, ws7_.aw, "CAgI"))),
              -1);
    const auto m3 = rig_->take_mail(ws3_.id);
    const auto m7 = rig_->take_mail(ws7_.id);
    // Three records become two mails, because both copies for ws7 share one.
    ASSERT_EQ(m3.size(), 1u);
    ASSERT_EQ(m7.size(), 1u);
    EXPECT_EQ(m7[0]->action.get(), 1298);
    std::vector<std::shared_ptr<qx::agent::resource_key>> keys;
    m7[0]->data.records >> keys;
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0]->uuid.get(), u2_);
    EXPECT_EQ(keys[0]->key_copy.get(), (bytes{7, 7, 7}));
    EXPECT_EQ(keys[0]->container.get(), (bytes{4, 5}));
    EXPECT_EQ(keys[0]->meta.get(), bytes{6});
    // The request carries only the user's id, so the name in the mail must come from the stored
    // user.
    EXPECT_EQ(keys[0]->user_name.get(), "ws7-user");
    EXPECT_EQ(keys[1]->uuid.get(), u1_);
}

// Each bad record follows a good one for ws3. If records were mailed as they were checked, ws3
// would already have mail when the bad one is refused, so empty outboxes show that checking comes
// first.
TEST_P(relay_test, a_key_copy_is_refused_whole_unless_every_record_may_be_relayed) {
    const std::string good = copy(u1_, ws3_.user, ws3_.aw);
    struct refusal {
        std::string name;
        std::string bad;
        long code;
    };
    // Every case but the last fails on its record alone. "blocked" is no JSON but a marker the
    // loop replaces, and it must stay last because the user it blocks is never unblocked.
    const std::vector<refusal> cases = {
        {"user on another workstation", copy(u1_, ws7_.user, ws3_.aw), 5},
        {"unknown user", copy(u1_, 9999, ws3_.aw), 5},
        {"no user id", R"({"uuid":")" + u1_.to_string() + R"(","awId":)" + std::to_string(ws3_.aw) + "}", 5},
        {"resource the workstation neither holds nor is granted", copy(u2_, ws3_.user, ws3_.aw), 5},
        {"deleted resource", copy(u4_, ws3_.user, ws3_.aw), 5},
        {"unknown uuid", copy(qx::uuid::generate(), ws3_.user, ws3_.aw), 5},
        {"workstation not active", copy(u1_, idle_.user, idle_.aw), 5},
        {"blocked user", "blocked", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = c.bad;
        if (bad == "blocked") {
            rig_->db().execute("UPDATE users SET UserBlocked = TRUE WHERE UserID = " + std::to_string(ws7_.user) + ";");
            // This copy would be accepted for an unblocked user, since r1 is linked to ws7, so
            // only the block can cause the refusal.
            bad = copy(u1_, ws7_.user, ws7_.aw);
        }
        EXPECT_EQ(error_code(relay(good + "," + bad)), c.code);
        for (const auto* s : {&ws3_, &ws7_, &idle_}) EXPECT_TRUE(rig_->take_mail(s->id).empty());
    }
    EXPECT_EQ(error_code(relay("")), -1);
    drain();
}

TEST_P(relay_test, a_command_reaches_every_file_system_agent_holding_the_resource) {
    // fs1 and fs2 are the numbers of mails each agent must receive.
    struct command_case {
        std::string name;
        std::string data;
        long code;
        std::size_t fs1, fs2;
    };
    // Turns a list into a JSON array, so ids 3 and 5 become "[3,5]".
    const auto ids = [](std::initializer_list<long long> L) {
        std::string out;
        for (long long i : L) out += (out.empty() ? "" : ",") + std::to_string(i);
        return "[" + out + "]";
    };
    // Mails are counted per id and holder: r1 and r2 give fs1 two mails and fs2 one, and r2 listed
    // twice gives fs1 two. Unknown and deleted ids are skipped even though fs1 still has a row for
    // r4. An existing resource that no agent holds is different: r3 fails the whole command with
    // 28, and fs1 gets nothing for r2 either.
    const std::vector<command_case> cases = {
        {"held by two", R"({"cmd":4,"ids":)" + ids({r1_}) + "}", -1, 1, 1},
        {"two resources", R"({"cmd":4,"ids":)" + ids({r1_, r2_}) + "}", -1, 2, 1},
        {"same id twice", R"({"cmd":4,"ids":)" + ids({r2_, r2_}) + "}", -1, 2, 0},
        {"unknown and deleted ids are passed over", R"({"cmd":4,"ids":)" + ids({9999, r4_, r2_}) + "}", -1, 1, 0},
        {"held by none", R"({"cmd":4,"ids":)" + ids({r2_, r3_}) + "}", 28, 0, 0},
        {"no command", R"({"ids":)" + ids({r1_}) + "}", 5, 0, 0},
        {"command outside the dictionary", R"({"cmd":5,"ids":)" + ids({r1_}) + "}", 5, 0, 0},
        {"no ids", R"({"cmd":4})", 5, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_code(rig_->run(R"({"action":295,"data":)" + c.data + "}")), c.code);
        const auto m1 = rig_->take_mail(fs1_.id);
        const auto m2 = rig_->take_mail(fs2_.id);
        EXPECT_EQ(m1.size(), c.fs1);
        EXPECT_EQ(m2.size(), c.fs2);
        for (const auto& m : m1) {
            EXPECT_EQ(m->action.get(), 1002);
            EXPECT_EQ(m->data.cmd.get(), 4);
            EXPECT_TRUE(m->data.uuid.get() == u1_ || m->data.uuid.get() == u2_);
        }
        // fs2 holds r1 alone, so any mail it gets must name u1_, even when the command also listed
        // r2.
        if (!m2.empty()) {
            EXPECT_EQ(m2[0]->data.uuid.get(), u1_);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(backends, relay_test, ::testing::Values(sqlite_backend(), pq_backend()), backend_name);

}  // namespace
