// Agent requests run through the station's work_queue against the real entity and message stores
// on SQLite and PostgreSQL: the gates, the reply conventions, and the enrolment of workstations
// and users with every refusal, checked on the reply and on the rows afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/os/qxlssyslog.h"
#include "tests/libcommon/syslog_capture.h"
#include "tests/qxlinuxserver/core/agent_station_test_util.h"

namespace qx::test::station {
namespace {

// ---------------------------------------------------------------------------------------------
// Requests.

// A record as JSON members: key and JSON literal.
using fields = std::vector<std::pair<std::string, std::string>>;

std::string q(const std::string& Text) { return "\"" + Text + "\""; }

bytes with_prefix(unsigned char Prefix, const bytes& Id) {
    bytes out(Id.size() + 1);
    out[0] = Prefix;
    std::copy(Id.begin(), Id.end(), out.begin() + 1);
    return out;
}

// A changed member; an empty literal drops it.
fields with(fields Record, const std::string& Key, const std::string& Literal) {
    auto it = std::find_if(Record.begin(), Record.end(), [&](const auto& f) { return f.first == Key; });
    if (it != Record.end()) Record.erase(it);
    if (!Literal.empty()) Record.emplace_back(Key, Literal);
    return Record;
}

std::string object(const fields& Record) {
    std::string out = "{";
    for (const auto& [key, literal] : Record) out += (out.size() > 1 ? "," : "") + q(key) + ":" + literal;
    return out + "}";
}

std::string request(long Action, const std::vector<fields>& Records) {
    std::string list;
    for (const auto& r : Records) list += (list.empty() ? "" : ",") + object(r);
    return "{\"action\":" + std::to_string(Action) + ",\"data\":{\"records\":[" + list + "]}}";
}

// A workstation's enrolment record: container 01K, key parameter 02K, public key 03K.
fields reg(const std::string& Host, const bytes& Id) {
    return {{"domainName", q(Host)},
            {"ip", q("10.9.9.9")},
            {"armKkpId", q(b64(Id))},
            {"armKkp", q(b64(with_prefix(1, Id)))},
            {"armKParam", q(b64(with_prefix(2, Id)))},
            {"armPublicKey", q(b64(with_prefix(3, Id)))}};
}

const std::string new_date = "2025-05-06T07:08:09";
const std::string old_date = "2024-01-02T03:04:05";

fields user(const std::string& Name, const bytes& Id, const bytes& Kkp = {}) {
    return {{"userName", q(Name)},
            {"kkpId", q(b64(Id))},
            {"kkp", q(b64(Kkp.empty() ? with_prefix(1, Id) : Kkp))},
            {"kParam", q(b64(with_prefix(2, Id)))},
            {"kPublic", q(b64(with_prefix(3, Id)))},
            {"createKKPDate", q(new_date)},
            {"expiresKKPDate", q(new_date)}};
}

fields upd(const std::string& Name, const bytes& Id, long Status = 3, const bytes& Kkp = {}) {
    return with(user(Name, Id, Kkp), "liveStatus", std::to_string(Status));
}

// ---------------------------------------------------------------------------------------------
// Rows, as the digest writes them.

std::string aw_line(const std::string& Name, const std::string& Ip, const bytes& Id, long Status = 1) {
    return "aw|" + Name + "|" + Ip + "|" + std::to_string(Status) + "|1|0|" + hex(Id) + "|" + hex(with_prefix(1, Id)) +
           "|" + hex(with_prefix(2, Id)) + "|" + hex(with_prefix(3, Id));
}

std::string user_line(const std::string& Name, const std::string& Aw, const bytes& Id, long Status = 1,
                      const std::string& Symm = "", const std::string& Date = new_date, const bytes& Kkp = {},
                      long Deleted = 0, long RecType = 1) {
    return "user|" + Name + "|" + Aw + "|" + std::to_string(Status) + "|" + std::to_string(RecType) + "|" +
           std::to_string(Deleted) + "|" + hex(Id) + "|" + hex(Kkp.empty() ? with_prefix(1, Id) : Kkp) + "|" +
           hex(with_prefix(2, Id)) + "|" + hex(with_prefix(3, Id)) + "|" + Symm + "|" + Date + "|" + Date;
}

const std::string alice_line = user_line("alice", "1", {0xC1}, 1, "04c1", old_date);

// ---------------------------------------------------------------------------------------------
// The table.

constexpr long ok = 0;         // status.code 0 and nothing else
constexpr long empty_ok = -2;  // an empty JSON object

struct station_case {
    std::string name;
    bytes station;
    std::string body;
    long code;  // ok, empty_ok or the error code
    std::vector<std::string> added = {};
    std::vector<std::string> removed = {};
    std::string from = {};  // the exact error.from, when given
};

std::vector<station_case> station_cases() {
    using C = exception_codes;
    const std::string ws9 = aw_line("ws9", "10.9.9.9", {0x59});
    std::vector<fields> many(101, reg("wsX", {0x5A}));
    std::string long_name(agent_station::max_name + 1, 'n');
    std::string euros;
    for (int i = 0; i < 30; ++i) euros += "\xE2\x82\xAC";
    return {
        // Dispatch and gates.
        {"unmapped action", id_ws1, R"({"action":1295})", C::action_not_found, {}, {}, "Internal:The action not found"},
        {"no action member", id_ws1, R"({"data":{}})", C::action_not_found},
        {"action beyond 32 bits is not cut down to 1281", id_ws1, R"({"action":4294968577})", C::action_not_found},
        {"action as text", id_ws1, R"({"action":"1281"})", C::action_not_found},
        {"negative action", id_ws1, R"({"action":-1})", C::action_not_found},
        {"malformed body", id_ws1, "{\"action\":1281", C::undefined},
        // The parser's message quotes the member name, cut by bytes: at pads 0 and 2 inside a "€".
        {"malformed body quoting a cut character, pad 0", id_ws1, "{\"" + euros + "\" \"x\"}", C::undefined},
        {"malformed body quoting a cut character, pad 1", id_ws1, "{\"x" + euros + "\" \"x\"}", C::undefined},
        {"malformed body quoting a cut character, pad 2", id_ws1, "{\"xx" + euros + "\" \"x\"}", C::undefined},
        {"empty body", id_ws1, "", C::undefined},
        {"keep-alive", id_ws1, R"({"action":1281,"data":{"name":"x"}})", empty_ok},
        {"keep-alive of a new workstation's peer", id_ws2, R"({"action":1281})", empty_ok},
        {"default station may not keep alive", id_default, R"({"action":1281})", C::access_denied, {}, {},
         "Internal:Access denied"},
        {"a workstation may not enrol one", id_ws1, request(1280, {reg("ws9", {0x59})}), C::access_denied},
        {"a workstation may not enrol a file-system agent", id_ws1, R"({"action":1000})", C::access_denied},
        {"the default station may not add users", id_default, request(1282, {user("zed", {0x61})}), C::access_denied},
        {"the default station may not update users", id_default, request(1285, {upd("alice", {0x71})}),
         C::access_denied},
        {"blocked workstation", id_blocked, R"({"action":1281})", C::access_denied},
        {"blocked workstation reads no dictionary", id_blocked, R"({"action":1})", C::access_denied},
        {"deleted workstation", id_deleted, request(1282, {user("zed", {0x61})}), C::access_denied},
        {"workstation in live status 2", id_status2, R"({"action":1281})", C::access_denied},
        {"no workstation for the station", id_unknown, R"({"action":1281})", C::access_denied},
        {"keep-alive of a file-system agent", id_afs, R"({"action":1281})", empty_ok},
        {"a file-system agent enrols no users", id_afs, request(1282, {user("zed", {0x61})}), C::access_denied},
        {"a file-system agent updates no users", id_afs, request(1285, {upd("zed", {0x61})}), C::access_denied},

        // Workstation enrolment.
        {"enrolment", id_default, request(1280, {reg("ws9", {0x59})}), ok, {ws9}},
        {"enrolment stores the first record only", id_default,
         request(1280, {reg("ws9", {0x59}), {{"domainName", q("half")}}}), ok, {ws9}},
        {"enrolment without records", id_default, request(1280, {}), C::invalid_argument},
        {"enrolment without data", id_default, R"({"action":1280})", C::invalid_argument},
        {"enrolment without a container id", id_default, request(1280, {with(reg("ws9", {0x59}), "armKkpId", "")}),
         C::invalid_argument},
        {"enrolment with an empty container", id_default, request(1280, {with(reg("ws9", {0x59}), "armKkp", q(""))}),
         C::invalid_argument},
        {"enrolment without a public key", id_default,
         request(1280, {with(reg("ws9", {0x59}), "armPublicKey", "")}), C::invalid_argument},
        {"enrolment of a workstation's id with another container", id_default,
         request(1280, {with(reg("ws9", id_ws1), "armKkp", q(b64({9, 9})))}), C::workstation_reg, {}, {},
         "Internal:The workstation is registered"},
        {"enrolment of a user's container id", id_default, request(1280, {reg("ws9", {0xC1})}), C::workstation_reg},
        {"enrolment of an administrator's container id", id_default, request(1280, {reg("ws9", {0xD0})}),
         C::workstation_reg},
        {"enrolment of the default container itself", id_default, request(1280, {reg("ws9", id_default)}),
         C::workstation_reg},
        {"registered is told before a missing address", id_default,
         request(1280, {with(with(reg("ws9", {0xC2}), "ip", ""), "domainName", "")}), C::workstation_reg},
        {"enrolment without an address", id_default, request(1280, {with(reg("ws9", {0x59}), "ip", "")}),
         C::invalid_argument},
        {"enrolment without a host name", id_default, request(1280, {with(reg("ws9", {0x59}), "domainName", "")}),
         C::invalid_argument},
        {"enrolment with an empty host name", id_default,
         request(1280, {with(reg("ws9", {0x59}), "domainName", q(""))}), C::invalid_argument},
        {"enrolment with an overlong host name", id_default, request(1280, {reg(long_name, {0x59})}),
         C::invalid_argument},
        {"enrolment of too many records", id_default, request(1280, many), C::invalid_argument},
        {"enrolment under a built-in account's name", id_default, request(1280, {reg("!Agents", {0x59})}),
         C::workstation_reg},
        {"enrolment sent again after a lost reply", id_default, request(1280, {reg("ws1", id_ws1)}), ok},
        {"enrolment sent again by a blocked workstation", id_default, request(1280, {reg("ws3", id_blocked)}),
         C::workstation_reg},
        {"enrolment sent again by a deleted workstation", id_default, request(1280, {reg("ws4", id_deleted)}),
         C::workstation_reg},
        {"enrolment sent again by a workstation in live status 2", id_default, request(1280, {reg("ws5", id_status2)}),
         C::workstation_reg},
        {"enrolment refused by the database", id_default, request(1280, {reg("boom", {0x59})}), C::db_error, {}, {},
         "Database:Database error"},
        {"enrolment refused at its commit", id_default, request(1280, {reg("late", {0x59})}), C::db_error, {}, {},
         "Database:Database error"},

        // Users' enrolment.
        {"user enrolment", id_ws1, request(1282, {user("zed", {0x61}), user("yan", {0x62})}), ok,
         {user_line("zed", "1", {0x61}), user_line("yan", "1", {0x62})}},
        {"user enrolment of nobody", id_ws1, request(1282, {}), ok},
        {"user enrolment stops at a registered container", id_ws1,
         request(1282, {user("zed", {0x61}), user("yan", {0xC2})}), C::user_reg, {}, {},
         "Internal:The user is registered"},
        {"user enrolment with a workstation's container", id_ws1, request(1282, {user("zed", id_ws2)}), C::user_reg},
        {"user enrolment without a date", id_ws1, request(1282, {with(user("zed", {0x61}), "createKKPDate", "")}),
         C::invalid_argument},
        {"user enrolment with an empty container id", id_ws1, request(1282, {with(user("zed", {0x61}), "kkpId", q(""))}),
         C::invalid_argument},
        {"user enrolment without a name", id_ws1, request(1282, {with(user("zed", {0x61}), "userName", "")}),
         C::invalid_argument},
        {"user name live on the workstation", id_ws1, request(1282, {user("alice", {0x61})}), C::user_reg},
        {"user name deleted on the workstation is free", id_ws1, request(1282, {user("dave", {0x61})}), ok,
         {user_line("dave", "1", {0x61})}},
        {"user name of another workstation", id_ws1, request(1282, {user("bob", {0x61})}), ok,
         {user_line("bob", "1", {0x61})}},
        {"user name of a built-in account", id_ws1, request(1282, {user("!Server", {0x61})}), C::user_reg},
        {"the same new name twice", id_ws1, request(1282, {user("zed", {0x61}), user("zed", {0x62})}), C::user_reg},
        {"user enrolment sent again after a lost reply", id_ws1,
         request(1282, {user("alice", {0xC1}), user("zed", {0x61})}), ok, {user_line("zed", "1", {0x61})}},
        {"user enrolment sent again for a deleted user", id_ws1, request(1282, {user("dave", {0xC3})}), C::user_reg},
        {"another workstation's user container", id_ws2, request(1282, {user("alice", {0xC1})}), C::user_reg},
        {"user enrolment refused at its commit", id_ws1, request(1282, {user("zed", {0x61}), user("late", {0x62})}),
         C::db_error, {}, {}, "Database:Database error"},
        {"user enrolment of too many records", id_ws1,
         request(1282, std::vector<fields>(agent_station::max_records + 1, user("zed", {0x61}))), C::invalid_argument},

        // Users' updates.
        {"user update", id_ws1, request(1285, {upd("alice", {0x71})}), ok, {user_line("alice", "1", {0x71}, 3)},
         {alice_line}},
        {"user update keeps its own container id", id_ws1, request(1285, {upd("alice", {0xC1}, 4, {7, 7})}), ok,
         {user_line("alice", "1", {0xC1}, 4, "", new_date, {7, 7})}, {alice_line}},
        {"user update to another's container", id_ws1, request(1285, {upd("alice", {0xC2})}), C::user_reg},
        {"user update of another workstation's user", id_ws1, request(1285, {upd("bob", {0x71})}), C::user_not_found,
         {}, {}, "Internal:The user(bob) not found"},
        {"user update of a deleted user", id_ws1, request(1285, {upd("dave", {0x71}, 1)}), C::user_not_found},
        {"user update without a live status", id_ws1, request(1285, {user("alice", {0x71})}), C::invalid_argument},
        {"user update to an unknown live status", id_ws1, request(1285, {upd("alice", {0x71}, 9)}),
         C::invalid_argument},
        {"user update stops at an unknown user", id_ws1, request(1285, {upd("alice", {0x71}), upd("zed", {0x72})}),
         C::user_not_found},
        {"user update of nobody", id_ws1, request(1285, {}), ok},
        {"user update refused at its commit", id_ws1, request(1285, {upd("alice", {0x71}, 5)}), C::db_error, {}, {},
         "Database:Database error"},
    };
}

bool reply_is(const run_result& Result, long Code, const std::string& From, std::string& Why) {
    const agent::message& m = *Result.reply;
    const bool nothing_else = !m.action.get_dirty() && !m.data.get_dirty() && !m.status.info.get_dirty() &&
                              !m.error.info.get_dirty() && !m.system.version.get_dirty();
    Why = Result.body;
    if (Code == empty_ok)
        return nothing_else && !m.status.code.get_dirty() && !m.error.code.get_dirty() && !m.error.from.get_dirty();
    if (Code == ok)
        return nothing_else && m.status.code.get_dirty() && m.status.code.get() == 0 && !m.error.code.get_dirty() &&
               !m.error.from.get_dirty();
    return nothing_else && !m.status.code.get_dirty() && m.error.code.get_dirty() && m.error.code.get() == Code &&
           m.error.from.get_dirty() && !m.error.from.get().empty() &&
           m.error.from.get().find(".cpp") == std::string::npos &&
           m.error.from.get().find("secret") == std::string::npos && (From.empty() || m.error.from.get() == From);
}

// Rows that make one enrolment fail in the database: at once, or only at its commit.
std::string probe_sql(const backend_profile& p) {
    const std::string tables =
        "CREATE TABLE probe_parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE probe (x INTEGER REFERENCES probe_parent(id) DEFERRABLE INITIALLY DEFERRED);";
    if (p.connector == "postgresql")
        return tables +
               "CREATE FUNCTION probe_aws() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
               "IF NEW.AwName = 'boom' THEN RAISE EXCEPTION 'refused' USING DETAIL = 'secret detail'; END IF; "
               "IF NEW.AwName = 'late' THEN INSERT INTO probe VALUES (42); END IF; RETURN NEW; END $$;"
               "CREATE TRIGGER probe_aws AFTER INSERT ON aws FOR EACH ROW EXECUTE FUNCTION probe_aws();"
               "CREATE FUNCTION probe_users() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
               "IF (TG_OP = 'INSERT' AND NEW.UserName = 'late') OR (TG_OP = 'UPDATE' AND NEW.UserLiveStatus = 5) "
               "THEN INSERT INTO probe VALUES (42); END IF; RETURN NEW; END $$;"
               "CREATE TRIGGER probe_users AFTER INSERT OR UPDATE ON users FOR EACH ROW EXECUTE FUNCTION probe_users();";
    return tables +
           "CREATE TRIGGER probe_boom BEFORE INSERT ON aws WHEN NEW.AwName = 'boom' BEGIN "
           "SELECT RAISE(ABORT, 'refused secret detail'); END;"
           "CREATE TRIGGER probe_late AFTER INSERT ON aws WHEN NEW.AwName = 'late' BEGIN "
           "INSERT INTO probe VALUES (42); END;"
           "CREATE TRIGGER probe_user_late AFTER INSERT ON users WHEN NEW.UserName = 'late' BEGIN "
           "INSERT INTO probe VALUES (42); END;"
           "CREATE TRIGGER probe_user_update AFTER UPDATE ON users WHEN NEW.UserLiveStatus = 5 BEGIN "
           "INSERT INTO probe VALUES (42); END;";
}

class agent_station_test : public ::testing::TestWithParam<backend_profile> {
protected:
    void SetUp() override {
        stores_ = std::make_unique<station_stores>(GetParam(), dir_, "station_");
        baseline_ = stores_->digest();
    }

