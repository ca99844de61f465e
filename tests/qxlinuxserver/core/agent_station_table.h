// The table that the station's handler tests share: real stores of one back end filled with the
// fixture below, stations built over them, and one case = one request through work_queue, read
// back as the reply stored in the outbox and as values queried from the entity database.
//
// Fixture: workstations A (aws 1, container A1) with user alice and B (aws 2, A2) with user bob;
// file-system agents F (aws 3, A5) and G (aws 4, A6); the built-in "!Agents" (aws 5, D0) is the
// default station D. Resources: 1 alice's, 2 bob's, 3 A's, 4 B's (A granted by an access-list
// entry only), 5 F's, 6 G's (F granted), 7 alice's and discarded. Keys: 1 (resource 1, current),
// 4 (resource 1, old), 2 (resource 5), 3 (resource 6). Events e1 of A and e2 of B.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libcommon/core/message_factory.h"
#include "qxlinuxserver/core/agent_station.h"
#include "qxlinuxserver/core/dynamic_field.h"
#include "qxlinuxserver/queues/storage.h"
#include <sqlite3.h>

#include "tests/qxlinuxserver/core/db/backend_profiles.h"
#include "tests/support/source_path.h"

namespace qx::test {

// The databases of these tests on the PostgreSQL server.
inline const std::string station_db_prefix = "qx_agent_table_";

inline backend_profile station_sqlite() { return sqlite_profile(); }
inline backend_profile station_pq() { return pq_profile(station_db_prefix); }

// An opened store of that profile, made by the shipped DDL script and filled with the fixture.
inline entities_db_ptr make_store(const backend_profile& p, const temp_dir& dir, const std::string& db,
                                  const std::string& script, const std::string& fixture) {
    auto store = entities_creator::create(p.connector, p.connection(dir, db));
    store->load_ddl_file(source_dir() + "/" + p.ddl_dir + "/" + script);
    if (!fixture.empty()) store->execute(p.fixture ? p.fixture(fixture) : fixture);
    return store;
}

// The first field of the first row of a query on the store `db`, as text ("" for none or NULL).
inline std::string first_field(const backend_profile& p, const temp_dir& dir, const std::string& db,
                               const std::string& sql) {
    if (p.name != "sqlite") {
        auto it = pq_databases->databases.find(station_db_prefix + db);
        if (it == pq_databases->databases.end() || !it->second) {
            ADD_FAILURE() << "no database " << db;
            return {};
        }
        return it->second->query(sql);
    }
    sqlite3* handle = nullptr;
    std::string out;
    if (sqlite3_open_v2(dir.file(db + ".sqlite").c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << db;
    } else {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(handle);
        else if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr)
            out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
    }
    sqlite3_close(handle);
    return out;
}

inline const uuid res_uuid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "22222222-0000-4000-8000-%012d", n);
    return uuid(std::string(text));
}
inline const uuid event_uuid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "33333333-0000-4000-8000-%012d", n);
    return uuid(std::string(text));
}
// A uuid that no fixture row has.
inline const uuid new_uuid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "44444444-0000-4000-8000-%012d", n);
    return uuid(std::string(text));
}
inline std::string res_text(int n) { return res_uuid(n).to_string(); }

// The station id of a fixture station by its letter.
inline bytes station_of(char Station) {
    switch (Station) {
        case 'A': return {0xA1};
        case 'B': return {0xA2};
        case 'F': return {0xA5};
        case 'G': return {0xA6};
        case 'U': return {0xA3};  // alice's own container: no workstation of its own
        default: return {0xD0};
    }
}

