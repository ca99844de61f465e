// The statement catalogue: coverage of both dialects, their agreement, the column defaults, the
// filter fields, and every SQLite text and DDL script against a real SQLite database.
#include "qxlinuxserver/core/db/entities_sql_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>

#include "sqlite_helper.h"

namespace qx {
namespace {

// The three enumerators that have no text in either dialect.
const std::set<sql_index> without_text = {sql_index::none, sql_index::select_agents_config_all,
                                          sql_index::insert_auth_full};

std::string lower(std::string s) {
    // The cast to unsigned char matters, since tolower is undefined for negative char values.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Compares a prefix without regard to case and does not look for a word boundary after it. A text
// shorter than the word simply compares unequal, because substr stops at the end.
bool starts_with_word(const std::string& text, const std::string& word) {
    return lower(text.substr(0, word.size())) == lower(word);
}

// A statement that opens with a common table expression counts as a select, so WITH is accepted
// too.
bool is_select(const std::string& text) {
    return starts_with_word(text, "SELECT") || starts_with_word(text, "WITH");
}

std::string name_of(sql_index index) { return sql_index_name(index); }

// The result aliases of a select: every `AS name` (or `AS "name"`), less cast types and the
// names of common table expressions and subqueries.
std::set<std::string> aliases(const std::string& text) {
    // For example, "AwAfs AS isAfs" gives isAfs. "CAST(x AS bigint)" also matches, and so does a
    // subquery named cte_something, which is why both are skipped below.
    static const std::regex as_alias(R"re(\b[Aa][Ss]\s+"?([A-Za-z_][A-Za-z0-9_]*)"?)re");
    std::set<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), as_alias), end; it != end; ++it) {
        std::string name = (*it)[1];
        if (name == "bigint" || name.rfind("cte_", 0) == 0) {
            continue;
        }
        out.insert(name);
    }
    return out;
}

// Collects :name for SQLite or #name# for PostgreSQL. The result is a multiset, so that a caller
// can see whether a name occurs more than once.
std::multiset<std::string> params(const std::string& text, bool sqlite) {
    // A colon counts only when a letter or underscore follows, so a time format such as '%H:%M:%S'
    // yields no names.
    static const std::regex colon(R"(:([A-Za-z_][A-Za-z0-9_]*))");
    static const std::regex hash(R"(#([A-Za-z_][A-Za-z0-9_]*)#)");
    std::multiset<std::string> out;
    const std::regex& form = sqlite ? colon : hash;
    for (std::sregex_iterator it(text.begin(), text.end(), form), end; it != end; ++it) {
        out.insert((*it)[1]);
    }
    return out;
}

std::set<std::string> unique(const std::multiset<std::string>& names) {
    return {names.begin(), names.end()};
}