    std::vector<std::string> expected(const station_case& c) const {
        std::vector<std::string> out;
        for (const auto& line : baseline_)
            if (std::find(c.removed.begin(), c.removed.end(), line) == c.removed.end()) out.push_back(line);
        out.insert(out.end(), c.added.begin(), c.added.end());
        std::sort(out.begin(), out.end());
        return out;
    }

    temp_dir dir_{"qxstation-"};
    std::unique_ptr<station_stores> stores_;
    std::vector<std::string> baseline_;
};

TEST_P(agent_station_test, each_request_gets_one_reply_and_changes_exactly_its_rows) {
    stores_->entities()->execute(probe_sql(GetParam()));
    ASSERT_NE(std::find(baseline_.begin(), baseline_.end(), alice_line), baseline_.end());
    for (const auto& c : station_cases()) {
        SCOPED_TRACE(c.name);
        stores_->reset();
        auto station = stores_->station(c.station);
        const run_result result = stores_->run(*station, c.body);
        EXPECT_TRUE(result.inbox_empty);
        ASSERT_EQ(result.outbox_rows, 1);
        std::string why;
        EXPECT_TRUE(reply_is(result, c.code, c.from, why)) << why;
        EXPECT_EQ(stores_->digest(), expected(c));
    }
}

// Every entry of the action map behind its gate; every other value is unknown to both stations.
TEST_P(agent_station_test, every_action_value_meets_its_gate) {
    const std::vector<std::pair<long, char>> mapped = {
        {1, 'o'},    {2, 'o'},    {3, 'o'},    {4, 'o'},    {5, 'o'},    {6, 'o'},    {7, 'o'},    {1000, 'd'},
        {1001, 'f'}, {1280, 'd'}, {1281, 'n'}, {1282, 'n'}, {1283, 'n'}, {1284, 'n'}, {1285, 'n'}, {1286, 'n'},
        {1287, 'n'}, {1288, 'n'}, {1289, 'n'}, {1291, 'n'}, {1293, 'n'}, {1294, 'n'}, {1299, 'f'}, {1300, 'f'}};
    const std::vector<long> unmapped = {0, 8, 10, 16, 256, 1002, 1290, 1292, 1295, 1298, 1301, 4294967296L + 1};
    for (const bytes& id : {id_default, id_ws1}) {
        auto station = stores_->station(id);
        const bool is_default = id == id_default;
        for (const auto& [action, gate] : mapped) {
            SCOPED_TRACE(std::to_string(action) + (is_default ? " default" : " workstation"));
            const run_result r = stores_->run(*station, "{\"action\":" + std::to_string(action) + "}");
            ASSERT_EQ(r.outbox_rows, 1);
            // 'f': not the default station, and only a file-system agent (neither station here is one).
            const bool refused = (gate == 'd' && !is_default) || (gate == 'n' && is_default) || gate == 'f';
            const long code = r.reply->error.code.get_dirty() ? r.reply->error.code.get() : 0;
            if (refused)
                EXPECT_EQ(code, exception_codes::access_denied) << r.body;
            else
                EXPECT_NE(code, exception_codes::access_denied) << r.body;
        }
        for (long action : unmapped) {
            SCOPED_TRACE(std::to_string(action));
            const run_result r = stores_->run(*station, "{\"action\":" + std::to_string(action) + "}");
            ASSERT_EQ(r.outbox_rows, 1);
            EXPECT_EQ(r.reply->error.code.get(), exception_codes::action_not_found) << r.body;
        }
    }
}

// A user that the console has blocked is not enrolled again by an enrolment sent a second time.
TEST_P(agent_station_test, user_enrolment_sent_again_for_a_blocked_user_is_refused) {
    stores_->entities()->execute("UPDATE users SET UserBlocked = TRUE WHERE UserName = 'alice';");
    auto station = stores_->station(id_ws1);
    const run_result r = stores_->run(*station, request(1282, {user("alice", {0xC1})}));
    ASSERT_EQ(r.outbox_rows, 1);
    ASSERT_TRUE(r.reply->error.code.get_dirty()) << r.body;
    EXPECT_EQ(r.reply->error.code.get(), exception_codes::user_reg) << r.body;
}

// Key-container dates are taken as sent: one that is no time stamp fails neither the enrolment
// nor the update.
TEST_P(agent_station_test, a_key_container_date_that_is_no_time_stamp_is_accepted) {
    for (const std::string& date : {std::string("31.12.2025"), std::string("never"), std::string("2025-02-30T00:00:00")}) {
        for (const auto& [key, body] :
             std::vector<std::pair<std::string, std::string>>{
                 {"1282 created", request(1282, {with(user("zed", {0x61}), "createKKPDate", q(date))})},
                 {"1282 expires", request(1282, {with(user("zed", {0x61}), "expiresKKPDate", q(date))})},
                 {"1285 created", request(1285, {with(upd("alice", {0x71}), "createKKPDate", q(date))})},
                 {"1285 expires", request(1285, {with(upd("alice", {0x71}), "expiresKKPDate", q(date))})}}) {
            SCOPED_TRACE(key + " " + date);
            stores_->reset();
            auto station = stores_->station(id_ws1);
            const run_result r = stores_->run(*station, body);
            ASSERT_EQ(r.outbox_rows, 1);
            std::string why;
            EXPECT_TRUE(reply_is(r, ok, "", why)) << why;
        }
    }
}

// A crash between the handler's commit and the reply's: the request is still in the inbox, and
// the station after the restart answers it once, as the first run would have, with no second row.
TEST_P(agent_station_test, a_request_whose_reply_was_not_stored_is_answered_once_after_a_restart) {
    for (const auto& [id, body, line] : std::vector<std::tuple<bytes, std::string, std::string>>{
             {id_default, request(1280, {reg("ws9", {0x59})}), aw_line("ws9", "10.9.9.9", {0x59})},
             {id_ws1, request(1282, {user("zed", {0x61})}), user_line("zed", "1", {0x61})}}) {
        SCOPED_TRACE(body);
        stores_->reset();
        // The outbox refuses the reply at its commit, as a process killed before it would leave it.
        stores_->messages_db()->execute(
            "CREATE TABLE probe_parent (id INTEGER PRIMARY KEY);"
            "CREATE TABLE probe (x INTEGER REFERENCES probe_parent(id) DEFERRABLE INITIALLY DEFERRED);");
        stores_->messages_db()->execute(
            GetParam().connector == "postgresql"
                ? "CREATE FUNCTION probe_mail() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO probe VALUES "
                  "(42); RETURN NEW; END $$; CREATE TRIGGER probe_mail AFTER INSERT ON messages_mail FOR EACH ROW "
                  "EXECUTE FUNCTION probe_mail();"
                : "CREATE TRIGGER probe_mail AFTER INSERT ON messages_mail BEGIN INSERT INTO probe VALUES (42); END;");
        auto first = stores_->station(id);
        const run_result lost = stores_->run(*first, body);
        EXPECT_EQ(lost.outbox_rows, 0);
        EXPECT_FALSE(lost.inbox_empty);
        std::vector<std::string> want = baseline_;
        want.push_back(line);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(stores_->digest(), want);

        stores_->messages_db()->execute(GetParam().connector == "postgresql"
                                            ? "DROP TABLE probe; DROP TABLE probe_parent; DROP FUNCTION probe_mail() CASCADE;"
                                            : "DROP TRIGGER probe_mail; DROP TABLE probe; DROP TABLE probe_parent;");
        // The restart: a new station, and the inbox replayed from its start.
        auto restarted = stores_->station(id);
        auto replay = std::make_shared<storage_queue_impl>(stores_->messages_db());
        auto row = replay->pop_agent();
        ASSERT_TRUE(row);
        EXPECT_EQ(replay->pop_agent(), nullptr);
        restarted->add_message(row);
        restarted->work_queue();
        const run_result again = stores_->collect(id, {0x11, 0x22});
        EXPECT_TRUE(again.inbox_empty);
        ASSERT_EQ(again.outbox_rows, 1);
        std::string why;
        EXPECT_TRUE(reply_is(again, ok, "", why)) << why;
        EXPECT_EQ(stores_->digest(), want);
        // A row handed over twice is not answered twice.
        restarted->add_message(row);
        restarted->work_queue();
        EXPECT_EQ(stores_->collect(id, {0x11, 0x22}).outbox_rows, 0);
    }
}

TEST_P(agent_station_test, a_run_with_an_empty_queue_does_nothing) {
    auto station = stores_->station(id_ws1);
    station->work_queue();
    EXPECT_EQ(stores_->collect(id_ws1, {}).outbox_rows, 0);
}

TEST_P(agent_station_test, two_queued_requests_are_answered_in_order_one_per_run) {
    auto station = stores_->station(id_ws1);
    for (const auto& [mid, body] : std::vector<std::pair<bytes, std::string>>{
             {{1}, request(1282, {user("zed", {0x61})})}, {{2}, request(1282, {user("zed", {0x62})})}}) {
        bytes plain(body.begin(), body.end());
        auto row = std::make_shared<message_storage>(id_ws1, mid, bytes(16, 0), std::move(plain), bytes(64, 1));
        stores_->messages()->push_agent(row);
        station->add_message(row);
    }
    station->work_queue();
    const run_result first = stores_->collect(id_ws1, {1});
    ASSERT_EQ(first.outbox_rows, 1);
    EXPECT_EQ(first.reply->status.code.get(), 0);
    EXPECT_EQ(station->queued(), 1u);
    station->work_queue();
    const run_result second = stores_->collect(id_ws1, {2});
    ASSERT_EQ(second.outbox_rows, 1);
    EXPECT_EQ(second.reply->error.code.get(), exception_codes::user_reg);
    EXPECT_TRUE(second.inbox_empty);
}

INSTANTIATE_TEST_SUITE_P(backends, agent_station_test, ::testing::Values(sqlite_profile(), pq_profile("qx_station_")),
                         profile_name);

// The audit records of enrolment, received at /dev/log: written after the commit only, with the
// sender as LOGIN and the agent's text escaped.
TEST(agent_station_audit, enrolment_records_follow_their_commit) {
    temp_dir dir("qxstation-audit-");
    auto result = qx_test::capture_syslog(
        [&] {
            log_server::open(dir.file("server.log"));
            station_stores stores(sqlite_profile(), dir);
            stores.entities()->execute(probe_sql(sqlite_profile()));
            auto def = stores.station(id_default);
            auto ws1 = stores.station(id_ws1);
            bool all = stores.run(*def, request(1280, {reg("ws9", {0x59})})).reply->status.code.get_dirty();
            all &= stores.run(*def, request(1280, {reg("ws9", {0x59})})).reply->status.code.get_dirty();  // again
            all &= stores.run(*ws1, request(1282, {user("zed\\n\\u0001x", {0x61})})).reply->status.code.get_dirty();
            all &= stores.run(*ws1, request(1282, {user("alice", {0x62})})).reply->error.code.get() == 3;
            all &= stores.run(*ws1, request(1282, {user("late", {0x63})})).reply->error.code.get() ==
                   exception_codes::db_error;
            log_server::flush();
            log_server::close();
            return all;
        },
        4);
    ASSERT_TRUE(result.ok) << result.error << " (this test needs root: it mounts a private /dev)";
    ASSERT_EQ(result.records.size(), 4u);
    const std::string& ws = result.records[0];
    EXPECT_NE(ws.find("\"ACTION\":\"New workstation(ws9) registered in the system\""), std::string::npos) << ws;
    EXPECT_NE(ws.find("\"LOGIN\":\"59\""), std::string::npos) << ws;
    EXPECT_NE(ws.find("\"RESULT\":\"success\""), std::string::npos) << ws;
    EXPECT_NE(ws.find("qxmgr"), std::string::npos) << ws;
    const std::string& user_record = result.records[1];
    EXPECT_NE(user_record.find("New user(zed\\\\x0a\\\\x01x) registered in the system"), std::string::npos)
        << user_record;
    EXPECT_NE(user_record.find("\"LOGIN\":\"b1\""), std::string::npos) << user_record;
    // The refusal is an error record, no enrolment record.
    EXPECT_NE(result.records[2].find("The user is registered"), std::string::npos) << result.records[2];
    EXPECT_EQ(result.records[2].find("registered in the system"), std::string::npos) << result.records[2];
    // A commit that fails is an error record only.
    EXPECT_NE(result.records[3].find("not committed"), std::string::npos) << result.records[3];
    EXPECT_EQ(result.records[3].find("registered in the system"), std::string::npos) << result.records[3];
    for (const auto& record : result.records) EXPECT_EQ(record.find("records"), std::string::npos) << record;

    // The text log names each request by its message id; no body, container or key reaches it.
    std::ifstream in(dir.file("server.log"));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t started = 0;
    for (auto at = text.find("] agent_station: start processing 1122\n"); at != std::string::npos;
         at = text.find("] agent_station: start processing 1122\n", at + 1))
        ++started;
    EXPECT_EQ(started, 5u) << text;
    EXPECT_NE(text.find("] agent_station: end processing 1122\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] Exception:Internal:The user is registered ("), std::string::npos) << text;
    for (const char* member : {"\"records\"", "armKkp", "kParam", "kPublic", "userName", "AVk="})
        EXPECT_EQ(text.find(member), std::string::npos) << member << " in " << text;
}

// A body the parser refuses: its message quotes what it read, which may be key material. The
// reply gives the sender its own text back; neither log keeps any of it.
TEST(agent_station_audit, a_body_that_does_not_parse_leaves_none_of_it_in_the_logs) {
    temp_dir dir("qxstation-parse-");
    const std::string secret = "U0VDUkVUS0VZU0VDUkVU";
    auto result = qx_test::capture_syslog(
        [&] {
            log_server::open(dir.file("server.log"));
            station_stores stores(sqlite_profile(), dir);
            auto ws1 = stores.station(id_ws1);
            const auto r =
                stores.run(*ws1, R"({"action":1284,"data":{"records":[{"cipherKey":")" + secret + R"(" "uuid":"x"}]}})");
            log_server::flush();
            log_server::close();
            const std::string from = r.reply->error.from.get();
            EXPECT_NE(from.find(secret.substr(0, 8)), std::string::npos) << from;
            return r.reply->error.code.get() == 1;
        },
        1);
    ASSERT_TRUE(result.ok) << result.error << " (this test needs root: it mounts a private /dev)";
    ASSERT_EQ(result.records.size(), 1u);
    qx_test::expect_logs_show_without(result, dir.file("server.log"), "Parse error", secret.substr(0, 8));
}

TEST(agent_station_text, audit_text_escapes_and_cuts_on_a_character_boundary) {
    EXPECT_EQ(agent_station::audit_text("ws\n1\\"), "ws\\x0a1\\\\");
    // A lead byte cut short by a control byte does not carry that byte along unescaped.
    EXPECT_EQ(agent_station::audit_text("a\xc3\n\xe2\x82\t"), "a\xc3\\x0a\xe2\x82\\x09");
    const std::string cyrillic = "\xd0\x96";  // two bytes
    std::string long_text;
    for (int i = 0; i < 100; ++i) long_text += cyrillic;
    const std::string cut = agent_station::audit_text(long_text);
    EXPECT_LE(cut.size(), agent_station::max_audit_text + 3);
    EXPECT_EQ(cut.substr(cut.size() - 3), "...");
    EXPECT_EQ((cut.size() - 3) % 2, 0u);
}

}  // namespace
}  // namespace qx::test::station
