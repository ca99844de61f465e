// Console actions 256 to 260 through the dispatch on SQLite and PostgreSQL: pages of users,
// administrators, users' status with the mail to their workstations, main secrets and the users'
// key containers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libcommon/core/records/keys.h"
#include "libcommon/core/records/users.h"
#include "tests/qxlinuxserver/core/console_handler_fixture.h"

namespace {

using namespace qx_console_test;

class users_test : public handler_test {
protected:
    void SetUp() override {
        handler_test::SetUp();
        for (const char* name : {"ws1", "ws2", "ws3"}) aws_.push_back(add_station(name, 1, false, station_of(name)));
        keyless_aw_ = add_keyless_station("bare", 1);
        for (const char* name : {"alice", "bob", "carol", "dave"})
            users_.push_back(add_user(name, aws_[users_.size() % aws_.size()]));
        keyless_user_ = add_user("erin", keyless_aw_);
    }

    // "id:liveStatus:blocked" of every user, in id order.
    std::vector<std::string> user_rows() {
        std::vector<std::string> out;
        qx::datafilter none;
        for (const auto& r : db().select(qx::db_select::users().all_users(0LL, 1000LL, none)))
            out.push_back(std::to_string(r->get<long long>("id")) + ":" + std::to_string(r->get<long>("liveStatus")) + ":" +
                          (r->get<bool>("isBlocked") ? "1" : "0"));
        return out;
    }

    std::string ids(std::initializer_list<long long> Ids) {
        std::string out = "[";
        for (long long id : Ids) out += (out.size() > 1 ? "," : "") + std::to_string(id);
        return out + "]";
    }

