// What the agent station tests share: the entity and message stores of one back end, filled with
// a fixture of workstations, users and built-in accounts; a request run through work_queue from
// its inbox row to its one outbox reply; and a digest of the enrolment rows to compare with.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libcommon/core/message_factory.h"
#include "libcommon/core/records/agent_message.h"
#include "libcommon/ext/cryptoplugin.h"
#include "qxlinuxserver/core/agent_station.h"
#include "qxlinuxserver/core/entities_db.h"
#include "qxlinuxserver/queues/storage.h"
#include "tests/qxlinuxserver/core/db/backend_profiles.h"
#include "tests/support/source_path.h"
#include "tests/support/temp_dir.h"

namespace qx::test::station {

// Station ids of the fixture: the "!Agents" container, workstations in good standing (ws1 new,
// ws2 active), blocked, deleted, in live status 2, and an id that has no workstation.
inline const bytes id_default{0xA0};
inline const bytes id_ws1{0xB1};
inline const bytes id_ws2{0xB2};
inline const bytes id_blocked{0xB3};
inline const bytes id_deleted{0xB4};
inline const bytes id_status2{0xB5};
inline const bytes id_unknown{0xF9};

inline std::string b64(const bytes& Value) {
    gchar* text = g_base64_encode(Value.data(), Value.size());
    std::string out(text);
    g_free(text);
    return out;
}

inline std::string hex(const bytes& Value) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : Value) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

// Key containers: id K has container 01K, key parameter 02K, public key 03K and session key 04K.
inline std::string fixture_sql(const backend_profile& p) {
    auto b = p.blob;
    const std::string d = "'2024-01-02T03:04:05'";
    std::string s = "INSERT INTO auth (AuthID, AuthKKPId, AuthKKP, AuthKParam, AuthPublicKey, AuthSymmKey, "
                    "AuthCreateDate, AuthChangeDate) VALUES ";
    const char* rows[][2] = {{"1", "A0"}, {"2", "B1"}, {"3", "B2"}, {"4", "B3"}, {"5", "B4"}, {"6", "B5"},
                             {"7", "C1"}, {"8", "C2"}, {"9", "C3"}, {"10", "D0"}, {"11", "E0"}};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const std::string k = rows[i][1];
        s += std::string(i ? "," : "") + "(" + rows[i][0] + ", " + b(k) + ", " + b("01" + k) + ", " + b("02" + k) +
             ", " + b("03" + k) + ", " + b("04" + k) + ", " + d + ", " + d + ")";
    }
    s += ";";
    s += "INSERT INTO aws (AwID, AuthID, AwName, AwLiveStatus, AwRecType, AwIP, AwBlocked, AwIsDelete, AwAfs, "
         "AwCreateDate, AwChangeDate) VALUES "
         "(1, 2, 'ws1', 1, 1, '10.0.0.1', FALSE, FALSE, FALSE, " + d + ", " + d + "),"
         "(2, 3, 'ws2', 3, 1, '10.0.0.2', FALSE, FALSE, FALSE, " + d + ", " + d + "),"
         "(3, 4, 'ws3', 3, 1, '10.0.0.3', TRUE, FALSE, FALSE, " + d + ", " + d + "),"
         "(4, 5, 'ws4', 3, 1, '10.0.0.4', FALSE, TRUE, FALSE, " + d + ", " + d + "),"
         "(5, 6, 'ws5', 2, 1, '10.0.0.5', FALSE, FALSE, FALSE, " + d + ", " + d + ");";
    s += "INSERT INTO users (UserID, UserName, UserLiveStatus, UserRecType, UserBlocked, UserIsDelete, AwID, AuthID, "
         "UserCreateKKPDate, UserExpiresKKPDate, UserCreateDate, UserChangeDate) VALUES "
         "(1, '!Agents', 3, 3, FALSE, FALSE, NULL, 1, " + d + ", " + d + ", " + d + ", " + d + "),"
         "(2, 'alice', 1, 1, FALSE, FALSE, 1, 7, " + d + ", " + d + ", " + d + ", " + d + "),"
         "(3, 'bob', 3, 1, FALSE, FALSE, 2, 8, " + d + ", " + d + ", " + d + ", " + d + "),"
         "(4, 'dave', 2, 1, FALSE, TRUE, 1, 9, " + d + ", " + d + ", " + d + ", " + d + "),"
         "(5, '!Server', 3, 3, FALSE, FALSE, NULL, 11, " + d + ", " + d + ", " + d + ", " + d + ");";
    s += "INSERT INTO admins (AdminID, AdminName, AdminLiveStatus, AuthID, AdminBlocked, AdminCreateDate, "
         "AdminChangeDate) VALUES (1, 'root', 3, 10, FALSE, " + d + ", " + d + ");";
    return s;
}