TEST(SqlCatalogue, EnumeratorsKeepTheirValues) {
    // The numbers are pinned at points across the whole enumeration, so an enumerator inserted or
    // removed without an explicit value shows up as a shift.
    const std::vector<std::pair<sql_index, int>> values = {
        {sql_index::none, 0},
        {sql_index::select_message_mail, 1},
        {sql_index::select_dic_cmd, 13},
        {sql_index::select_events, 42},
        {sql_index::select_agents_config_all, 69},
        {sql_index::select_resource_afs_uuid, 90},
        {sql_index::select_notify, 97},
        {sql_index::insert_message_mail, 99},
        {sql_index::insert_agents_config, 121},
        {sql_index::insert_afs, 127},
        {sql_index::update_template_set_livestatus, 130},
        {sql_index::update_agents_config, 151},
        {sql_index::update_resource_keykkp, 160},
        {sql_index::remove_access_lists_awid, 165},
        {sql_index::select_aw_station, 200},
        {sql_index::select_reserved_name, 203},
    };
    for (const auto& [index, value] : values) {
        EXPECT_EQ(static_cast<int>(index), value) << name_of(index);
    }
    static_assert(sizeof(sql_index) == 4);
    const auto& all = all_sql_indexes();
    // A new statement changes this count, and the count of texts checked in the next test follows
    // from it.
    EXPECT_EQ(all.size(), 160u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    // In a sorted list equal values stand side by side, so finding no equal neighbours proves that
    // the list has no duplicates.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_STREQ(sql_index_name(sql_index::select_aw_liveStatus), "select_aw_liveStatus");
    // 80 is a gap between enumerators. The name of such a value is an empty string and not a null
    // pointer, so it can be streamed.
    EXPECT_STREQ(sql_index_name(static_cast<sql_index>(80)), "");
}

TEST(SqlCatalogue, EveryStatementHasTextInBothDialects) {
    // The lookups are checked both ways: a missing text fails, and so does a text for an
    // enumerator that should have none.
    for (sql_index index : all_sql_indexes()) {
        bool expected = without_text.count(index) == 0;
        EXPECT_EQ(find_sqlite_sql(index) != nullptr, expected) << name_of(index);
        EXPECT_EQ(find_pq_sql(index) != nullptr, expected) << name_of(index);
    }
    // 160 enumerators less the 3 without text leave 157. Together with the loop above, this rules
    // out entries under values that are no enumerators.
    EXPECT_EQ(sqlite_sql_index.size(), all_sql_indexes().size() - without_text.size());
    EXPECT_EQ(pq_sql_index.size(), sqlite_sql_index.size());
    // Compares addresses: the global name and the accessor must give the same map, not two equal
    // ones.
    EXPECT_EQ(&sqlite_sql_index, &sqlite_statements());
    EXPECT_EQ(&pq_sql_index, &pq_statements());
    EXPECT_EQ(find_sqlite_sql(static_cast<sql_index>(98)), nullptr);
}

TEST(SqlCatalogue, DialectsAgreeOnParametersAndForm) {
    for (const auto& [index, sqlite] : sqlite_sql_index) {
        SCOPED_TRACE(name_of(index));
        const std::string& pq = pq_sql_index.at(index);
        // The same named parameters; PostgreSQL numbers only a name's first occurrence.
        auto pq_params = params(pq, false);
        // Sets are compared because SQLite may repeat a name, as in ":id ... :id", while
        // PostgreSQL marks it once.
        EXPECT_EQ(unique(params(sqlite, true)), unique(pq_params));
        // Equal sizes mean that no name is marked twice in the PostgreSQL text.
        EXPECT_EQ(pq_params.size(), unique(pq_params).size());
        // The colon pattern also matches inside "::bigint" and 'HH24:MI', so this rules out both
        // spellings in PostgreSQL texts. Casts there have to be written as CAST(... AS ...).
        EXPECT_TRUE(params(pq, true).empty()) << pq;
        EXPECT_TRUE(params(sqlite, false).empty()) << sqlite;
        // SQLite functions do not reach PostgreSQL.
        EXPECT_EQ(pq.find("strftime"), std::string::npos);
        EXPECT_EQ(pq.find("datetime"), std::string::npos);
        // Inserts return the new key in PostgreSQL only.
        if (starts_with_word(sqlite, "INSERT")) {
            // The spaces are part of the search, so the word must stand by itself inside the
            // statement and cannot be its last word.
            EXPECT_NE(pq.find(" RETURNING "), std::string::npos);
            EXPECT_EQ(sqlite.find("RETURNING"), std::string::npos);
        }
        // A filter stands in parentheses, once, and only in selects that page.
        bool filtered = has_filter_splice(index);
        for (const std::string* text : {&sqlite, &pq}) {
            // "%s" marks the place where the caller's filter goes in.
            auto first = text->find("%s");
            EXPECT_EQ(first != std::string::npos, filtered) << *text;
            if (filtered) {
                EXPECT_EQ(text->find("%s", first + 1), std::string::npos);
                // The parentheses keep a filter in one piece. In "a AND ( x OR y )" the condition
                // a still applies to both alternatives, while without them y alone would be
                // enough.
                EXPECT_NE(text->find("( %s )"), std::string::npos) << *text;
                EXPECT_TRUE(is_select(*text));
            }
        }
        if (filtered) {
            // The statement itself may use no names but these two, which leaves names such as
            // param_0 free for the filter's own values.
            EXPECT_EQ(unique(params(sqlite, true)), (std::set<std::string>{"limit", "offset"}));
        }
    }
}

TEST(SqlCatalogue, DialectsReturnTheSameAliasesAndAllHaveDefaults) {
    const auto& defaults = storage_row::default_columns;
    for (const auto& [index, sqlite] : sqlite_sql_index) {
        // Inserts, updates and deletes give back no columns in SQLite, so there are no aliases to
        // compare.
        if (!is_select(sqlite)) {
            continue;
        }
        SCOPED_TRACE(name_of(index));
        auto names = aliases(sqlite);
        EXPECT_EQ(names, aliases(pq_sql_index.at(index)));
        for (const std::string& name : names) {
            // An alias without a default makes get_default_row throw db_field, so the select would
            // fail as soon as it is run.
            EXPECT_EQ(defaults.count(name), 1u) << name;
        }
    }
}

TEST(SqlCatalogue, SelectEventsReadsTheEventRecord) {
    // The comparison is exact: a column added to the select fails here just as a lost one does.
    EXPECT_EQ(aliases(*find_sqlite_sql(sql_index::select_events)),
              (std::set<std::string>{"id", "uuid", "hostName", "userName", "eventType", "code",
                                     "resType", "resUuid", "text", "readStatus", "state",
                                     "createDate"}));
}

TEST(SqlCatalogue, MendedPostgresqlTextsKeepTheirConditions) {
    struct check {
        sql_index index;
        std::string needle;
    };
    // Each needle is a piece of condition or form whose loss would still leave valid SQL, so
    // preparing the statement would not reveal it. Without "AwAfs = FALSE", for example, file
    // servers would be listed among workstations.
    const std::vector<check> checks = {
        {sql_index::select_aw_all, "AwAfs = FALSE"},
        {sql_index::select_aw_all_filter, "AwAfs = FALSE"},
        {sql_index::select_afs_all_filter, "FROM aws WHERE AwAfs = TRUE )"},
        {sql_index::select_aw_id, "AwAfs AS isAfs"},
        {sql_index::select_resource_aws_all, "LIMIT NULLIF"},
        {sql_index::select_template_all_filter, "TempIsDelete = FALSE"},
        {sql_index::insert_aws, "#ip#, FALSE,"},
        {sql_index::update_template_delete, "TempIsDelete = TRUE"},
        {sql_index::update_resource_id_discard, "ResIsDelete = TRUE"},
        {sql_index::select_aw_liveStatus, "AwLiveStatus = #liveStatus#"},
        {sql_index::select_access_list_station_id, "WHERE ResID = #resId# AND AwID ="},
        {sql_index::remove_message_mail, "station_id = #station_id# AND message_id = #message_id#"},
    };
    for (const auto& c : checks) {
        EXPECT_NE(pq_sql_index.at(c.index).find(c.needle), std::string::npos)
            << name_of(c.index) << ": " << pq_sql_index.at(c.index);
    }
    // A message id alone is not enough to pick a row, since two stations can hold the same one.
    // The SQLite text must therefore name the station too.
    EXPECT_NE(sqlite_sql_index.at(sql_index::remove_message_mail)
                  .find("station_id = :station_id AND message_id = :message_id"),
              std::string::npos);
}

TEST(DefaultColumns, KeepThePartOrderAndTheFirstEntry) {
    const auto& list = storage_row::default_columns_list();
    // Fatal, because indexes up to 67 are read below.
    ASSERT_GE(list.size(), 68u);
    EXPECT_EQ(list.front().first, "id");
    EXPECT_EQ(list[67].first, "cipherKeyKkp");
    EXPECT_EQ(list[30].first, "size");
    EXPECT_EQ(list[66].first, "text");
    std::set<std::string> distinct;
    for (const auto& entry : list) {
        distinct.insert(entry.first);
    }
    // The list may name a column more than once, while the map holds one entry for each name. Its
    // size must therefore equal the number of distinct names.
    EXPECT_EQ(storage_row::default_columns.size(), distinct.size());
    // The back end of PostgreSQL matches result names without regard to case.
    std::set<std::string> folded;
    for (const auto& name : distinct) {
        // insert() reports false when the folded name is already there, that is, when two names
        // differ only in case.
        EXPECT_TRUE(folded.insert(lower(name)).second) << name;
    }
}

TEST(DefaultColumns, TypesAndDefaults) {
    // Index of the variant alternative: 1 long, 2 long long, 3 bool, 4 text, 5 bytes, 6 uuid.
    const std::map<std::string, std::size_t> types = {
        {"id", 2},          {"templateId", 2},    {"keyId", 2},          {"resType", 1},
        {"uuid", 6},        {"size", 1},          {"name", 4},           {"access", 1},
        {"authKKPId", 5},   {"readyReq", 3},      {"recType", 1},        {"isBlocked", 3},
        {"authId", 2},      {"eventType", 1},     {"exported", 1},       {"msgId", 2},
        {"text", 4},        {"resUuid", 6},       {"message_size", 1},   {"totalCount", 2},
        {"isAfs", 3},       {"severity", 1},      {"cipherKeyKkp", 5},   {"station_id", 5},
        {"bindingRevision", 2}, {"dfield", 4},    {"donline", 1},        {"kkpId", 5},
        {"kkp", 5},         {"kParam", 5},        {"kPublic", 5},        {"preprequired", 3},
    };
    // The name is copied into a reference of its own because the lambda below captures it, and in
    // C++17 a structured binding cannot be captured.
    for (const auto& entry : types) {
        const std::string& name = entry.first;
        const auto type = entry.second;
        ASSERT_EQ(storage_row::default_columns.count(name), 1u) << name;
        const columns_value& value = storage_row::default_columns.at(name);
        // The alternative is compared by index, so long and long long count as different types. A
        // reader that calls std::get with the wrong one would throw.
        EXPECT_EQ(value.index(), type) << name;
        // Besides the type, the default has to be the empty value of that type: a null uuid, an
        // empty text or byte string, zero or false.
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, uuid>) {
                    EXPECT_TRUE(v.is_null()) << name;
                } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bytes>) {
                    EXPECT_TRUE(v.empty()) << name;
                } else if constexpr (!std::is_same_v<T, db_null>) {
                    // db_null is left out of this branch, but it cannot slip through: its index
                    // differs from all those in the table and has already failed above.
                    EXPECT_EQ(v, T{}) << name;
                }
            },
            value);
    }
}