inline std::string station_fixture(const backend_profile& p) {
    auto b = p.blob;
    auto u = p.uuid_literal;
    const std::string d = "'2024-01-02T03:04:05'";
    std::string s;
    s += "INSERT INTO auth (AuthID, AuthKKPId, AuthKKP, AuthKParam, AuthPublicKey, AuthCreateDate, AuthChangeDate) "
         "VALUES ";
    const char* ids[] = {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "D0"};
    for (int i = 0; i < 8; ++i)
        s += std::string(i ? "," : "") + "(" + std::to_string(i + 1) + ", " + b(ids[i]) + ", " + b("B" + std::to_string(i)) +
             ", " + b("C" + std::to_string(i)) + ", " + b("E" + std::to_string(i)) + ", " + d + ", " + d + ")";
    s += ";";
    s += "INSERT INTO aws (AwID, AuthID, AwName, AwLiveStatus, AwRecType, AwIP, AwBlocked, AwIsDelete, AwAfs, "
         "AwCreateDate, AwChangeDate) VALUES "
         "(1, 1, 'wsa', 3, 1, '10.0.0.1', FALSE, FALSE, FALSE, " + d + ", " + d + "),"
         "(2, 2, 'wsb', 3, 1, '10.0.0.2', FALSE, FALSE, FALSE, " + d + ", " + d + "),"
         "(3, 5, 'afsf', 1, 1, '10.0.0.3', FALSE, FALSE, TRUE, " + d + ", " + d + "),"
         "(4, 6, 'afsg', 1, 1, '10.0.0.4', FALSE, FALSE, TRUE, " + d + ", " + d + "),"
         "(5, 8, '!Agents', 3, 3, '', FALSE, FALSE, FALSE, " + d + ", " + d + ");";
    s += "INSERT INTO users (UserID, UserName, UserLiveStatus, UserRecType, AwID, AuthID, UserCreateDate, "
         "UserChangeDate) VALUES (1, 'alice', 3, 1, 1, 3, " + d + ", " + d + "), (2, 'bob', 3, 1, 2, 4, " + d + ", " + d +
         ");";
    s += "INSERT INTO resources (ResID, ResTemplateID, ResAlgID, ResUUID, ResAccess, ResFolder, ResType, ResSize, "
         "ResFSType, ResMountPoint, ResDescription, ResLiveStatus, ResName, ResInitStatus, ResPrepRequired, "
         "ResIsDelete, ResCreateDate, ResChangeDate) VALUES ";
    for (int i = 1; i <= 7; ++i)
        s += std::string(i > 1 ? "," : "") + "(" + std::to_string(i) + ", 1, 7, " + u(res_uuid(i)) + ", 1, 'f" +
             std::to_string(i) + "', 3, " + std::to_string(10 * i) + ", 2, '/m" + std::to_string(i) + "', 'd" +
             std::to_string(i) + "', " + (i == 7 ? "2" : "3") + ", 'res" + std::to_string(i) + "', 'i" +
             std::to_string(i) + "', FALSE, " + (i == 7 ? "TRUE" : "FALSE") + ", " + d + ", " + d + ")";
    s += ";";
    s += "INSERT INTO users_resources (UsersResID, UsersResResID, UsersResUserID) VALUES (1, 1, 1), (2, 2, 2), (3, 7, 1);";
    s += "INSERT INTO aws_resources (AwsResID, AwsResAwID, AwsResResID) VALUES (1, 1, 3), (2, 2, 4);";
    s += "INSERT INTO afs_resources (AfsResID, AfsResResID, AfsResAfsID) VALUES (1, 5, 3), (2, 6, 4);";
    s += "INSERT INTO resource_keys (ResKeyID, ResID, ResKeyCipherKey, ResKeyCipherKeyKkp, ResKeyExported, ResCurrent, "
         "ResKeyCreateDate) VALUES (1, 1, " + b("11") + ", NULL, 0, TRUE, " + d + "), (2, 5, NULL, " + b("55") +
         ", 0, TRUE, " + d + "), (3, 6, NULL, " + b("66") + ", 0, TRUE, " + d + "), (4, 1, " + b("10") + ", NULL, 1, FALSE, " +
         d + ");";
    s += "INSERT INTO resource_pubkeys (ResPKeyID, ResID, AwID, ResPKeyCipherKey, ResPKeyCreateDate) VALUES "
         "(1, 4, 1, " + b("41") + ", " + d + "), (2, 6, 3, " + b("63") + ", " + d + "), (3, 3, 1, " + b("31") + ", " + d +
         ");";
    s += "INSERT INTO events (EventID, EventUUID, EventAwID, EventHostName, EventUserName, EventType, EventCode, "
         "EventResType, EventResUUID, EventMessage, EventReaded, EventState, EventCreateDate) VALUES "
         "(1, " + u(event_uuid(1)) + ", 1, 'wsa', 'alice', 1, 10, 3, " + u(res_uuid(1)) + ", 'm1', FALSE, 0, " + d + "),"
         "(2, " + u(event_uuid(2)) + ", 2, 'wsb', 'bob', 1, 20, 3, " + u(res_uuid(2)) + ", 'm2', FALSE, 0, " + d + ");";
    s += "INSERT INTO dictionary_evtype (EvTypeID, EvName) VALUES (1, 'login');";
    s += "INSERT INTO dictionary_alg (AlgID, AlgName) VALUES (7, 'gost');";
    s += "INSERT INTO dictionary_fstype (FsTypeID, FsTypeName) VALUES (2, 'ext4');";
    s += "INSERT INTO dictionary_msg (MsgID, MsgMessage) VALUES (5, 'created'), (6, 'deleted');";
    return s;
}