    std::vector<long long> aws_;
    std::vector<long long> users_;
    long long keyless_aw_ = 0;
    long long keyless_user_ = 0;
};

struct page_case {
    std::string name;
    std::string data;
    long error;                          // -1: success
    std::vector<std::size_t> positions;  // expected users by position in id order
    long long total;                     // -1: no totalCount
};

TEST_P(users_test, pages_of_users_keep_id_order_and_bounds) {
    const std::vector<long long> all = {users_[0], users_[1], users_[2], users_[3], keyless_user_};
    const std::vector<page_case> cases = {
        {"defaults", "{}", -1, {0, 1, 2, 3, 4}, 5},
        {"second page of two", R"({"offset":2,"limit":2})", -1, {2, 3}, 5},
        {"first page of two", R"({"offset":0,"limit":2})", -1, {0, 1}, 5},
        {"negative limit is the default page", R"({"limit":-1})", -1, {0, 1, 2, 3, 4}, 5},
        {"offset past the end", R"({"offset":50})", -1, {}, -1},
        {"negative offset", R"({"offset":-1})", 5, {}, -1},
        {"filter on a listed field", R"({"filter":{"where":[{"index":0,"next":0,"relation":"equal","field":"userName","value":"bob"}]}})",
         -1, {1}, 1},
        {"filter on a column outside the statement's set",
         R"({"filter":{"where":[{"index":0,"next":0,"relation":"equal","field":"UserName","value":"bob"}]}})", 21, {}, -1},
        {"orderby alone is no filter", R"({"filter":{"orderby":[{"index":0,"next":0,"field":"userName"}]}})", -1,
         {0, 1, 2, 3, 4}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const answer a = send(R"({"action":256,"actionId":"u","data":)" + c.data + "}");
        ASSERT_EQ(a.error(), c.error) << a.text;
        if (c.error >= 0) continue;
        std::vector<long long> got;
        for (const auto& u : a.records<qx::manager::user>()) {
            EXPECT_EQ(u->type.get(), 0);
            EXPECT_TRUE(u->user_name.get_dirty());
            got.push_back(u->id.get());
        }
        std::vector<long long> want;
        for (std::size_t p : c.positions) want.push_back(all[p]);
        EXPECT_EQ(got, want) << a.text;
        EXPECT_EQ(a.has_total(), c.total >= 0) << a.text;
        if (c.total >= 0) {
            EXPECT_EQ(a.total(), c.total);
        }
    }
}

TEST_P(users_test, administrators_are_listed_and_none_is_an_empty_list) {
    const answer a = send(R"({"action":257})");
    ASSERT_EQ(a.error(), -1) << a.text;
    const auto admins = a.records<qx::manager::admin>();
    ASSERT_EQ(admins.size(), 1u);
    EXPECT_EQ(admins[0]->type.get(), 7);
    EXPECT_EQ(admins[0]->user_name.get(), "admin");
    EXPECT_FALSE(admins[0]->secretKey.get().empty());
    EXPECT_EQ(a.text.find("authId"), std::string::npos);

    db().execute("DELETE FROM admins;");
    auto reply = console_->exe_admins(std::make_shared<qx::manager::request>());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status.code.get(), 0);
    EXPECT_TRUE(reply->data.records.array.empty());
}

struct status_case {
    std::string name;
    std::string data;
    long error;
    std::vector<std::string> changed;  // "index:liveStatus:blocked" of users_ that differ from 3:0
    std::vector<std::size_t> told;     // workstations (index into aws_) mailed, in order
};

TEST_P(users_test, status_changes_commit_whole_then_every_workstation_is_told) {
    const auto u = [&](std::size_t i) { return users_[i]; };
    const std::vector<status_case> cases = {
        {"live status of two users", R"("ids":)" + ids({u(0), u(1)}) + R"(,"liveStatus":2)", -1, {"0:2:0", "1:2:0"}, {0, 1}},
        {"both values, one mail per user", R"("ids":)" + ids({u(2)}) + R"(,"liveStatus":1,"isBlocked":true)", -1,
         {"2:1:1"}, {2}},
        {"neither value mails the current record", R"("ids":)" + ids({u(3)}), -1, {}, {0}},
        {"an unknown id refuses the whole request", R"("ids":)" + ids({999, u(0)}) + R"(,"liveStatus":2)", 5, {}, {}},
        {"a live status outside the dictionary", R"("ids":)" + ids({u(0)}) + R"(,"liveStatus":99)", 5, {}, {}},
        {"live status 0, which the dictionary has not either", R"("ids":)" + ids({u(0)}) + R"(,"liveStatus":0)", 5, {}, {}},
        {"no ids", R"("liveStatus":2)", 5, {}, {}},
        {"an id that is no number", R"("ids":["x"],"liveStatus":2)", 1, {}, {}},
        {"an empty list", R"("ids":[],"liveStatus":2)", -1, {}, {}},
        {"a keyless user in the middle does not stop the others",
         R"("ids":)" + ids({u(0), keyless_user_, u(1)}) + R"(,"isBlocked":true)", -1, {"0:3:1", "1:3:1"}, {0, 1}},
    };
    const std::vector<std::string> start = user_rows();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db().execute("UPDATE users SET UserLiveStatus = 3, UserBlocked = FALSE;");
        const answer a = send(R"({"action":258,"data":{)" + c.data + "}}");
        EXPECT_EQ(a.error(), c.error) << a.text;
        std::vector<std::string> changed;
        const auto rows = user_rows();
        for (std::size_t i = 0; i < users_.size(); ++i) {
            for (const auto& r : rows) {
                const std::string prefix = std::to_string(users_[i]) + ":";
                if (r.rfind(prefix, 0) == 0 && r != prefix + "3:0") changed.push_back(std::to_string(i) + ":" + r.substr(prefix.size()));
            }
        }
        EXPECT_EQ(changed, c.changed);
        run_posted();
        std::vector<std::size_t> told;
        for (std::size_t w = 0; w < aws_.size(); ++w) {
            const auto mails = take_mail(station_of("ws" + std::to_string(w + 1)));
            for (const auto& m : mails) {
                told.push_back(w);
                auto message = qx::message_factory::deserialize<qx::agent::message>(bytes(m.body.begin(), m.body.end()));
                EXPECT_EQ(message->action.get(), 1285);
                std::vector<std::shared_ptr<qx::agent::user>> records;
                message->data.records >> records;
                ASSERT_EQ(records.size(), 1u);
                EXPECT_TRUE(records[0]->userName.get_dirty());
                EXPECT_TRUE(records[0]->kkp.get().empty());
            }
        }
        EXPECT_EQ(told, c.told);
    }
    (void)start;
}

TEST_P(users_test, a_closed_main_pool_fails_the_reply_after_the_commit) {
    pool_running_ = false;
    const answer a = send(R"({"action":258,"data":{"ids":)" + ids({users_[0]}) + R"(,"liveStatus":2}})");
    EXPECT_EQ(a.error(), 1) << a.text;
    EXPECT_EQ(db().select(qx::db_select::user(users_[0]))->get<long>("liveStatus"), 2);
}