// Every key of the records that rows are read into or stored from, with its record type.
TEST(DefaultColumns, CoverEveryRowRecordKey) {
    const std::map<std::string, std::size_t> keys = {
        {"id", 2}, {"hostName", 4}, {"ip", 4}, {"description", 4}, {"createDate", 4},
        {"changeDate", 4}, {"isBlocked", 3}, {"liveStatus", 1}, {"recType", 1},
        {"diagStatus", 4}, {"diagListing", 4}, {"userName", 4}, {"lastSessionDate", 4},
        {"awId", 2}, {"expiresKKPDate", 4}, {"createKKPDate", 4}, {"publicKey", 5},
        {"mainSecret", 5}, {"publicMainSecret", 5}, {"authKKP", 5}, {"authKKPId", 5},
        {"authKParam", 5}, {"authSymmKey", 5}, {"authPublicKey", 5}, {"algId", 2},
        {"resType", 1}, {"fsType", 1}, {"size", 1}, {"name", 4}, {"mountPoint", 4},
        {"access", 1}, {"folder", 4}, {"uuid", 6}, {"preprequired", 3}, {"templateId", 2},
        {"userId", 2}, {"initStatus", 4}, {"cipherKey", 5}, {"dfield", 4}, {"exported", 1},
        {"afsId", 2}, {"cipherKeyKkp", 5}, {"text", 4}, {"eventType", 1}, {"readStatus", 3},
        {"state", 1}, {"code", 1}, {"resUuid", 6}, {"severity", 1}, {"title", 4},
        {"msgId", 2}, {"resId", 2}, {"policy", 4}, {"donline", 1}, {"kkpId", 5}, {"kkp", 5},
        {"kParam", 5}, {"kPublic", 5}, {"bindingRevision", 2}, {"station_id", 5},
        {"message", 5}, {"message_iv", 5}, {"message_hash", 5}, {"message_size", 1},
        {"message_id", 5},
    };
    for (const auto& [name, type] : keys) {
        auto it = storage_row::default_columns.find(name);
        // Fatal, because the iterator is dereferenced below.
        ASSERT_NE(it, storage_row::default_columns.end()) << name;
        // A text key of a record may sit on a uuid column (the console's event record).
        if (!(type == 4 && it->second.index() == 6)) {
            // Reached for all pairs except a text key on a uuid column. The opposite case, a uuid
            // key on a text column, still fails.
            EXPECT_EQ(it->second.index(), type) << name;
        }
    }
}

TEST(FilterFields, EveryFilteredSelectPermitsItsAliases) {
    int filtered = 0;
    for (sql_index index : all_sql_indexes()) {
        SCOPED_TRACE(name_of(index));
        const sql_field_set& fields = filter_fields(index);
        if (!has_filter_splice(index)) {
            // A select without a place for a filter must not permit any field.
            EXPECT_TRUE(fields.empty());
            continue;
        }
        ++filtered;
        auto names = aliases(*find_sqlite_sql(index));
        // totalCount is the number of rows that pass the filter, so it cannot be a condition of
        // that filter.
        names.erase("totalCount");
        EXPECT_EQ(std::set<std::string>(fields.begin(), fields.end()), names);
    }
    // The count guards against an empty success: if no select were recognised as filtered, the
    // loop would check nothing and pass.
    EXPECT_EQ(filtered, 10);
    EXPECT_EQ(filter_fields(sql_index::select_aw_all_filter).count("hostName"), 1u);
    // Callers filter by alias and not by table column, so hostName is accepted and AwName is not.
    EXPECT_EQ(filter_fields(sql_index::select_aw_all_filter).count("AwName"), 0u);
}