// One line per workstation and user with its key container, and one per key-container row that
// nobody owns, sorted.
inline std::string digest_sql(const backend_profile& p) {
    const bool pq = p.connector == "postgresql";
    auto h = [&](const std::string& x) {
        return "COALESCE(" + (pq ? "encode(" + x + ", 'hex')" : "lower(hex(" + x + "))") + ", '')";
    };
    auto i = [&](const std::string& x) { return "CAST(" + x + " AS " + (pq ? "int" : "integer") + ")"; };
    auto date = [&](const std::string& x) {
        return "COALESCE(" + (pq ? "to_char(" + x + ", 'YYYY-MM-DD\"T\"HH24:MI:SS')" : x) + ", '')";
    };
    const std::string lines =
        "SELECT 'aw|' || a.AwName || '|' || COALESCE(a.AwIP, '') || '|' || a.AwLiveStatus || '|' || a.AwRecType || "
        "'|' || " + i("a.AwBlocked") + " || '|' || " + h("u.AuthKKPId") + " || '|' || " + h("u.AuthKKP") + " || '|' || " +
        h("u.AuthKParam") + " || '|' || " + h("u.AuthPublicKey") + " AS line FROM aws a JOIN auth u ON u.AuthID = a.AuthID "
        "UNION ALL SELECT 'user|' || s.UserName || '|' || COALESCE(CAST(s.AwID AS text), '-') || '|' || s.UserLiveStatus "
        "|| '|' || s.UserRecType || '|' || " + i("s.UserIsDelete") + " || '|' || " + h("u.AuthKKPId") + " || '|' || " +
        h("u.AuthKKP") + " || '|' || " + h("u.AuthKParam") + " || '|' || " + h("u.AuthPublicKey") + " || '|' || " +
        h("u.AuthSymmKey") + " || '|' || " + date("s.UserCreateKKPDate") + " || '|' || " + date("s.UserExpiresKKPDate") +
        " AS line FROM users s JOIN auth u ON u.AuthID = s.AuthID "
        "UNION ALL SELECT 'auth|' || " + h("AuthKKPId") + " AS line FROM auth WHERE AuthID NOT IN (SELECT AuthID FROM aws "
        "WHERE AuthID IS NOT NULL UNION SELECT AuthID FROM users WHERE AuthID IS NOT NULL UNION SELECT AuthID FROM "
        "admins WHERE AuthID IS NOT NULL)";
    return pq ? "SELECT COALESCE(string_agg(line, E'\\n' ORDER BY line), '') FROM (" + lines + ") t;"
              : "SELECT COALESCE(group_concat(line, char(10)), '') FROM (SELECT line FROM (" + lines +
                    ") ORDER BY line);";
}