TEST_P(users_test, a_refused_commit_changes_nothing_and_tells_nobody) {
    // A deferred check that the blocked flag breaks: the store refuses the rows at COMMIT only.
    if (sqlite()) {
        db().execute("CREATE TABLE guard_parent (id INTEGER PRIMARY KEY);");
        db().execute("CREATE TABLE guard_child (id INTEGER REFERENCES guard_parent(id) DEFERRABLE INITIALLY DEFERRED);");
        db().execute("PRAGMA foreign_keys = ON;");
        db().execute("CREATE TRIGGER guard_users AFTER UPDATE OF UserBlocked ON users WHEN NEW.UserBlocked "
                     "BEGIN INSERT INTO guard_child (id) VALUES (424242); END;");
    } else {
        db().execute("CREATE TABLE guard_parent (id INTEGER PRIMARY KEY);");
        db().execute("CREATE TABLE guard_child (id INTEGER REFERENCES guard_parent(id) DEFERRABLE INITIALLY DEFERRED);");
        db().execute("CREATE FUNCTION guard_fn() RETURNS trigger AS $$ BEGIN INSERT INTO guard_child (id) VALUES "
                     "(424242); RETURN NEW; END; $$ LANGUAGE plpgsql;");
        db().execute("CREATE TRIGGER guard_users AFTER UPDATE OF UserBlocked ON users FOR EACH ROW WHEN "
                     "(NEW.UserBlocked) EXECUTE FUNCTION guard_fn();");
    }
    const auto before = user_rows();
    const answer a = send(R"({"action":258,"data":{"ids":)" + ids({users_[0], users_[1]}) + R"(,"liveStatus":2,"isBlocked":true}})");
    EXPECT_EQ(a.error(), 13) << a.text;
    EXPECT_EQ(user_rows(), before);
    EXPECT_TRUE(posted_.empty());
    EXPECT_TRUE(stations_.empty());
}

TEST_P(users_test, main_secrets_need_their_administrator_and_a_value) {
    auto secret = [&] {
        auto rows = db().select(qx::db_select::admins());
        return rows.empty() ? bytes() : rows[0]->get<bytes>("mainSecret");
    };
    const long long admin = db().select(qx::db_select::admins())[0]->get<long long>("id");
    const bytes stored = secret();
    struct secret_case {
        std::string name;
        std::string records;
        long error;
        bytes after;
    };
    const std::vector<secret_case> cases = {
        {"no mainSecret would wipe the stored one", R"([{"id":)" + std::to_string(admin) + "}]", 5, stored},
        {"no id", R"([{"mainSecret":"AQID"}])", 5, stored},
        {"an unknown administrator", R"([{"id":999,"mainSecret":"AQID"}])", 5, stored},
        {"an empty list", "[]", -1, stored},
        {"stored", R"([{"id":)" + std::to_string(admin) + R"(,"mainSecret":"AQID"}])", -1, bytes{1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const answer a = send(R"({"action":259,"data":{"records":)" + c.records + "}}");
        EXPECT_EQ(a.error(), c.error) << a.text;
        EXPECT_EQ(secret(), c.after);
    }
}

TEST_P(users_test, a_refused_commit_keeps_the_stored_secret) {
    const auto admins = db().select(qx::db_select::admins());
    const long long admin = admins[0]->get<long long>("id");
    const bytes stored = admins[0]->get<bytes>("mainSecret");
    refuse_commits("admins", "UPDATE OF AdminMainSecret");
    const answer a = send(R"({"action":259,"data":{"records":[{"id":)" + std::to_string(admin) + R"(,"mainSecret":"AQID"}]}})");
    EXPECT_EQ(a.error(), 13) << a.text;
    EXPECT_EQ(db().select(qx::db_select::admins())[0]->get<bytes>("mainSecret"), stored);
}

TEST_P(users_test, key_containers_of_users_in_request_order) {
    const answer none = send(R"({"action":260})");
    EXPECT_EQ(none.error(), -1);
    EXPECT_EQ(none.count(), 0u);
    const answer a = send(R"({"action":260,"data":{"ids":)" + ids({users_[2], 999, users_[0]}) + "}}");
    ASSERT_EQ(a.error(), -1) << a.text;
    const auto auths = a.records<qx::manager::auth>();
    ASSERT_EQ(auths.size(), 2u);
    EXPECT_EQ(auths[0]->kkpid.get(), station_of("carol-user"));
    EXPECT_EQ(auths[1]->kkpid.get(), station_of("alice-user"));
    EXPECT_EQ(a.text.find("\"type\":4"), std::string::npos);
    EXPECT_EQ(send(R"({"action":260,"data":{"ids":[1.5]}})").error(), 1);
}

INSTANTIATE_TEST_SUITE_P(backends, users_test, ::testing::Values(sqlite_backend(), pq_backend()), backend_name);

}  // namespace