// The tables and columns every statement relies on, by script.
struct schema_table {
    // The name of the script that creates the table, without directory or suffix, as script_path
    // takes it.
    const char* script;
    const char* table;
    // The order has no meaning, and columns beyond these are allowed. The test looks only for
    // missing ones.
    std::vector<const char*> columns;
};

const std::vector<schema_table>& schema() {
    // Built on the first call and shared by later ones, so the reference stays valid for the rest
    // of the run.
    static const std::vector<schema_table> tables = {
        {"entities", "auth", {"AuthID", "AuthKKPId", "AuthKKP", "AuthKParam", "AuthPublicKey",
                              "AuthSymmKey", "AuthCreateDate", "AuthChangeDate"}},
        {"entities", "aws", {"AwID", "AuthID", "AwName", "AwLiveStatus", "AwRecType", "AwIP",
                             "AwBlocked", "AwIsDelete", "AwDiagStatus", "AwDiagListing",
                             "AwDescription", "AwAfs", "AwCreateDate", "AwChangeDate"}},
        {"entities", "users", {"UserID", "UserName", "UserLiveStatus", "UserRecType",
                               "UserBlocked", "UserIsDelete", "AwID", "AuthID",
                               "UserCreateKKPDate", "UserExpiresKKPDate", "UserCreateDate",
                               "UserChangeDate", "UserLastSessionDate"}},
        {"entities", "admins", {"AdminID", "AdminName", "AdminLiveStatus", "AuthID",
                                "AdminBlocked", "AdminMainSecret", "AdminPublicKey",
                                "AdminPublicMainSecret", "AdminCreateDate", "AdminChangeDate"}},
        {"entities", "main_keypair", {"KpID", "KpKKP", "KpPublicKey"}},
        {"entities", "config", {"CfgID", "CfgDbVersion", "CfgAppVersion"}},
        {"entities", "templates", {"TempID", "TempName", "TempType", "TempRecType", "TempSize",
                                   "TempFSType", "TempAlgID", "TempMountPoint", "TempDescription",
                                   "TempLiveStatus", "TempAccess", "TempFolder", "TempUUID",
                                   "TempPrepRequired", "TempIsDelete", "TempCreateDate",
                                   "TempChangeDate"}},
        {"entities", "aws_templates", {"AwsTempID", "AwsTempAwID", "AwsTempTempID"}},
        {"entities", "resources", {"ResID", "ResTemplateID", "ResAlgID", "ResUUID", "ResAccess",
                                   "ResFolder", "ResType", "ResSize", "ResFSType",
                                   "ResMountPoint", "ResDescription", "ResLiveStatus", "ResName",
                                   "ResInitStatus", "ResPrepRequired", "ResIsDelete",
                                   "ResCreateDate", "ResChangeDate"}},
        {"entities", "resource_keys", {"ResKeyID", "ResID", "ResKeyCipherKey",
                                       "ResKeyCipherKeyKkp", "ResKeyExported", "ResCurrent",
                                       "ResKeyCreateDate"}},
        {"entities", "resource_journal", {"ResJID", "MsgID", "ResID", "ResJCreateDate"}},
        {"entities", "resource_pubkeys", {"ResPKeyID", "ResID", "AwID", "ResPKeyCipherKey",
                                          "ResPKeyCreateDate"}},
        {"entities", "aws_resources", {"AwsResID", "AwsResAwID", "AwsResResID"}},
        {"entities", "users_resources", {"UsersResID", "UsersResResID", "UsersResUserID"}},
        {"entities", "afs_resources", {"AfsResID", "AfsResResID", "AfsResAfsID"}},
        {"entities", "aws_config", {"AwcID", "AwcPolicy"}},
        {"entities", "events", {"EventID", "EventUUID", "EventHostName", "EventUserName",
                                "EventType", "EventCode", "EventResType", "EventResUUID",
                                "EventMessage", "EventReaded", "EventState", "EventCreateDate"}},
        {"entities", "dictionary_evtype", {"EvTypeID", "EvName"}},
        {"entities", "dictionary_res", {"ResID", "ResName"}},
        {"entities", "dictionary_alg", {"AlgID", "AlgName"}},
        {"entities", "dictionary_fstype", {"FsTypeID", "FsTypeName"}},
        {"entities", "dictionary_rectype", {"TypeID", "TypeName"}},
        {"entities", "dictionary_status", {"StatusID", "StatusName"}},
        {"entities", "dictionary_msg", {"MsgID", "MsgMessage"}},
        {"entities", "dictionary_cmd", {"CmdID", "CmdName"}},
        {"messages", "messages_agent", {"id", "station_id", "message_id", "message_size",
                                        "message_iv", "message_hash", "message"}},
        {"messages", "messages_mail", {"id", "station_id", "message_id", "message_size",
                                       "message_iv", "message_hash", "message"}},
        {"events", "aws_events", {"AweId", "AweDescription", "AweTitle", "AweMessage",
                                  "AweSeverity", "AweCreateDate"}},
    };
    return tables;
}

// For "sqlite" and "entities" this gives data/ddl/sqlite/entities.sql, a relative path.
std::string script_path(const std::string& dialect, const std::string& name) {
    return "data/ddl/" + dialect + "/" + name + ".sql";
}