inline std::vector<std::string> split_lines(const std::string& Text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < Text.size()) {
        std::size_t end = Text.find('\n', start);
        if (end == std::string::npos) end = Text.size();
        out.push_back(Text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The reply that work_queue stored for one request, with the store's state around it.
struct run_result {
    agent::message_ptr reply;
    std::string body;      // the reply's JSON text
    int outbox_rows = 0;   // rows of the station in the outbox afterwards
    bool inbox_empty = false;
};

// Stores on one back end: entities from the shipped DDL plus the fixture, messages from its DDL.
class station_stores {
public:
    station_stores(const backend_profile& Profile, const temp_dir& Dir, const std::string& Prefix = "")
        : profile_(Profile) {
        const std::string ddl = source_dir() + "/" + Profile.ddl_dir + "/";
        entities_conn_ = Profile.connection(Dir, Prefix + "entities");
        entities_ = entities_creator::create(Profile.connector, entities_conn_);
        entities_->load_ddl_file(ddl + "entities.sql");
        auto messages_db = entities_creator::create(Profile.connector, Profile.connection(Dir, Prefix + "messages"));
        messages_db->load_ddl_file(ddl + "messages.sql");
        messages_ = std::make_shared<storage_queue_impl>(messages_db);
        messages_db_ = messages_db;
        reset();
    }

    // Every case starts from the fixture rows and empty queues.
    void reset() {
        for (const char* table : {"users", "aws", "admins", "auth"}) entities_->execute(std::string("DELETE FROM ") + table + ";");
        const std::string fixture = fixture_sql(profile_);
        entities_->execute(profile_.fixture ? profile_.fixture(fixture) : fixture);
        messages_db_->execute("DELETE FROM messages_agent; DELETE FROM messages_mail;");
        // The inbox cursor starts again before the first row.
        messages_ = std::make_shared<storage_queue_impl>(messages_db_);
    }

    std::vector<std::string> digest() const {
        const std::string sql = digest_sql(profile_);
        if (profile_.connector == "postgresql") return split_lines(pg_database::query_uri(entities_conn_, sql));
        sqlite3* db = nullptr;
        std::string out;
        if (sqlite3_open_v2(entities_conn_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
                out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            else
                ADD_FAILURE() << sqlite3_errmsg(db);
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return split_lines(out);
    }

    agent_station_ptr station(const bytes& Id) const {
        return std::make_shared<agent_station>(Id, Id == id_default, agent_station_services{entities_, messages_, nullptr});
    }

    // Stores Body as the station's inbox row, hands it over and runs the station once.
    run_result run(agent_station& Station, const std::string& Body, const bytes& MessageId = {0x11, 0x22}) {
        bytes plain(Body.begin(), Body.end());
        bytes hash = plain.empty() ? bytes(64, 0) : crypto::get_hash(plain);
        auto row = std::make_shared<message_storage>(Station.get_id(), MessageId, bytes(16, 0), std::move(plain), hash);
        messages_->push_agent(row);
        Station.add_message(row);
        Station.work_queue();
        return collect(Station.get_id(), MessageId);
    }

    run_result collect(const bytes& Station, const bytes& MessageId) const {
        run_result out;
        out.inbox_empty = messages_db_->select(db_select::message_agent().id(0)) == nullptr;
        auto mail = messages_->pop_mail(Station);
        while (mail) {
            ++out.outbox_rows;
            EXPECT_EQ(mail->message_id.get(), MessageId);
            EXPECT_EQ(mail->message_iv.get().size(), 16u);
            EXPECT_TRUE(crypto::compare_hash(mail->message.get(), mail->message_hash.get()));
            out.body.assign(mail->message.get().begin(), mail->message.get().end());
            out.reply = message_factory::deserialize<agent::message>(mail->message.get());
            messages_->erase_mail_row(Station, mail->id.get());
            mail = messages_->pop_mail(Station);
        }
        return out;
    }

    const entities_db_ptr& entities() const { return entities_; }
    const storage_queue_db_ptr& messages() const { return messages_; }
    const entities_db_ptr& messages_db() const { return messages_db_; }
    const backend_profile& profile() const { return profile_; }

private:
    backend_profile profile_;
    std::string entities_conn_;
    entities_db_ptr entities_;
    entities_db_ptr messages_db_;
    storage_queue_db_ptr messages_;
};

}  // namespace qx::test::station