// Every row the handlers may touch, in one text: counts, and the rows still at the fixture's
// change date. A refused request leaves it as it was.
inline const char* const fingerprint_sql =
    "SELECT (SELECT COUNT(*) FROM auth) || '/' || (SELECT COUNT(*) FROM aws) || '/' || (SELECT COUNT(*) FROM aws "
    "WHERE AwChangeDate = '2024-01-02T03:04:05') || '/' || (SELECT COUNT(*) FROM resources) || '/' || (SELECT "
    "COUNT(*) FROM resources WHERE ResChangeDate = '2024-01-02T03:04:05') || '/' || (SELECT COUNT(*) FROM "
    "users_resources) || '/' || (SELECT COUNT(*) FROM aws_resources) || '/' || (SELECT COUNT(*) FROM afs_resources) "
    "|| '/' || (SELECT COUNT(*) FROM resource_keys) || '/' || (SELECT COUNT(*) FROM resource_keys WHERE ResCurrent = "
    "TRUE) || '/' || (SELECT COUNT(*) FROM resource_pubkeys) || '/' || (SELECT COALESCE(SUM(LENGTH("
    "ResPKeyCipherKey)), 0) FROM resource_pubkeys) || '/' || (SELECT COUNT(*) FROM events) || '/' || (SELECT "
    "COALESCE(SUM(EventState), 0) FROM events) || '/' || (SELECT COUNT(*) FROM events WHERE EventReaded = TRUE);";

struct station_case {
    std::string name;
    char station;         // 'A', 'B', 'F', 'G', 'U', or 'D' for the default station
    std::string request;  // the agent's JSON
    long error;           // the reply's error.code, or -1 for a success
    // Queries and the first field each must give afterwards; none and an error: nothing changed.
    std::vector<std::pair<std::string, std::string>> after = {};
    // Texts the reply's JSON holds.
    std::vector<std::string> reply = {};
    // Run before the request (a trigger that makes the commit fail); per back end name.
    std::function<std::string(const backend_profile&)> setup = nullptr;
};

// A commit that fails: a deferred foreign key that a row inserted into Table breaks.
inline std::string commit_breaker(const backend_profile& p, const std::string& Table) {
    std::string s = "CREATE TABLE probe_parent (id INTEGER PRIMARY KEY);"
                    "CREATE TABLE probe (x INTEGER REFERENCES probe_parent(id) DEFERRABLE INITIALLY DEFERRED);";
    if (p.name == "sqlite")
        return s + "CREATE TRIGGER probe_t AFTER INSERT ON " + Table + " BEGIN INSERT INTO probe VALUES (42); END;";
    return s + "CREATE FUNCTION probe_f() RETURNS trigger AS $$ BEGIN INSERT INTO probe VALUES (42); RETURN NEW; END "
               "$$ LANGUAGE plpgsql; CREATE TRIGGER probe_t AFTER INSERT ON " + Table +
           " FOR EACH ROW EXECUTE FUNCTION probe_f();";
}

inline std::string drop_breaker(const backend_profile& p) {
    if (p.name == "sqlite") return "DROP TRIGGER IF EXISTS probe_t; DROP TABLE IF EXISTS probe; DROP TABLE IF EXISTS probe_parent;";
    return "DO $$ DECLARE r record; BEGIN FOR r IN SELECT event_object_table AS t FROM information_schema.triggers "
           "WHERE trigger_name = 'probe_t' LOOP EXECUTE format('DROP TRIGGER probe_t ON %I', r.t); END LOOP; END $$;"
           "DROP FUNCTION IF EXISTS probe_f(); DROP TABLE IF EXISTS probe; DROP TABLE IF EXISTS probe_parent;";
}

// The JSON text without the blanks between its tokens.
inline std::string compact(const std::string& Json) {
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < Json.size(); ++i) {
        const char c = Json[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < Json.size()) out += Json[++i];
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
            out += c;
        } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
            out += c;
        }
    }
    return out;
}