TEST(SqliteDdl, EachScriptCreatesItsTablesAndRunsTwice) {
    for (const char* script : {"entities", "messages", "events"}) {
        SCOPED_TRACE(script);
        // Each script gets a database of its own, so it cannot rely on tables that another script
        // creates.
        test::sqlite_db db;
        ASSERT_NO_THROW(db.load(script_path("sqlite", script)));
        // The second load finds all the tables in place and must not fail on them.
        ASSERT_NO_THROW(db.load(script_path("sqlite", script)));
        for (const auto& table : schema()) {
            if (std::string(table.script) != script) {
                continue;
            }
            auto rows = db.run_text(std::string("SELECT name AS name FROM pragma_table_info('") +
                                        table.table + "');",
                                    {});
            std::set<std::string> have;
            for (auto& row : rows) {
                // SQLite compares column names without regard to case, so the check does the same.
                have.insert(lower(std::get<std::string>(row["name"])));
            }
            for (const char* column : table.columns) {
                EXPECT_EQ(have.count(lower(column)), 1u) << table.table << "." << column;
            }
        }
    }
}

TEST(SqliteDdl, SeedsTheVersionRowAndTheKnownDictionaries) {
    test::sqlite_db db;
    db.load(script_path("sqlite", "entities"));
    // Loaded twice on purpose: the single configuration row and the dictionary sizes below show
    // that the seeds are not inserted again.
    db.load(script_path("sqlite", "entities"));
    auto config = db.run(sql_index::select_config, {});
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(std::get<long long>(config[0]["id"]), 1);
    EXPECT_EQ(std::get<std::string>(config[0]["dbversion"]), "2.3.0");
    EXPECT_EQ(config[0].count("appversion"), 0u);  // NULL until the server records itself
    // The update takes no id, because the table has just the one row.
    db.run(sql_index::update_config, {{"appversion", std::string("2.3.0")}});
    EXPECT_EQ(std::get<std::string>(db.run(sql_index::select_config, {})[0]["appversion"]),
              "2.3.0");
    // The counts are exact, so another entry in either dictionary has to be added here too.
    EXPECT_EQ(db.run(sql_index::select_dic_rectype, {}).size(), 3u);
    EXPECT_EQ(db.run(sql_index::select_dic_status, {}).size(), 6u);
}

// All stores in one database, so that every statement finds its tables.
void load_all(test::sqlite_db& db) {
    for (const char* script : {"entities", "messages", "events"}) {
        db.load(script_path("sqlite", script));
    }
}

TEST(SqliteStatements, EveryTextPreparesAndNamesOnlyKnownColumns) {
    test::sqlite_db db;
    load_all(db);
    for (const auto& [index, text] : sqlite_sql_index) {
        SCOPED_TRACE(name_of(index));
        // "1=1" fills the place of the filter with a condition that is always true, since a bare
        // "%s" would not parse.
        std::string sql = test::splice(text, "1=1");
        sqlite3_stmt* stmt = nullptr;
        // Preparing runs nothing, but it resolves the tables, columns and functions, so a misspelt
        // name fails here without any data.
        ASSERT_EQ(sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db.handle()) << "\n" << sql;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            // These are the names SQLite itself reports. This covers what the pattern in aliases()
            // cannot see, such as a result column without an alias.
            EXPECT_EQ(storage_row::default_columns.count(sqlite3_column_name(stmt, i)), 1u)
                << sqlite3_column_name(stmt, i);
        }
        // A statement that is still open would keep the connection from closing. When the
        // assertion above fails, SQLite has set the pointer to null, so there is nothing to
        // release.
        sqlite3_finalize(stmt);
    }
}

TEST(SqliteStatements, EveryPermittedFieldFilters) {
    test::sqlite_db db;
    load_all(db);
    for (sql_index index : all_sql_indexes()) {
        // The set is empty for selects without a filter, so they are passed over here.
        for (const std::string& field : filter_fields(index)) {
            // The value is bound as :param_0, and only the field name becomes part of the text.
            std::string sql = test::splice(*find_sqlite_sql(index), " " + field + " = :param_0 ");
            // An empty message means the text was prepared; otherwise the message appears in the
            // failure.
            EXPECT_EQ(db.prepare_error(sql), "") << name_of(index) << " " << field;
        }
    }
}

class SqliteLive : public ::testing::Test {
protected:
    void SetUp() override { load_all(db_); }

    // Adds the key container first and then the station that refers to it. The tests later look
    // stations up by the one-byte kkp, so it must differ between the stations of a test.
    long long add_station(const std::string& host, bool afs, unsigned char kkp) {
        db_.run(sql_index::insert_auth, {{"authKKPId", bytes{kkp}}, {"authKKP", bytes{1, 2}},
                                         {"authKParam", bytes{3}}, {"authPublicKey", bytes{4}}});
        // Has to be read before the next insert, which replaces the last id.
        long long auth = db_.last_id();
        // The host name also serves as the address, which is enough where a test looks at neither.
        sql_param p = {{"authId", auth}, {"hostName", host}, {"liveStatus", 1L}, {"ip", host}};
        if (afs) {
            db_.run(sql_index::insert_afs, p);
        } else {
            // The record type is given for workstations only; the insert for file servers goes
            // without it.
            p["recType"] = 1L;
            db_.run(sql_index::insert_aws, p);
        }
        return db_.last_id();
    }

    // Adds a resource without any key or link to a station. Tests that need those insert them
    // afterwards, by the uuid or by the id returned here.
    long long add_resource(const uuid& id, long type) {
        db_.run(sql_index::insert_resource,
                {{"templateId", 0LL}, {"algId", 1LL}, {"uuid", id}, {"access", 1L},
                 {"folder", std::string("/f")}, {"resType", type}, {"size", 10L},
                 {"fsType", 1L}, {"mountPoint", std::string("/m")},
                 {"description", std::string("d")}, {"liveStatus", 1L},
                 {"name", std::string("r")}, {"initStatus", std::string("i")},
                 {"preprequired", false}});
        return db_.last_id();
    }

    test::sqlite_db db_;
};

TEST_F(SqliteLive, WorkstationsAndFileServersStayApart) {
    long long aw = add_station("ws1", false, 1);
    long long afs = add_station("fs1", true, 2);
    const sql_param page = {{"limit", 100LL}, {"offset", 0LL}};
    auto aws = db_.run(sql_index::select_aw_all, page);
    // Both kinds of station share the table aws, so a second row here would be the file server.
    ASSERT_EQ(aws.size(), 1u);
    EXPECT_EQ(std::get<long long>(aws[0]["id"]), aw);
    EXPECT_FALSE(std::get<bool>(aws[0]["isBlocked"]));
    EXPECT_EQ(std::get<long long>(aws[0]["totalCount"]), 1);
    auto afss = db_.run(sql_index::select_afs_all, page);
    ASSERT_EQ(afss.size(), 1u);
    EXPECT_EQ(std::get<long long>(afss[0]["id"]), afs);
    EXPECT_FALSE(std::get<bool>(db_.run(sql_index::select_aw_id, {{"id", aw}})[0]["isAfs"]));
    EXPECT_TRUE(std::get<bool>(db_.run(sql_index::select_aw_id, {{"id", afs}})[0]["isAfs"]));
    // An OR inside the filter does not reach the file server.
    auto filtered = db_.run(sql_index::select_aw_all_filter, page, "id = 0 OR 1 = 1");
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(std::get<long long>(filtered[0]["id"]), aw);
    // Joined without parentheses, "AwAfs = TRUE AND hostName = 'ws1' OR 1 = 1" would be true for
    // every station. One row shows that the filter stays inside its parentheses.
    filtered = db_.run(sql_index::select_afs_all_filter, page, "hostName = 'ws1' OR 1 = 1");
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(std::get<long long>(filtered[0]["id"]), afs);
    // Filtered by alias; the count is that of the filtered rows.
    add_station("ws2", false, 3);
    filtered = db_.run(sql_index::select_aw_all_filter, page, "hostName = 'ws2'");
    ASSERT_EQ(filtered.size(), 1u);
    // Two workstations exist by now, so a count taken before the filter would be 2.
    EXPECT_EQ(std::get<long long>(filtered[0]["totalCount"]), 1);
    // Workstations only: the file server in that status is not among them.
    EXPECT_EQ(db_.run(sql_index::select_aw_liveStatus, {{"liveStatus", 1L}}).size(), 2u);
    EXPECT_EQ(db_.run(sql_index::select_aw_noblocked, {{"InList", aw}}).size(), 1u);
    // The workstation is found from its container identifier.
    db_.run(sql_index::update_aw_host, {{"ip", std::string("10.0.0.9")},
                                        {"hostName", std::string("ws1b")},
                                        {"authKKPId", bytes{1}}});
    // One row changed: the container identifier 1 belongs to the first workstation alone.
    EXPECT_EQ(db_.changes(), 1);
    EXPECT_EQ(std::get<std::string>(db_.run(sql_index::select_aw_id, {{"id", aw}})[0]["ip"]),
              "10.0.0.9");
    EXPECT_EQ(db_.run(sql_index::select_auth_afs_kkpid_afsid, {{"afsId", afs}}).size(), 1u);
    // The workstation has a container as well, but this select accepts file servers only.
    EXPECT_EQ(db_.run(sql_index::select_auth_afs_kkpid_afsid, {{"afsId", aw}}).size(), 0u);
}