class station_table : public ::testing::TestWithParam<backend_profile> {
protected:
    void SetUp() override {
        const backend_profile& p = GetParam();
        entities_ = make_store(p, dir_, "entities", "entities.sql", station_fixture(p));
        messages_ = std::make_shared<storage_queue_impl>(make_store(p, dir_, "messages", "messages.sql", ""));
        dfield_ = std::make_shared<dynamic_field>();
    }

    // Every table back to the fixture.
    void reset() {
        const backend_profile& p = GetParam();
        if (breaker_) entities_->execute(drop_breaker(p));
        breaker_ = false;
        std::string clear;
        for (const char* table : {"auth", "aws", "users", "resources", "users_resources", "aws_resources",
                                  "afs_resources", "resource_keys", "resource_pubkeys", "events", "dictionary_evtype",
                                  "dictionary_alg", "dictionary_fstype", "dictionary_msg"})
            clear += std::string("DELETE FROM ") + table + ";";
        trans_guard lGuard(entities_);  // one commit, not one per statement
        entities_->execute(clear);
        entities_->execute(p.fixture ? p.fixture(station_fixture(p)) : station_fixture(p));
        lGuard.commit();
        dfield_ = std::make_shared<dynamic_field>();
    }

    std::string query(const std::string& Sql) { return first_field(GetParam(), dir_, "entities", Sql); }

    // The request through a new station's work_queue; the reply's JSON from the outbox.
    std::string send(char Station, const std::string& Request) {
        const bytes lId = station_of(Station);
        auto lStation = std::make_shared<agent_station>(lId, Station == 'D',
                                                        agent_station_services{entities_, messages_, dfield_});
        std::string lText = Request;
        auto lMessage = std::make_shared<message_storage>(lId, bytes(16, ++serial_), bytes(16, 0x01),
                                                          bytes(lText.begin(), lText.end()), bytes(64, 0x02));
        messages_->push_agent(lMessage);
        lStation->add_message(lMessage);
        lStation->work_queue();
        auto lReply = messages_->pop_mail(lId);
        if (!lReply) {
            ADD_FAILURE() << "no reply";
            return {};
        }
        messages_->erase_mail_row(lId, lReply->id.get());
        const bytes& lBody = lReply->message.get();
        return compact(std::string(lBody.begin(), lBody.end()));
    }

    // Runs every case from the fixture; checks the reply and the rows afterwards.
    void run(const std::vector<station_case>& Cases) {
        const backend_profile& p = GetParam();
        for (const auto& c : Cases) {
            SCOPED_TRACE(c.name);
            reset();
            if (c.setup) {
                entities_->execute(c.setup(p));
                breaker_ = true;
            }
            const std::string lBefore = query(fingerprint_sql);
            const std::string lJson = send(c.station, c.request);
            auto lReply = message_factory::deserialize<agent::message>(bytes(lJson.begin(), lJson.end()));
            if (c.error < 0) {
                EXPECT_FALSE(lReply->error.code.get_dirty()) << lJson;
            } else {
                EXPECT_EQ(lReply->error.code.get(), c.error) << lJson;
                EXPECT_FALSE(lReply->status.get_dirty()) << lJson;
            }
            for (const auto& lText : c.reply) {
                EXPECT_NE(lJson.find(lText), std::string::npos) << lText << " in " << lJson;
            }
            if (c.after.empty() && c.error >= 0) {
                EXPECT_EQ(query(fingerprint_sql), lBefore) << "changed by a refusal";
            }
            for (const auto& [lSql, lWant] : c.after) {
                EXPECT_EQ(query(lSql), lWant) << lSql;
            }
        }
    }

    temp_dir dir_;
    entities_db_ptr entities_;
    storage_queue_db_ptr messages_;
    std::shared_ptr<dynamic_field> dfield_;
    unsigned char serial_ = 0;
    bool breaker_ = false;
};

// A request's JSON: the action and the "data" members (already JSON).
inline std::string request(long Action, const std::string& Data = "") {
    return "{\"action\":" + std::to_string(Action) + (Data.empty() ? "" : ",\"data\":{" + Data + "}") + "}";
}
inline std::string records(const std::string& List) { return "\"records\":[" + List + "]"; }

}  // namespace qx::test