TEST_F(SqliteLive, UsersAreNewUnblockedAndUndeleted) {
    long long aw = add_station("ws1", false, 1);
    // The insert says nothing about blocking or deletion. The checks below show that both start
    // out as false.
    db_.run(sql_index::insert_users_short, {{"userName", std::string("alice")},
                                            {"liveStatus", 1L}, {"recType", 1L}, {"awId", aw},
                                            {"authId", 1LL}});
    long long user = db_.last_id();
    auto rows = db_.run(sql_index::select_users_noblocked, {{"InList", user}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(std::get<bool>(rows[0]["isBlocked"]));
    // The user has never had a session, so the column is NULL and its key is missing from the row.
    EXPECT_EQ(rows[0].count("lastSessionDate"), 0u);
    // The form is like 2024-05-06T07:08:09: 10 characters of date, the 'T' at index 10 and 8
    // characters of time, 19 in all.
    EXPECT_EQ(std::get<std::string>(rows[0]["createDate"]).size(), 19u);
    EXPECT_EQ(std::get<std::string>(rows[0]["createDate"])[10], 'T');
    db_.run(sql_index::update_user_set_blocked, {{"isBlocked", true}, {"id", user}});
    EXPECT_TRUE(db_.run(sql_index::select_users_noblocked, {{"InList", user}}).empty());
    // The station is given by its container identifier and not by its row id.
    auto by_station = db_.run(sql_index::select_users_username_station_id,
                              {{"userName", std::string("alice")}, {"authKKPId", bytes{1}}});
    ASSERT_EQ(by_station.size(), 1u);
    EXPECT_EQ(std::get<long long>(by_station[0]["awId"]), aw);
    EXPECT_EQ(db_.run(sql_index::select_auth_aws_kkpid_userid, {{"userId", user}}).size(), 1u);
}

TEST_F(SqliteLive, ContainerReplacementClearsTheSessionKey) {
    add_station("ws1", false, 7);
    // A session key is stored first, since without one the check at the end would prove nothing.
    db_.run(sql_index::update_auth_kkpid_symmkey, {{"authSymmKey", bytes{9, 9}},
                                                   {"authKKPId", bytes{7}}});
    auto before = db_.run(sql_index::select_auth_kkpid, {{"authKKPId", bytes{7}}});
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(std::get<bytes>(before[0]["authSymmKey"]), (bytes{9, 9}));
    // The row is found by its id because the container identifier itself changes, from 7 to 8.
    db_.run(sql_index::update_auth_id, {{"authKKP", bytes{5}}, {"authKKPId", bytes{8}},
                                        {"authKParam", bytes{6}}, {"authPublicKey", bytes{7}},
                                        {"id", std::get<long long>(before[0]["id"])}});
    auto after = db_.run(sql_index::select_auth_kkpid, {{"authKKPId", bytes{8}}});
    ASSERT_EQ(after.size(), 1u);
    // The key must be present with an empty value. Had the column been set to NULL, it would be
    // missing from the row and std::get would throw.
    EXPECT_TRUE(std::get<bytes>(after[0]["authSymmKey"]).empty());
    // The agent's container is found with or without a matching workstation.
    EXPECT_EQ(db_.run(sql_index::select_auth_kkpid_agent, {{"authKKPId", bytes{8}}}).size(), 1u);
}

TEST_F(SqliteLive, MailConfirmationRemovesOnlyTheStationsRow) {
    // Both mails carry the same message id 42 and differ only in the station, so a delete by
    // message id alone would remove two rows.
    auto mail = [&](unsigned char station) {
        db_.run(sql_index::insert_message_mail,
                {{"station_id", bytes{station}}, {"message_id", bytes{42}}, {"message_size", 1L},
                 {"message_iv", bytes{0}}, {"message_hash", bytes{0}}, {"message", bytes{'x'}}});
        return db_.last_id();
    };
    mail(1);
    long long other = mail(2);
    db_.run(sql_index::remove_message_mail, {{"station_id", bytes{1}}, {"message_id", bytes{42}}});
    EXPECT_EQ(db_.changes(), 1);
    // The id is a cursor: the select looks for rows after it, and 0 lies before all of them.
    auto left = db_.run(sql_index::select_message_mail, {{"id", 0LL}});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(std::get<long long>(left[0]["id"]), other);
}

TEST_F(SqliteLive, MessageIdsKeepRisingAfterTheTableWasEmptied) {
    // The ids alone matter in this test, so the messages are identical.
    auto push = [&] {
        db_.run(sql_index::insert_message_agent,
                {{"station_id", bytes{1}}, {"message_id", bytes{1}}, {"message_size", 1L},
                 {"message_iv", bytes{0}}, {"message_hash", bytes{0}}, {"message", bytes{'x'}}});
        return db_.last_id();
    };
    push();
    long long last = push();
    // The inbox select gives the first row after the cursor.
    for (auto rows = db_.run(sql_index::select_message_agent, {{"id", 0LL}}); !rows.empty();
         rows = db_.run(sql_index::select_message_agent, {{"id", 0LL}}))
        db_.run(sql_index::remove_message_agent, {{"id", rows[0]["id"]}});
    EXPECT_TRUE(db_.run(sql_index::select_message_agent, {{"id", 0LL}}).empty());
    // Without AUTOINCREMENT, SQLite numbers from the highest row present, so an emptied table
    // would start over at 1. With ids 1 and 2 used and removed, the next one has to be above 2.
    EXPECT_GT(push(), last);
    // A reader whose cursor stands at the last id it saw still finds the new message. With a
    // reused id it would miss it.
    EXPECT_EQ(db_.run(sql_index::select_message_agent, {{"id", last}}).size(), 1u);
}

TEST_F(SqliteLive, TemplatesAreDeletedOnlyWhenNewAndNotSystem) {
    auto add = [&](long rec_type, long live) {
        db_.run(sql_index::insert_template,
                {{"name", std::string("t")}, {"algId", 1LL}, {"resType", 1L},
                 {"recType", rec_type}, {"size", 1L}, {"fsType", 1L}, {"access", 1L},
                 {"folder", std::string("/")}, {"uuid", uuid::generate()},
                 {"mountPoint", std::string("/m")}, {"description", std::string("")},
                 {"liveStatus", live}, {"preprequired", true}});
        return db_.last_id();
    };
    // Record type, live status and the expected number of rows changed. Only the first is both
    // ordinary and new; the second fails on its record type 3 and the third on its live status 3.
    const std::vector<std::tuple<long, long, int>> cases = {{1, 1, 1}, {3, 1, 0}, {1, 3, 0}};
    for (const auto& [rec_type, live, changed] : cases) {
        long long id = add(rec_type, live);
        db_.run(sql_index::update_template_delete, {{"id", id}});
        EXPECT_EQ(db_.changes(), changed) << rec_type << "/" << live;
        // A deleted template is no longer found by its id: 1 - 1 gives no row, and 1 - 0 gives the
        // row that was kept.
        EXPECT_EQ(db_.run(sql_index::select_template_id, {{"id", id}}).size(),
                  static_cast<std::size_t>(1 - changed));
    }
    // A negative limit means no limit in SQLite.
    auto all = db_.run(sql_index::select_template_all, {{"limit", -1LL}, {"offset", 0LL}});
    // Three templates were added and one was deleted.
    EXPECT_EQ(all.size(), 2u);
    EXPECT_TRUE(std::get<bool>(all[0]["preprequired"]));
}

TEST_F(SqliteLive, ResourcesJoinOnlyTheCurrentKey) {
    uuid id = uuid::generate();
    long long res = add_resource(id, 1);
    long long aw = add_station("ws1", false, 1);
    long long aw2 = add_station("ws2", false, 2);
    // The first link names the workstation by row id, the next one by its container identifier.
    // Both must end up in the same table.
    db_.run(sql_index::insert_aws_resources_awid, {{"resId", res}, {"awId", aw}});
    db_.run(sql_index::insert_aws_resources_stationid, {{"resId", res}, {"authKKPId", bytes{2}}});
    auto rows = db_.run(sql_index::select_resource_type, {{"resType", 1L}});
    ASSERT_EQ(rows.size(), 1u);
    // A resource without a key still appears; only its key columns are missing.
    EXPECT_EQ(rows[0].count("exported"), 0u);  // no current key yet
    EXPECT_EQ(std::get<uuid>(rows[0]["uuid"]), id);
    // The order matters from here on. The first key is stored and marked as exported, then it
    // gives up its place as the current key, and only then does the second key come in.
    db_.run(sql_index::insert_resource_key, {{"cipherKey", bytes{1}}, {"uuid", id}});
    db_.run(sql_index::update_resource_key_exported, {{"uuid", id}});
    db_.run(sql_index::update_resource_keykkp, {{"uuid", id}});
    db_.run(sql_index::insert_resource_keykkp, {{"cipherKeyKkp", bytes{2}}, {"uuid", id}});
    rows = db_.run(sql_index::select_resources_uuid_cipherkeykkp, {{"uuid", id}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<bytes>(rows[0]["cipherKeyKkp"]), (bytes{2}));
    // The current key was stored with cipherKeyKkp only. If the first key were still joined, its
    // cipherKey would be in this row.
    EXPECT_EQ(db_.run(sql_index::select_resources_uuid_cipherkey, {{"uuid", id}})[0].count(
                  "cipherKey"),
              0u);
    // Two workstation links, still one row and a count of one.
    auto all = db_.run(sql_index::select_resource_all, {{"limit", 100LL}, {"offset", 0LL}});
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(std::get<long long>(all[0]["totalCount"]), 1);
    // The first key was marked as exported and the second was not, so 0 shows that the second one
    // is joined.
    EXPECT_EQ(std::get<long>(all[0]["exported"]), 0);
    // This filter names a table column directly and not an alias, with its value bound beside
    // limit and offset.
    auto by_aw = db_.run(sql_index::select_resource_all_filter,
                         {{"limit", 100LL}, {"offset", 0LL}, {"param_0", aw2}},
                         "aws_resources.AwsResAwID = :param_0");
    ASSERT_EQ(by_aw.size(), 1u);
    // The resource is linked to two workstations, and the row must carry the one that was filtered
    // for.
    EXPECT_EQ(std::get<long long>(by_aw[0]["awId"]), aw2);
    EXPECT_EQ(db_.run(sql_index::select_resources_awid, {{"id", aw}}).size(), 1u);
    EXPECT_EQ(db_.run(sql_index::select_aws_resources_resid, {{"resId", res}}).size(), 2u);
    // A discarded resource vanishes from the selects by workstation and by type.
    db_.run(sql_index::update_resource_id_discard, {{"id", res}});
    EXPECT_TRUE(db_.run(sql_index::select_resources_awid, {{"id", aw}}).empty());
    EXPECT_TRUE(db_.run(sql_index::select_resource_type, {{"resType", 1L}}).empty());
    db_.run(sql_index::update_resource_key_exported, {{"uuid", id}});
    // The key row is still addressed by the same uuid, but the update must not touch the key of a
    // discarded resource.
    EXPECT_EQ(db_.changes(), 0);
}

TEST_F(SqliteLive, AccessListsAndJournal) {
    uuid id = uuid::generate();
    long long res = add_resource(id, 1);
    long long aw = add_station("ws1", false, 1);
    // The workstation is given by its container identifier; the row read back must show its row
    // id.
    db_.run(sql_index::insert_access_list_stationid,
            {{"resId", res}, {"authKKPId", bytes{1}}, {"authKKP", bytes{5}}});
    auto one = db_.run(sql_index::select_access_list_station_id,
                       {{"resId", res}, {"authKKPId", bytes{1}}});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(std::get<long long>(one[0]["awId"]), aw);
    db_.run(sql_index::update_access_list_stationid,
            {{"authKKP", bytes{6}}, {"resId", res}, {"authKKPId", bytes{1}}});
    auto lists = db_.run(sql_index::select_access_lists_awid_resid, {{"awId", aw}, {"resId", res}});
    ASSERT_EQ(lists.size(), 1u);
    // Still one entry, now with 6 in place of 5: the update changed the row and added none.
    EXPECT_EQ(std::get<bytes>(lists[0]["authKKP"]), (bytes{6}));
    // The parameter is the id of the access list entry, as the select returned it, and not that of
    // the workstation.
    db_.run(sql_index::remove_access_lists_awid, {{"id", lists[0]["id"]}});
    EXPECT_TRUE(db_.run(sql_index::select_access_lists_awid, {{"awId", aw}}).empty());
    // The resource is given by its uuid on the way in and again when the journal is read.
    db_.run(sql_index::insert_resource_journal, {{"msgId", 7LL}, {"uuid", id}});
    auto journal = db_.run(sql_index::select_resources_journal_uuid, {{"uuid", id}});
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(std::get<long long>(journal[0]["msgId"]), 7);
}

TEST_F(SqliteLive, EventsAndNotifications) {
    uuid id = uuid::generate();
    db_.run(sql_index::insert_event,
            {{"uuid", id}, {"hostName", std::string("h")}, {"userName", std::string("u")},
             {"eventType", 1L}, {"code", 2L}, {"resType", 3L}, {"resUuid", uuid()},
             {"text", std::string("t")}, {"readStatus", false}, {"state", 0L},
             {"createDate", std::string("2024-05-06T07:08:09")}});
    // The event was stored as unread and is found by its own uuid, not by a row id.
    db_.run(sql_index::update_event_status, {{"readStatus", true}, {"uuid", id}});
    auto events = db_.run(sql_index::select_events, {{"offset", 0LL}, {"limit", -1LL}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<uuid>(events[0]["uuid"]), id);
    EXPECT_TRUE(std::get<bool>(events[0]["readStatus"]));
    // The time went in with a 'T' between date and time and comes out with a space, so a reader
    // cannot compare it directly with the text it stored.
    EXPECT_EQ(std::get<std::string>(events[0]["createDate"]), "2024-05-06 07:08:09");
    db_.run(sql_index::insert_notify, {{"description", std::string("d")},
                                       {"title", std::string("t")}, {"text", std::string("x")},
                                       {"severity", 2L},
                                       {"createDate", std::string("2024-05-06T07:08:09")}});
    // The filter brings its own parameter, which is bound in the same call as the paging values.
    auto page = db_.run(sql_index::select_notify_filter, {{"limit", 10LL}, {"offset", 0LL},
                                                          {"param_0", 2L}},
                        " severity = :param_0 ");
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(std::get<std::string>(page[0]["text"]), "x");
}

}  // namespace
}  // namespace qx
