// Every catalogued statement, run through the entity store on databases made by the shipped DDL
// scripts and filled with fixture rows: the rows and columns each select returns, the rows each
// change touches. The table is back-end neutral; a back end joins by adding a profile below.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "qxlinuxserver/core/db/entities_sql_index.h"
#include "qxlinuxserver/core/entities_db.h"
#include "tests/qxlinuxserver/core/db/backend_profiles.h"
#include "tests/support/source_path.h"
#include "tests/support/temp_dir.h"

namespace qx {
namespace {

using test::backend_profile;
using test::pq_profile;
using test::sqlite_profile;
using qx::test::source_dir;

// ---------------------------------------------------------------------------------------------
// Fixture rows.

const uuid u_t1("11111111-0000-4000-8000-000000000001");
// The last digit of each fixed uuid is the row id it has in the fixture, so u_t2 is template 2 and
// u_r3 is resource 3. Expected values can then be checked against the insert statements below by
// eye.
const uuid u_t2("11111111-0000-4000-8000-000000000002");
const uuid u_t3("11111111-0000-4000-8000-000000000003");
// Resource uuids also appear in the events fixture as the resource an event speaks of: event 1
// names u_r1 and event 2 names u_r2. Changing one of these rows therefore touches both the
// resource and the event cases.
const uuid u_r1("22222222-0000-4000-8000-000000000001");
const uuid u_r2("22222222-0000-4000-8000-000000000002");
const uuid u_r3("22222222-0000-4000-8000-000000000003");
const uuid u_r4("22222222-0000-4000-8000-000000000004");
const uuid u_e1("33333333-0000-4000-8000-000000000001");
const uuid u_e2("33333333-0000-4000-8000-000000000002");
// No fixture row holds this uuid, so a case that inserts it can look for it and find just its own
// row. Several insert cases share it, which works because the runner rolls every case back before
// the next one starts.
const uuid u_new("44444444-0000-4000-8000-000000000001");

// Returns one script that fills the entities database, written in the back end's own dialect: the
// profile supplies the functions that turn hex digits into a blob literal and a uuid into a uuid
// literal. Row ids are written out instead of generated, because the expectations in the case
// table name them. Adding, removing or re-flagging a row here shifts expected ids and totals in
// many cases at once, so check the table after each change.
std::string entities_fixture(const backend_profile& p) {
    auto b = p.blob;
    auto u = p.uuid_literal;
    const std::string d = "'2024-01-02T03:04:05'";
    std::string s;
    // The key material follows a pattern. The first hex digit tells the column, A for AuthKKPId, B
    // for AuthKKP, C for AuthKParam, D for AuthPublicKey and E for AuthSymmKey, and the second
    // digit is the row id. An expected 0xD3 is thus the public key of container 3, and a statement
    // that returns the wrong column or joins the wrong row shows at once.
    s += "INSERT INTO auth (AuthID, AuthKKPId, AuthKKP, AuthKParam, AuthPublicKey, AuthSymmKey, AuthCreateDate, "
         "AuthChangeDate) VALUES "
         "(1, " + b("A1") + ", " + b("B1") + ", " + b("C1") + ", " + b("D1") + ", " + b("E1") + ", " + d + ", " + d + "),"
         "(2, " + b("A2") + ", " + b("B2") + ", " + b("C2") + ", " + b("D2") + ", " + b("E2") + ", " + d + ", " + d + "),"
         "(3, " + b("A3") + ", " + b("B3") + ", " + b("C3") + ", " + b("D3") + ", " + b("E3") + ", " + d + ", " + d + "),"
         "(4, " + b("A4") + ", " + b("B4") + ", " + b("C4") + ", " + b("D4") + ", " + b("E4") + ", " + d + ", " + d + "),"
         "(5, " + b("A5") + ", " + b("B5") + ", " + b("C5") + ", " + b("D5") + ", " + b("E5") + ", " + d + ", " + d + "),"
         "(6, " + b("A6") + ", " + b("B6") + ", " + b("C6") + ", " + b("D6") + ", " + b("E6") + ", " + d + ", " + d + ");";
    // The three rows are chosen to differ: ws1 is unblocked, ws2 is blocked with status 3, and
    // afs1 has AwAfs set, which makes it a file server kept in the same table. They use containers
    // 1, 2 and 5, so a container id differs from the row id for afs1 and mixing up the two ids is
    // caught there.
    s += "INSERT INTO aws (AwID, AuthID, AwName, AwLiveStatus, AwRecType, AwIP, AwBlocked, AwIsDelete, AwDiagStatus, "
         "AwDiagListing, AwDescription, AwAfs, AwCreateDate, AwChangeDate) VALUES "
         "(1, 1, 'ws1', 1, 1, '10.0.0.1', FALSE, FALSE, 'ok', 'list1', 'first', FALSE, " + d + ", " + d + "),"
         "(2, 2, 'ws2', 3, 3, '10.0.0.2', TRUE, FALSE, 'bad', 'list2', 'second', FALSE, " + d + ", " + d + "),"
         "(3, 5, 'afs1', 1, 1, '10.0.0.3', FALSE, FALSE, 'ok', 'list3', 'file server', TRUE, " + d + ", " + d + ");";
    // Alice is live, bob is blocked and carol is deleted, so a select that ignores one of these
    // flags returns an extra id. Alice and carol share container 3 but sit on different
    // workstations, which lets the lookup by container return two users.
    s += "INSERT INTO users (UserID, UserName, UserLiveStatus, UserRecType, UserBlocked, UserIsDelete, AwID, AuthID, "
         "UserCreateKKPDate, UserExpiresKKPDate, UserCreateDate, UserChangeDate, UserLastSessionDate) VALUES "
         "(1, 'alice', 1, 1, FALSE, FALSE, 1, 3, " + d + ", " + d + ", " + d + ", " + d + ", " + d + "),"
         "(2, 'bob', 3, 1, TRUE, FALSE, 1, 6, " + d + ", " + d + ", " + d + ", " + d + ", " + d + "),"
         "(3, 'carol', 1, 1, FALSE, TRUE, 2, 3, " + d + ", " + d + ", " + d + ", " + d + ", " + d + ");";
    s += "INSERT INTO admins (AdminID, AdminName, AdminLiveStatus, AuthID, AdminBlocked, AdminMainSecret, "
         "AdminPublicKey, AdminPublicMainSecret, AdminCreateDate, AdminChangeDate) VALUES "
         "(1, 'root', 3, 4, FALSE, " + b("F1") + ", " + b("F2") + ", " + b("F3") + ", " + d + ", " + d + ");";
    s += "INSERT INTO main_keypair (KpID, KpKKP, KpPublicKey) VALUES (1, " + b("11") + ", " + b("12") + ");";
    // Template 1 is an ordinary one, template 2 has record type 3, which the dictionary calls
    // system, and template 3 is deleted. Lists are therefore expected to show 1 and 2, while a
    // delete may change 1 but not 2.
    s += "INSERT INTO templates (TempID, TempName, TempType, TempRecType, TempSize, TempFSType, TempAlgID, "
         "TempMountPoint, TempDescription, TempLiveStatus, TempAccess, TempFolder, TempUUID, TempPrepRequired, "
         "TempIsDelete, TempCreateDate, TempChangeDate) VALUES "
         "(1, 'tpl1', 3, 1, 100, 2, 7, '/mnt/a', 'd1', 1, 1, 'f1', " + u(u_t1) + ", TRUE, FALSE, " + d + ", " + d + "),"
         "(2, 'tpl2', 3, 3, 200, 2, 7, '/mnt/b', 'd2', 1, 1, 'f2', " + u(u_t2) + ", FALSE, FALSE, " + d + ", " + d + "),"
         "(3, 'tpl3', 2, 1, 300, 2, 7, '/mnt/c', 'd3', 1, 1, 'f3', " + u(u_t3) + ", FALSE, TRUE, " + d + ", " + d + ");";
    s += "INSERT INTO aws_templates (AwsTempID, AwsTempAwID, AwsTempTempID) VALUES (1, 1, 1);";
    // Each resource has another kind of holder in the link tables below: 1 belongs to workstation
    // 1 and to alice, 2 to workstation 2, 3 to the file server and 4 to alice alone. Resource 4 is
    // also marked deleted, and the live statuses are 1, 3, 1 and 2. The cases on types, statuses
    // and holders rest on exactly this spread.
    s += "INSERT INTO resources (ResID, ResTemplateID, ResAlgID, ResUUID, ResAccess, ResFolder, ResType, ResSize, "
         "ResFSType, ResMountPoint, ResDescription, ResLiveStatus, ResName, ResInitStatus, ResPrepRequired, "
         "ResIsDelete, ResCreateDate, ResChangeDate) VALUES "
         "(1, 1, 7, " + u(u_r1) + ", 1, 'rf1', 3, 10, 2, '/m1', 'r1', 1, 'res1', 'init1', TRUE, FALSE, " + d + ", " + d + "),"
         "(2, 1, 7, " + u(u_r2) + ", 1, 'rf2', 2, 20, 2, '/m2', 'r2', 3, 'res2', 'init2', FALSE, FALSE, " + d + ", " + d + "),"
         "(3, 1, 7, " + u(u_r3) + ", 1, 'rf3', 3, 30, 2, '/m3', 'r3', 1, 'res3', 'init3', FALSE, FALSE, " + d + ", " + d + "),"
         "(4, 1, 7, " + u(u_r4) + ", 1, 'rf4', 3, 40, 2, '/m4', 'r4', 2, 'res4', 'init4', FALSE, TRUE, " + d + ", " + d + ");";
    // Resource 1 has two keys, but only key 1 is current. A join that forgot the current mark
    // would return the resource twice or report 5 for "exported" in place of 2. Resource 3 has a
    // current key exported 0 times, which must come back as zero, while resources 2 and 4 have no
    // key, so their "exported" column is missing from the row.
    s += "INSERT INTO resource_keys (ResKeyID, ResID, ResKeyCipherKey, ResKeyCipherKeyKkp, ResKeyExported, "
         "ResCurrent, ResKeyCreateDate) VALUES "
         "(1, 1, " + b("C0FFEE") + ", " + b("CC01") + ", 2, TRUE, " + d + "),"
         "(2, 1, " + b("0011") + ", " + b("CC02") + ", 5, FALSE, " + d + "),"
         "(3, 3, " + b("3333") + ", " + b("3434") + ", 0, TRUE, " + d + ");";
    // Two entries belong to resource 1 and one to resource 2. Only message 5 gets a dictionary row
    // further down, yet the journal selects are expected to return all three entries, so they must
    // not depend on the message being in the dictionary.
    s += "INSERT INTO resource_journal (ResJID, MsgID, ResID, ResJCreateDate) VALUES "
         "(1, 5, 1, " + d + "), (2, 6, 1, " + d + "), (3, 7, 2, " + d + ");";
    // These grants are separate from the workstation links in aws_resources: row 3 grants resource
    // 1 to workstation 2, although no link joins the two. The access list cases read this table,
    // the holder cases read the links, and the difference shows when one is used for the other.
    s += "INSERT INTO resource_pubkeys (ResPKeyID, ResID, AwID, ResPKeyCipherKey, ResPKeyCreateDate) VALUES "
         "(1, 1, 1, " + b("9001") + ", " + d + "), (2, 2, 1, " + b("9002") + ", " + d + "), (3, 1, 2, " + b("9003") +
         ", " + d + ");";
    s += "INSERT INTO aws_resources (AwsResID, AwsResAwID, AwsResResID) VALUES (1, 1, 1), (2, 2, 2);";
    s += "INSERT INTO users_resources (UsersResID, UsersResResID, UsersResUserID) VALUES (1, 1, 1), (2, 4, 1);";
    s += "INSERT INTO afs_resources (AfsResID, AfsResResID, AfsResAfsID) VALUES (1, 3, 3);";
    s += "INSERT INTO aws_config (AwcID, AwcPolicy) VALUES (1, 'policy-1');";
    // The two events differ in workstation, read mark and state. Event 1 is workstation 1's,
    // unread and in state 0, and event 2 is workstation 2's, read and in state 1, so an update
    // that reaches the wrong row or the wrong station can be seen.
    s += "INSERT INTO events (EventID, EventUUID, EventAwID, EventHostName, EventUserName, EventType, EventCode, "
         "EventResType, EventResUUID, EventMessage, EventReaded, EventState, EventCreateDate) VALUES "
         "(1, " + u(u_e1) + ", 1, 'ws1', 'alice', 1, 10, 3, " + u(u_r1) + ", 'm1', FALSE, 0, " + d + "),"
         "(2, " + u(u_e2) + ", 2, 'ws2', 'bob', 2, 20, 3, " + u(u_r2) + ", 'm2', TRUE, 1, " + d + ");";
    // Dictionaries the script leaves empty.
    s += "INSERT INTO dictionary_evtype (EvTypeID, EvName) VALUES (1, 'login');";
    s += "INSERT INTO dictionary_alg (AlgID, AlgName) VALUES (7, 'gost');";
    s += "INSERT INTO dictionary_fstype (FsTypeID, FsTypeName) VALUES (2, 'ext4');";
    s += "INSERT INTO dictionary_msg (MsgID, MsgMessage) VALUES (5, 'created');";
    s += "INSERT INTO dictionary_cmd (CmdID, CmdName) VALUES (1, 'mount');";
    return s;
}

// Fills both message tables with the same three rows. Rows 1 and 2 share message id 0x61 but
// belong to stations 0x51 and 0x52, so a statement that matches by message id alone touches one
// row too many. The size column equals the byte count of the message: 3 for 919293, 1 for 94 and 2
// for 9596.
std::string messages_fixture(const backend_profile& p) {
    auto b = p.blob;
    std::string s;
    for (const char* table : {"messages_agent", "messages_mail"}) {
        s += std::string("INSERT INTO ") + table +
             " (id, station_id, message_id, message_size, message_iv, message_hash, message) VALUES "
             "(1, " + b("51") + ", " + b("61") + ", 3, " + b("71") + ", " + b("81") + ", " + b("919293") + "),"
             "(2, " + b("52") + ", " + b("61") + ", 1, " + b("72") + ", " + b("82") + ", " + b("94") + "),"
             "(3, " + b("51") + ", " + b("63") + ", 2, " + b("73") + ", " + b("83") + ", " + b("9596") + ");";
    }
    return s;
}

// The profile parameter goes unnamed because these rows hold no blob and no uuid, so one text
// serves every dialect. Two of the three rows have severity 2, which lets the filtered case tell
// its total of 2 from the unfiltered total of 3.
std::string events_fixture(const backend_profile&) {
    return "INSERT INTO aws_events (AweId, AweDescription, AweTitle, AweMessage, AweSeverity, AweCreateDate) VALUES "
           "(1, 'desc1', 'title1', 'text1', 1, '2024-01-02T03:04:05'),"
           "(2, 'desc2', 'title2', 'text2', 2, '2024-01-02T03:04:05'),"
           "(3, 'desc3', 'title3', 'text3', 2, '2024-01-02T03:04:05');";
}

// ---------------------------------------------------------------------------------------------
// The table.

enum class store { entities, messages, events };

// What a result must hold. `ids`: the "id" of every row, in order when `ordered`, else as a set;
// `columns`: the exact column set of the row that holds `values`; `values`: some row holds them.
struct expect_rows {
    // An empty list means that the select must return no row at all. In insert cases the value 0
    // is a placeholder that check_rows replaces by the id the insert returned, as in {1, 0} for
    // the fixture row plus the new one.
    std::vector<long long> ids;
    std::set<std::string> columns = {};
    // Values are compared as variants, so the type has to match as well as the number: an id is
    // written 2LL and a status or size 1L, and 1L does not equal 1LL here. When this map is empty,
    // the first row returned is the one whose columns are compared.
    columns_type values = {};
    bool ordered = false;
};

// A read that is checked directly on the fixture rows. The store field picks which of the three
// databases of the test runs the request.
struct select_case {
    store db;
    db_select::base_select request;
    expect_rows expect;
};

using change_request = std::variant<db_insert::base_insert, db_update::base_update, db_remove::base_remove>;

// A write followed by a read. The runner makes the change, compares the count or the new id, then
// runs the check select in the same transaction, so the check sees the change although it is never
// committed.
struct change_case {
    store db;
    change_request request;
    // Rows changed by an update or remove; an insert must yield a new id.
    int changed;
    // A select that shows the change.
    db_select::base_select check;
    // Describes the state after the change, not the change itself. It is worth listing a
    // neighbouring row or column too, since that shows that the statement left the rest alone.
    expect_rows expect;
    // The check's row holding `values` carries the insert's new id as "id".
    bool new_id_is_row_id = false;
};

using statement_case = std::variant<select_case, change_case>;

// These shared sets are compared exactly, so an extra column fails a case just as a missing one
// does. A NULL column is left out of a row, which means a set describes rows whose listed columns
// are all filled. Statements that return more or less adapt the set through with() and without().
const std::set<std::string> user_cols = {"id",     "userName",      "liveStatus",     "recType",    "isBlocked",
                                         "createDate", "awId",      "createKKPDate",  "expiresKKPDate",
                                         "changeDate", "lastSessionDate"};
const std::set<std::string> aw_cols = {"id",          "authId",     "hostName",    "liveStatus", "recType",
                                       "ip",          "isBlocked",  "diagStatus",  "diagListing", "description",
                                       "createDate",  "changeDate"};
// File servers come from the same table as workstations, but their lists return far fewer columns:
// no container id, no block flag and no diagnostics.
const std::set<std::string> afs_cols = {"id", "hostName", "liveStatus", "ip", "createDate", "changeDate"};
const std::set<std::string> template_cols = {"id",          "name",       "resType",    "recType", "size",
                                             "fsType",      "algId",      "mountPoint", "description",
                                             "liveStatus",  "createDate", "changeDate", "access",  "folder",
                                             "uuid",        "preprequired"};
// Holds just the resource's own columns. The holder and key columns, such as "userId", "awId" and
// "exported", come from joins and are added case by case, because they vanish when the joined row
// is absent.
const std::set<std::string> res_cols = {"id",          "templateId", "algId",      "resType",    "size",
                                        "fsType",      "mountPoint", "description", "uuid",      "createDate",
                                        "changeDate",  "liveStatus", "name",       "access",     "folder",
                                        "initStatus",  "preprequired"};
const std::set<std::string> msg_cols = {"id",         "station_id", "message_id", "message_size",
                                        "message_iv", "message_hash", "message"};
// The "authKKP" column of an access list is filled from ResPKeyCipherKey of resource_pubkeys, not
// from the auth table, which is why the cases below expect values such as 90 02 for it.
const std::set<std::string> access_cols = {"id", "resId", "awId", "uuid", "authKKP", "createDate"};
const std::set<std::string> notify_cols = {"id",       "description", "title",     "text",
                                           "severity", "createDate",  "totalCount"};
// The owning workstation is not among these columns. Cases that need it look the event up by uuid,
// which returns "awId".
const std::set<std::string> event_cols = {"id",       "uuid", "hostName", "userName",   "eventType", "code",
                                          "resType",  "resUuid", "text",  "readStatus", "state",     "createDate"};

// Takes the set by value and changes the copy, so the shared constants stay as they are. Names
// that are already present are simply absorbed by the set.
std::set<std::string> with(std::set<std::string> set, std::initializer_list<const char*> more) {
    for (const char* m : more) set.insert(m);
    return set;
}

// Works on a copy as well. Erasing a name that the set does not hold changes nothing and raises no
// error, so a misspelt column here shows only when the case fails.
std::set<std::string> without(std::set<std::string> set, const char* column) {
    set.erase(column);
    return set;
}

// Wraps a number for the two paging arguments of the list requests. The first is the count of rows
// to skip and the second the count to return: value(1), value(2) on the four resources yields ids
// 2 and 3.
property<long long> value(long long v) { return property<long long>(v); }
// Passed where a paging bound is not wanted. With both bounds unset, the list cases expect every
// matching row.
const property<long long> unset;
const datafilter no_filter;

// Builds a filter of one condition placed at position 0, an equality unless another relation is
// given. The field is named as the result column is, for example "hostName", and not as the table
// column AwName. The operand must carry the type the field expects, hence 1L for a status and a
// string for a name.
datafilter where(const std::string& field, filter_value operand, reloperator relation = e_rel_equal) {
    datafilter filter;
    filter_token token;
    token.set_relation(relation).set_filed(field).set_value(std::move(operand));
    filter.add_where(0, std::move(token));
    return filter;
}

// A two-element chain: a AND b.
datafilter where_and(const std::string& a, filter_value va, const std::string& b, filter_value vb) {
    // The two tokens are linked by position: the first names 1 as its next, and the second is
    // added at exactly that position. The AND sits on the second token, which states how it joins
    // what came before. A longer chain would need a next value on each token but the last.
    datafilter filter;
    filter_token first;
    first.set_relation(e_rel_equal).set_filed(a).set_value(std::move(va)).set_next(1);
    filter_token second;
    second.set_relation(e_rel_equal).set_condition(e_cond_and).set_filed(b).set_value(std::move(vb));
    filter.add_where(0, std::move(first));
    filter.add_where(1, std::move(second));
    return filter;
}

// Writes expected bytes in the digits the fixture uses, so hx({0xA1}) here is the same value as
// b("A1") there.
bytes hx(std::initializer_list<unsigned char> list) { return bytes(list); }

template <typename R>
db_select::base_select sel(const R& r) {
    return r;
}

// Builds the whole table anew at each call. An entry pairs the statement's index with a read or a
// write and its expected outcome. One index may have several entries, for instance a match and an
// empty result, and the order of entries does not matter to the results because each case starts
// from the fixture.
std::vector<std::pair<sql_index, statement_case>> statement_cases() {
    using namespace db_select;
    namespace ins = db_insert;
    namespace upd = db_update;
    namespace rem = db_remove;
    std::vector<std::pair<sql_index, statement_case>> t;
    auto add_select = [&](sql_index sql, store db, base_select request, expect_rows expect) {
        // A case filed under the wrong index would count as coverage for a statement that never
        // ran. Comparing the index the request carries with the one named in the table prevents
        // this. The check is not fatal, so the rest of the table is still built and run.
        EXPECT_EQ(request.sql(), sql) << sql_index_name(sql) << ": the request builds another statement";
        t.emplace_back(sql, select_case{db, std::move(request), std::move(expect)});
    };
    // The last argument is set to true only when the check returns the inserted row itself, with
    // the new id as "id". It stays false when the check lists other things, such as resources
    // after a link was inserted, since the link's id does not appear there.
    auto add_change = [&](sql_index sql, store db, change_request request, int changed, base_select check,
                          expect_rows expect, bool new_id = false) {
        // The three request types share no variable of one common type here, so the index is read
        // through a visitor. This has to happen before the request is moved into the case.
        sql_index built = std::visit([](const auto& r) { return r.sql(); }, request);
        EXPECT_EQ(built, sql) << sql_index_name(sql) << ": the request builds another statement";
        t.emplace_back(sql, change_case{db, std::move(request), changed, std::move(check), std::move(expect), new_id});
    };
    const store E = store::entities, M = store::messages, V = store::events;

    // --- message store
    add_select(sql_index::select_message_mail, M, message_mail().id(1),
               {{2, 3}, msg_cols, {{"id", 2LL}, {"station_id", hx({0x52})}, {"message_size", 1L}}, true});
    // The pops read one row: the station's oldest mail, the first inbox row after the cursor.
    add_select(sql_index::select_message_mail_id, M, message_mail().station_id(hx({0x51})),
               {{1}, msg_cols, {{"id", 1LL}, {"message", hx({0x91, 0x92, 0x93})}}, true});
    // Message id 0x61 exists for two stations. Only row 1 belongs to station 0x51, so a match on
    // both values is needed to get this one row.
    add_select(sql_index::select_message_mail_message_id, M, message_mail().message_id(hx({0x51}), hx({0x61})),
               {{1}, msg_cols, {{"message_iv", hx({0x71})}, {"message_hash", hx({0x81})}}});
    // Cursor 0 lies before the first row. Three rows follow it, but the inbox read returns one,
    // whereas the mail read from cursor 1 above returns both rows that follow.
    add_select(sql_index::select_message_agent, M, message_agent().id(0), {{1}, msg_cols, {}, true});
    add_select(sql_index::select_message_agent_id, M, message_agent().station_id(hx({0x52})),
               {{2}, msg_cols, {{"message_id", hx({0x61})}}});
    {
        // Neither station 0x53 nor message 0x64 is in the fixture, so the check by station finds
        // the inserted row and nothing else. The same row serves both tables.
        sql_param row = {{"station_id", hx({0x53})}, {"message_id", hx({0x64})}, {"message_size", 4L},
                         {"message_iv", hx({1})}, {"message_hash", hx({2})}, {"message", hx({1, 2, 3, 4})}};
        add_change(sql_index::insert_message_mail, M, ins::message_mail().create(row), 1,
                   message_mail().station_id(hx({0x53})), {{0}, msg_cols, {{"message_size", 4L}}}, true);
        add_change(sql_index::insert_message_agent, M, ins::message_agent().create(row), 1,
                   message_agent().station_id(hx({0x53})), {{0}, msg_cols, {{"message", hx({1, 2, 3, 4})}}}, true);
    }
    // With row 2 gone, the read after cursor 1 has to go on to row 3. Had the removal failed, it
    // would have returned 2.
    add_change(sql_index::remove_message_agent, M, rem::message_agent().id(2), 1, message_agent().id(1),
               {{3}});
    // A replay counts itself; a row set aside is no longer read.
    add_change(sql_index::update_message_agent_replay, M, upd::message_agent().replay(1), 1, message_agent().id(0),
               {{1}});
    // The check reads from the start of the inbox, as in the replay case above. A replayed row 1
    // is still first in line, while setting it aside makes row 2 the first.
    add_change(sql_index::update_message_agent_aside, M, upd::message_agent().aside(1), 1, message_agent().id(0),
               {{2}});
    // Only the confirming station's copy goes.
    add_change(sql_index::remove_message_mail, M, rem::message_mail().message_id(hx({0x51}), hx({0x61})), 1,
               message_mail().id(0), {{2, 3}});
    // One row by its id, and only the named station's.
    add_change(sql_index::remove_message_mail_row, M, rem::message_mail().row(hx({0x51}), 1), 1,
               message_mail().id(0), {{2, 3}});

    // --- dictionaries, configuration, key pair, administrators
    add_select(sql_index::select_dic_event, E, dictionary_event(), {{1}, {"id", "name"}, {{"name", std::string("login")}}});
    // The fixture inserts nothing into this dictionary, nor into the record types and statuses
    // below: their rows come from the DDL script. Changing the script's dictionary data means
    // changing these three expectations too.
    add_select(sql_index::select_dic_res, E, dictionary_resource(), {{3}, {"id", "name"}, {{"name", std::string("usbdisk")}}});
    add_select(sql_index::select_dic_alg, E, dictionary_algorithm(), {{7}, {"id", "name"}, {{"name", std::string("gost")}}});
    add_select(sql_index::select_dic_fstype, E, dictionary_fstype(), {{2}, {"id", "name"}, {{"name", std::string("ext4")}}});
    add_select(sql_index::select_dic_rectype, E, dictionary_rectype(), {{1, 2, 3}, {"id", "name"}, {{"id", 3LL}, {"name", std::string("system")}}});
    add_select(sql_index::select_dic_status, E, dictionary_status(), {{1, 2, 3, 4, 5, 6}, {"id", "name"}, {{"id", 6LL}, {"name", std::string("prepared")}}});
    add_select(sql_index::select_dic_msg, E, dictionary_message(), {{5}, {"id", "name"}, {{"name", std::string("created")}}});
    add_select(sql_index::select_dic_cmd, E, dictionary_cmd(), {{1}, {"id", "name"}, {{"name", std::string("mount")}}});
    // CfgAppVersion is NULL in a new database: the column is left out.
    add_select(sql_index::select_config, E, db_config(), {{1}, {"id", "dbversion"}, {{"dbversion", std::string("2.3.0")}}});
    // Filling the application version turns its NULL into a value, so the "appversion" column now
    // appears in the row. The database version must survive the update, which the exact column set
    // confirms.
    add_change(sql_index::update_config, E, upd::db_config().appversion("2.3.1"), 1, db_config(),
               {{1}, {"id", "dbversion", "appversion"}, {{"appversion", std::string("2.3.1")}}});
    add_select(sql_index::select_mainkeypair, E, main_keypair(),
               {{1}, {"id", "authKKP", "publicKey"}, {{"authKKP", hx({0x11})}, {"publicKey", hx({0x12})}}});
    // A second key pair is added beside the first rather than replacing it, so the check expects
    // the old id 1 and the new one. The empty column set means the columns are not compared here.
    add_change(sql_index::insert_mainkeypair, E,
               ins::main_keypair().create(sql_param{{"authKKP", hx({0x13})}, {"publicKey", hx({0x14})}}), 1,
               main_keypair(), {{1, 0}, {}, {{"authKKP", hx({0x13})}}}, true);
    const std::set<std::string> admin_cols = {"id", "userName", "liveStatus", "authId", "isBlocked", "mainSecret",
                                              "publicKey", "publicMainSecret", "createDate", "changeDate"};
    add_select(sql_index::select_admins_all, E, admins(),
               {{1}, admin_cols, {{"userName", std::string("root")}, {"authId", 4LL}, {"isBlocked", false},
                                   {"mainSecret", hx({0xF1})}, {"publicMainSecret", hx({0xF3})}}});
    // Neither date is among the parameters, yet the full column set is expected for the new row,
    // so the insert has to end up with both of them filled.
    add_change(sql_index::insert_admins, E,
               ins::admin().create(sql_param{{"userName", std::string("second")}, {"liveStatus", 1L}, {"authId", 6LL},
                                             {"isBlocked", true}, {"mainSecret", hx({1})}, {"publicKey", hx({2})},
                                             {"publicMainSecret", hx({3})}}),
               1, admins(), {{1, 0}, admin_cols, {{"userName", std::string("second")}, {"isBlocked", true}}}, true);
    // Besides the new secret, the case looks at the public key, which must still be the fixture's
    // 0xF2. This shows that the update writes the one column and leaves its neighbour alone.
    add_change(sql_index::update_admin_secretkey, E, upd::admin().secretkey(1, hx({0xAB})), 1, admins(),
               {{1}, admin_cols, {{"mainSecret", hx({0xAB})}, {"publicKey", hx({0xF2})}}});
    // The "id" returned is that of the key container, 4, and not that of the administrator, which
    // is 1. The container lookups below follow the same rule.
    add_select(sql_index::select_auth_kkpid_admin, E, auth().admin_by_kkpid(hx({0xA4}), 3),
               {{4}, {"id", "authKParam", "authKKP", "authSymmKey"}, {{"authKKP", hx({0xB4})}, {"authSymmKey", hx({0xE4})}}});

    // --- key containers
    add_select(sql_index::select_users_kkp, E, auth().username("alice"),
               {{3}, {"id", "authKKPId", "authKKP", "authPublicKey"}, {{"authKKPId", hx({0xA3})}, {"authPublicKey", hx({0xD3})}}});
    add_select(sql_index::select_auth_kkpid, E, auth().kkpid(hx({0xA1})),
               {{1}, {"id", "authKParam", "authSymmKey"}, {{"authKParam", hx({0xC1})}, {"authSymmKey", hx({0xE1})}}});
    // User 2 is bob, whose container is 6. The answer is the container's id, so returning the
    // user's own id 2 would fail.
    add_select(sql_index::select_auth_kkpid_userid, E, auth().user_kkpid_by_userid(2),
               {{6}, {"id", "authKKPId", "createDate", "changeDate"}, {{"authKKPId", hx({0xA6})}}});
    // The path goes from the user to the workstation and on to the workstation's container: carol
    // is user 3, sits on workstation 2, and that one uses container 2. Her own container would be
    // 3.
    add_select(sql_index::select_auth_aws_kkpid_userid, E, auth().aw_by_userid(3),
               {{2}, {"id", "authKParam", "authKKPId"}, {{"authKKPId", hx({0xA2})}}});
    add_select(sql_index::select_auth_aws_kkpid, E, auth().aw_by_kkpid(hx({0xA2})),
               {{2}, {}, {{"id", 2LL}, {"authKKP", hx({0xB2})}}});
    add_select(sql_index::select_auth_aws_kkpid_awid, E, auth().aw_by_id(1),
               {{1}, {"id", "authKParam", "authKKPId"}, {{"authKKPId", hx({0xA1})}}});
    add_select(sql_index::select_auth_aws_kkp_awid, E, auth().aw_kkp_by_id(2),
               {{2}, {"id", "awId", "authPublicKey"}, {{"awId", 2LL}, {"authPublicKey", hx({0xD2})}}});
    // The workstation join never drops the container.
    add_select(sql_index::select_auth_kkpid_agent, E, auth().agent_by_kkpid(hx({0xA6})),
               {{6}, {"id", "authKParam", "authSymmKey"}, {{"authSymmKey", hx({0xE6})}}});
    // ws1 is in good standing; ws2 is blocked and A6 has no workstation.
    add_select(sql_index::select_auth_kkpid_agent_active, E, auth().agent_active_by_kkpid(hx({0xA1})),
               {{1}, {"id", "authKParam", "authSymmKey"}, {{"authKParam", hx({0xC1})}}});
    // The file server has row id 3 and container 5, so the two cannot be confused in the result.
    add_select(sql_index::select_auth_afs_kkpid_afsid, E, auth().afs_by_id(3),
               {{5}, {"id", "authKParam", "authKKPId"}, {{"authKKPId", hx({0xA5})}}});
    // No symmetric key is given, so it is stored as NULL and the column is missing from the row.
    // This is why the set lists just the id and the parameter, although the same select returned
    // "authSymmKey" for container 1.
    add_change(sql_index::insert_auth, E,
               ins::auth().kkpid(hx({0xA7})).kkp(hx({0xB7})).kparam(hx({0xC7})).publickey(hx({0xD7})), 1,
               auth().kkpid(hx({0xA7})), {{0}, {"id", "authKParam"}, {{"authKParam", hx({0xC7})}}}, true);
    add_change(sql_index::update_auth_kkpid_symmkey, E, upd::auth().symmkey(hx({0xA1}), hx({0x5E})), 1,
               auth().kkpid(hx({0xA1})), {{1}, {}, {{"authSymmKey", hx({0x5E})}}});
    // The call passes 0xE2, the key that container 2 holds. Afterwards the column is expected to
    // be present with no bytes in it, which is not the same as a NULL: an absent column would not
    // match the empty value.
    add_change(sql_index::update_auth_kkpid_symmkey_reset, E, upd::auth().symmkey_reset(hx({0xA2}), hx({0xE2})), 1,
               auth().kkpid(hx({0xA2})), {{2}, {}, {{"authSymmKey", bytes{}}}});
    {
        sql_param container = {{"authKKP", hx({0xB8})}, {"authKKPId", hx({0xA8})}, {"authKParam", hx({0xC8})},
                               {"authPublicKey", hx({0xD8})}};
        // The name is added to a copy, so that the plain container can still be used for the
        // update by id that follows.
        sql_param by_name = container;
        by_name["userName"] = std::string("bob");
        // Bob's user row leads to container 6, which takes over all four new values. The check has
        // to look it up under the new identifier 0xA8, since 0xA6 no longer exists. Replacing the
        // container also empties its symmetric key.
        add_change(sql_index::update_auth_username, E, upd::auth().username(by_name), 1, auth().kkpid(hx({0xA8})),
                   {{6}, {}, {{"authKParam", hx({0xC8})}, {"authSymmKey", bytes{}}}});
        // The same replacement aimed straight at container 2. It can use the identifier 0xA8 again
        // because the previous case has been rolled back by then.
        add_change(sql_index::update_auth_id, E, upd::auth().update(2, container), 1, auth().kkpid(hx({0xA8})),
                   {{2}, {}, {{"authKParam", hx({0xC8})}, {"authSymmKey", bytes{}}}});
    }

    // --- users
    add_select(sql_index::select_users_id, E, user(1),
               {{1}, user_cols, {{"userName", std::string("alice")}, {"awId", 1LL}, {"isBlocked", false}, {"liveStatus", 1L}}});
    add_select(sql_index::select_users_username, E, user(std::string("bob")),
               {{2}, user_cols, {{"isBlocked", true}, {"liveStatus", 3L}}});
    // A station is named by the AuthKKPId of its workstation's container: 0xA1 is container 1,
    // which belongs to ws1, where alice works. The "authId" in the row is hers, 3, and not the
    // workstation's. The other requests that take a station resolve it along the same path.
    add_select(sql_index::select_users_username_station_id, E, user("alice", hx({0xA1})),
               {{1}, with(user_cols, {"authId"}), {{"authId", 3LL}}});
    // The enrolment checks of agent stations.
    add_select(sql_index::select_aw_station, E, aw().station(hx({0xA1})),
               {{1},
                {"id", "hostName", "ip", "liveStatus", "isBlocked", "isDelete", "isAfs", "authKKP", "authKParam",
                 "authPublicKey"},
                {{"isBlocked", false}, {"isDelete", false}, {"authKKP", hx({0xB1})}, {"authPublicKey", hx({0xD1})}}});
    // A blocked workstation is still found. The statement reports the flags instead of filtering
    // on them, so whoever reads the row has to look at them.
    add_select(sql_index::select_aw_station, E, aw().station(hx({0xA2})),
               {{2}, {}, {{"isBlocked", true}, {"liveStatus", 3L}}});
    // Container 3 is shared, so two users come back, in the order of their ids. Carol is deleted
    // and is returned all the same, with "isDelete" set; the expected values pick her row to prove
    // it.
    add_select(sql_index::select_users_kkpid, E, user().kkpid(hx({0xA3})),
               {{1, 3},
                {"id", "userName", "awId", "authId", "liveStatus", "isDelete", "isBlocked", "authKKP", "authKParam", "authPublicKey"},
                {{"userName", std::string("carol")}, {"awId", 2LL}, {"isDelete", true}, {"authKParam", hx({0xC3})}},
                true});
    // Returns a narrow row for a live user on the named station. The container id 3 is alice's
    // own, while the 0xA1 passed in is the workstation's.
    add_select(sql_index::select_users_username_station_live, E, user().username_station_live("alice", hx({0xA1})),
               {{1}, {"id", "userName", "authId"}, {{"authId", 3LL}}});
    // Deleted users are not live.
    add_select(sql_index::select_users_username_station_live, E, user().username_station_live("carol", hx({0xA2})),
               {{}});
    add_select(sql_index::select_reserved_name, E, aw().reserved_name("ws2"), {{2}, {"id"}});
    // A workstation called ws1 does exist, but its name is not a reserved one, so the empty id
    // list asks for no rows. With neither columns nor values given, the row count is the whole
    // check.
    add_select(sql_index::select_reserved_name, E, aw().reserved_name("ws1"), {{}});
    add_select(sql_index::select_users_all, E, users().all_users(unset, unset, no_filter),
               {{1, 2, 3}, with(user_cols, {"totalCount"}), {{"id", 1LL}, {"totalCount", 3LL}}});
    // "totalCount" counts the rows that pass the filter, which is 1 here, and not the three users
    // in the table. Paging does not reduce it, as the resource list further down shows.
    add_select(sql_index::select_users_all_filter, E,
               users().all_users(value(0), value(10), where("userName", std::string("bob"))),
               {{2}, with(user_cols, {"totalCount"}), {{"totalCount", 1LL}}});
    // Blocked (bob) and deleted (carol) users are skipped.
    add_select(sql_index::select_users_noblocked, E, users().no_blocked(std::vector<db_row_id>{3, 2, 1}),
               {{1}, user_cols, {{"userName", std::string("alice")}}});
    {
        // The last session date is left out on purpose. It stays NULL, so the check removes that
        // column from the expected set, and the block flag that is not passed either must read
        // false.
        sql_param dave = {{"userName", std::string("dave")}, {"liveStatus", 1L}, {"recType", 1L}, {"awId", 2LL},
                          {"authId", 6LL}, {"createKKPDate", std::string("2025-01-01T00:00:00")},
                          {"expiresKKPDate", std::string("2026-01-01T00:00:00")}};
        add_change(sql_index::insert_users, E, ins::user().create_fill(dave), 1, user(std::string("dave")),
                   {{0}, without(user_cols, "lastSessionDate"), {{"awId", 2LL}, {"isBlocked", false}}}, true);
        // The short insert takes no key container dates. The columns "createKKPDate" and
        // "expiresKKPDate" are therefore missing from the row that comes back.
        sql_param erin = {{"userName", std::string("erin")}, {"liveStatus", 1L}, {"recType", 1L}, {"awId", 2LL},
                          {"authId", 6LL}};
        add_change(sql_index::insert_users_short, E, ins::user().create(erin), 1, user(std::string("erin")),
                   {{0}, {"id", "userName", "liveStatus", "recType", "isBlocked", "createDate", "awId", "changeDate"},
                    {{"recType", 1L}}},
                   true);
    }
    add_change(sql_index::update_user_set_livestatus, E, upd::user().livestatus(1, 6), 1, user(1),
               {{1}, user_cols, {{"liveStatus", 6L}}});
    add_change(sql_index::update_user_set_blocked, E, upd::user().blocked(1, true), 1, user(1),
               {{1}, user_cols, {{"isBlocked", true}}});
    // The "id" in the parameters picks the row to change and is not a new value. The rest are the
    // columns to write.
    add_change(sql_index::update_user, E,
               upd::user().update(sql_param{{"id", 2LL}, {"liveStatus", 4L},
                                            {"createKKPDate", std::string("2030-01-01T00:00:00")},
                                            {"expiresKKPDate", std::string("2031-01-01T00:00:00")}}),
               1, user(2), {{2}, user_cols, {{"liveStatus", 4L}}});

    // --- workstations and file servers
    add_select(sql_index::select_aw_all, E, aws().all_aws(unset, unset, no_filter),
               {{1, 2}, with(aw_cols, {"totalCount"}), {{"id", 2LL}, {"isBlocked", true}, {"totalCount", 2LL}}});
    add_select(sql_index::select_aw_all_filter, E, aws().all_aws(unset, unset, where("hostName", std::string("ws1"))),
               {{1}, with(aw_cols, {"totalCount"}), {{"ip", std::string("10.0.0.1")}, {"totalCount", 1LL}}});
    // Reading by id does not tell workstations from file servers: row 3 is afs1 and is returned
    // with "isAfs" set. The workstation lists above leave that row out, which is why their total
    // is 2.
    add_select(sql_index::select_aw_id, E, aw(3), {{3}, with(aw_cols, {"isAfs"}), {{"isAfs", true}, {"authId", 5LL}}});
    // Both ws1 and afs1 have live status 1, but only the workstation may be returned. This
    // narrower row has no "authId" either, so its columns are listed in full.
    add_select(sql_index::select_aw_liveStatus, E, aws().livestatus(1),
               {{1}, {"id", "hostName", "liveStatus", "recType", "ip", "isBlocked", "diagStatus", "diagListing",
                         "description", "createDate", "changeDate"},
                {{"hostName", std::string("ws1")}}});
    // Of the three ids asked for, the blocked ws2 is dropped while the file server stays, so this
    // statement filters on the block flag and not on the kind of machine.
    add_select(sql_index::select_aw_noblocked, E, aws().no_blocked(std::vector<db_row_id>{1, 2, 3}),
               {{1, 3}, aw_cols, {{"hostName", std::string("ws1")}}});
    add_select(sql_index::select_afs_all, E, agentfs().all_afs(unset, unset, no_filter),
               {{3}, with(afs_cols, {"totalCount"}), {{"hostName", std::string("afs1")}, {"totalCount", 1LL}}});
    add_select(sql_index::select_afs_all_filter, E, agentfs().all_afs(unset, unset, where("liveStatus", 1L)),
               {{3}, with(afs_cols, {"totalCount"}), {{"ip", std::string("10.0.0.3")}}});
    // The new id is not known when the table is built, so the check finds the row by its unused
    // host name. The block flag was not passed and has to read false.
    add_change(sql_index::insert_aws, E,
               ins::aw().create(sql_param{{"authId", 6LL}, {"hostName", std::string("ws9")}, {"liveStatus", 1L},
                                          {"recType", 1L}, {"ip", std::string("10.0.0.9")}}),
               1, aws().all_aws(unset, unset, where("hostName", std::string("ws9"))),
               {{0}, {}, {{"isBlocked", false}, {"authId", 6LL}}}, true);
    // The file server list shows only rows marked as file servers. Finding the new row there
    // proves that the insert set the mark itself, as the parameters do not carry it.
    add_change(sql_index::insert_afs, E,
               ins::afs().create(sql_param{{"authId", 6LL}, {"hostName", std::string("afs9")}, {"liveStatus", 1L},
                                           {"ip", std::string("10.0.0.19")}}),
               1, agentfs().all_afs(unset, unset, where("hostName", std::string("afs9"))),
               {{0}, {}, {{"liveStatus", 1L}}}, true);
    // Status and listing are written by two separate statements. Each is checked on workstation 2,
    // and here the listing must still be the fixture's "list2".
    add_change(sql_index::update_aw_diagstatus, E, upd::aw().diagstatus(hx({0xA2}), "fine"), 1, aw(2),
               {{2}, {}, {{"diagStatus", std::string("fine")}, {"diagListing", std::string("list2")}}});
    add_change(sql_index::update_aw_diaglisting, E, upd::aw().diaglisting(hx({0xA2}), "new list"), 1, aw(2),
               {{2}, {}, {{"diagListing", std::string("new list")}}});
    add_change(sql_index::update_aw_host, E, upd::aw().host(hx({0xA1}), "10.1.1.1", "renamed"), 1, aw(1),
               {{1}, {}, {{"ip", std::string("10.1.1.1")}, {"hostName", std::string("renamed")}}});

    // --- templates
    add_select(sql_index::select_template_id, E, pattern().id(1),
               {{1}, template_cols, {{"uuid", u_t1}, {"preprequired", true}, {"size", 100L}, {"folder", std::string("f1")}}});
    // Follows the binding in aws_templates: workstation 1 is bound to template 1, and the other
    // templates are bound to nobody.
    add_select(sql_index::select_template_awid, E, pattern().aw(1), {{1}, template_cols, {{"name", std::string("tpl1")}}});
    add_select(sql_index::select_template_all, E, patterns().all_patterns(unset, unset, no_filter),
               {{1, 2}, with(template_cols, {"totalCount"}), {{"id", 2LL}, {"recType", 3L}, {"totalCount", 2LL}}});
    add_select(sql_index::select_template_all_filter, E,
               patterns().all_patterns(unset, unset, where("recType", 3L)),
               {{2}, with(template_cols, {"totalCount"}), {{"totalCount", 1LL}}});
    add_change(sql_index::insert_template, E,
               ins::pattern().create(sql_param{{"name", std::string("tpl9")}, {"algId", 7LL}, {"resType", 3L},
                                               {"recType", 1L}, {"size", 9L}, {"fsType", 2L}, {"access", 1L},
                                               {"folder", std::string("f9")}, {"uuid", u_new},
                                               {"mountPoint", std::string("/mnt/9")},
                                               {"description", std::string("d9")}, {"liveStatus", 1L},
                                               {"preprequired", true}}),
               1, patterns().all_patterns(unset, unset, where("name", std::string("tpl9"))),
               {{0}, with(template_cols, {"totalCount"}), {{"uuid", u_new}, {"preprequired", true}}}, true);
    add_change(sql_index::update_template_set_livestatus, E, upd::pattern().livestatus(1, 6), 1, pattern().id(1),
               {{1}, {}, {{"liveStatus", 6L}}});
    // Only a live template that is not a system one can be deleted.
    add_change(sql_index::update_template_delete, E, upd::pattern().deleterow(1), 1,
               patterns().all_patterns(unset, unset, no_filter), {{2}});
    // Template 2 is a system one, so the statement runs without error but changes no row, and the
    // list still shows both templates. The count of 0 is a normal result here and not a failure.
    add_change(sql_index::update_template_delete, E, upd::pattern().deleterow(2), 0,
               patterns().all_patterns(unset, unset, no_filter), {{1, 2}});
    add_change(sql_index::insert_aws_template, E, ins::pattern().create_aw(2, 2), 1, pattern().aw(2), {{2}});
    // Moves workstation 1's existing binding from template 1 to template 2. The count of 1 shows
    // that a row was changed in place.
    add_change(sql_index::update_aws_template, E, upd::pattern().aw(1, 2), 1, pattern().aw(1), {{2}});
    add_change(sql_index::remove_template_awid, E, rem::pattern().awid(1), 1, pattern().aw(1), {{}});

    // --- resources
    const auto res_user = with(res_cols, {"userId", "userName", "exported"});
    // "exported" comes from the current key of the resource. Cases on resources without such a key
    // must use a set that lacks this column.
    const auto res_aw = with(res_cols, {"awId", "exported"});
    add_select(sql_index::select_resource_userid_livestatus, E, resources().user(1, 1),
               {{1}, res_user, {{"userId", 1LL}, {"userName", std::string("alice")}, {"exported", 2L}}});
    add_select(sql_index::select_resource_awsid_livestatus, E, resources().aw(1, 1),
               {{1}, res_aw, {{"awId", 1LL}, {"uuid", u_r1}, {"preprequired", true}}});
    // The deleted resource 4 is skipped.
    add_select(sql_index::select_resources_userid, E, resources().userid(1),
               {{1}, res_user, {{"mountPoint", std::string("/m1")}, {"initStatus", std::string("init1")}}});
    // Resource 2 has no current key: "exported" is NULL and left out.
    add_select(sql_index::select_resources_awid, E, resources().awid(2), {{2}, with(res_cols, {"awId"}), {{"awId", 2LL}}});
    add_select(sql_index::select_resources_awid_livestatus, E, resources().awid(1, 1),
               {{1}, res_aw, {{"exported", 2L}}});
    // Resource 1 also has an older key with the bytes 00 11. Getting C0 FF EE shows that the
    // current key was chosen.
    add_select(sql_index::select_resources_uuid_cipherkey, E, resourcekey().uuidcipherkey(u_r1),
               {{1}, {"id", "cipherKey", "uuid", "resType"}, {{"cipherKey", hx({0xC0, 0xFF, 0xEE})}, {"resType", 3L}}});
    add_select(sql_index::select_resources_uuid_cipherkeykkp, E, resourcekey().uuidcipherkeykkp(u_r3),
               {{3}, {"id", "cipherKeyKkp", "uuid", "resType"}, {{"cipherKeyKkp", hx({0x34, 0x34})}}});
    add_select(sql_index::select_resources_id_cipherkey, E, resource().residcipherkey(1),
               {{1}, {"id", "cipherKey", "uuid", "resType", "name"}, {{"name", std::string("res1")}, {"uuid", u_r1}}});
    // A read by uuid also finds a deleted resource, unlike the list of the user's resources above,
    // which skips resource 4. It has no key, so "exported" is missing.
    add_select(sql_index::select_resource_user_uuid, E, resource().useruuid(u_r4),
               {{4}, with(res_cols, {"userId"}), {{"userId", 1LL}, {"liveStatus", 2L}}});
    add_select(sql_index::select_resource_aw_uuid, E, resource().awuuid(u_r2), {{2}, with(res_cols, {"awId"}), {{"awId", 2LL}}});
    add_select(sql_index::select_resource_afs_uuid, E, resource().afsuuid(u_r3),
               {{3}, with(res_cols, {"resId", "exported"}), {{"resId", 3LL}, {"exported", 0L}}});
    // Covers the resources linked to workstations, which are 1 and 2. Resource 3 hangs on the file
    // server and resource 4 on a user, so neither belongs in this list. The columns are those of
    // row 1, the one matched by the values.
    add_select(sql_index::select_resource_aws_all, E, resources().all_aws(unset, unset, no_filter),
               {{1, 2}, with(res_cols, {"exported", "totalCount"}), {{"id", 1LL}, {"totalCount", 2LL}}});
    add_select(sql_index::select_resource_aws_all_filter, E,
               resources().all_aws(unset, unset, where("liveStatus", 3L)),
               {{2}, with(res_cols, {"totalCount"}), {{"name", std::string("res2")}}});
    // A uuid's text finds its row on both back ends (SQLite keeps the 16 bytes).
    add_select(sql_index::select_resource_aws_all_filter, E,
               resources().all_aws(unset, unset, where("uuid", u_r1.to_string())),
               {{1}, with(res_cols, {"exported", "totalCount"}), {{"name", std::string("res1")}}});
    // Holds both of alice's resources, the deleted one included, and the total of 2 counts it as
    // well. A filter on the delete flag added to this statement would break the case.
    add_select(sql_index::select_resource_users_all, E, resources().all_users(unset, unset, no_filter),
               {{1, 4}, with(res_user, {"totalCount"}), {{"id", 1LL}, {"totalCount", 2LL}}});
    add_select(sql_index::select_resource_users_all_filter, E,
               resources().all_users(unset, unset, where("name", std::string("res4"))),
               {{4}, with(res_cols, {"userId", "userName", "totalCount"}), {{"userName", std::string("alice")}}});
    // Skipping one of four resources and taking two leaves 2 and 3. The total stays 4 because it
    // counts before paging, and it includes the deleted resource. Row 3 carries the file server's
    // id, which shows that the join to the servers works.
    add_select(sql_index::select_resource_all, E, resources().all(value(1), value(2), no_filter),
               {{2, 3}, {}, {{"id", 3LL}, {"afsId", 3LL}, {"totalCount", 4LL}}});
    // Field names shared by the joins are qualified by the back end.
    add_select(sql_index::select_resource_all_filter, E,
               resources().all(unset, unset, where_and("userId", 1L, "exported", 2L)),
               {{1}, with(res_cols, {"userId", "awId", "exported", "totalCount"}), {{"awId", 1LL}}});
    // Type 3 fits resources 1, 3 and 4, but only 1 is linked to a workstation. The next two
    // statements ask for the same type among users, where the deleted resource 4 is skipped, and
    // among all resources, where 1 and 3 remain.
    add_select(sql_index::select_resource_aws_type, E, resources().aws_restype(3), {{1}, with(res_cols, {"awId", "exported"})});
    add_select(sql_index::select_resource_user_type, E, resources().user_restype(3),
               {{1}, with(res_cols, {"userId", "exported"})});
    add_select(sql_index::select_resource_type, E, resources().restype(3), {{1, 3}, with(res_cols, {"exported"}), {{"id", 3LL}}});
    add_select(sql_index::select_resources_awid_type, E, resources().awid_type(2, 2), {{2}, res_cols});
    add_select(sql_index::select_afs_resources_all, E, agentfs_resources().all(unset, unset, no_filter),
               {{3}, with(res_cols, {"afsId", "exported", "totalCount"}), {{"afsId", 3LL}}});
    add_select(sql_index::select_afs_resources_filter, E,
               agentfs_resources().all(unset, unset, where("afsId", 3L)),
               {{3}, with(res_cols, {"afsId", "exported", "totalCount"}), {{"totalCount", 1LL}}});
    {
        // The new resource gets no key row, so it must come back with the plain resource columns,
        // without "exported". Type 2 is shared with fixture resource 2, hence the two ids in the
        // check.
        sql_param row = {{"templateId", 1LL}, {"algId", 7LL}, {"uuid", u_new}, {"access", 1L},
                         {"folder", std::string("rf9")}, {"resType", 2L}, {"size", 99L}, {"fsType", 2L},
                         {"mountPoint", std::string("/m9")}, {"description", std::string("r9")},
                         {"liveStatus", 1L}, {"name", std::string("res9")}, {"initStatus", std::string("i9")},
                         {"preprequired", false}};
        add_change(sql_index::insert_resource, E, ins::resource().create(row), 1, resources().restype(2),
                   {{2, 0}, res_cols, {{"uuid", u_new}, {"size", 99L}}}, true);
    }
    // Workstation and resource can be linked in three ways: through named parameters where "id" is
    // the resource, through the station's container identifier, and through two plain ids with the
    // workstation first. The checks list resources, not links, so the id of the new link is not
    // looked for.
    add_change(sql_index::insert_aws_resources, E, ins::resource().awconnect(sql_param{{"id", 3LL}, {"awId", 2LL}}), 1,
               resources().awid(2), {{2, 3}});
    add_change(sql_index::insert_aws_resources_stationid, E, ins::resource().awconnect(hx({0xA2}), 1), 1,
               resources().awid(2), {{1, 2}});
    add_change(sql_index::insert_aws_resources_awid, E, ins::resource().awconnect(2, 3), 1, resources().awid(2),
               {{2, 3}});
    add_change(sql_index::insert_users_resources, E, ins::resource().userconnect(2, 2), 1, resources().userid(2),
               {{2}, {}, {{"userName", std::string("bob")}}});
    // The identifier 0xA5 is container 5, which belongs to file server 3. Resource 1 therefore
    // joins resource 3 in the file server list.
    add_change(sql_index::insert_afs_resources_stationid, E, ins::resource().afsconnect(hx({0xA5}), 1), 1,
               agentfs_resources().all(unset, unset, no_filter), {{1, 3}});
    // The uuid picks the row and is not written. The check reads by the same uuid, so it also
    // shows that the row kept its identity.
    add_change(sql_index::update_resource, E,
               upd::resource().update(sql_param{{"uuid", u_r2}, {"algId", 8LL}, {"size", 21L}, {"fsType", 3L},
                                                {"mountPoint", std::string("/new")},
                                                {"description", std::string("changed")}, {"access", 2L},
                                                {"folder", std::string("nf")}, {"name", std::string("renamed")},
                                                {"liveStatus", 6L}, {"initStatus", std::string("ni")}}),
               1, resource().awuuid(u_r2),
               {{2}, {}, {{"algId", 8LL}, {"size", 21L}, {"name", std::string("renamed")}, {"liveStatus", 6L}}});
    // Discarding is seen as a change of live status to 2. The row itself stays and can still be
    // read through its user.
    add_change(sql_index::update_resource_id_discard, E, upd::resource().discard(1), 1, resource().useruuid(u_r1),
               {{1}, {}, {{"liveStatus", 2L}}});
    add_change(sql_index::update_resource_id_livestatus, E, upd::resource().livestatus(3, 5), 1,
               resource().afsuuid(u_r3), {{3}, {}, {{"liveStatus", 5L}}});
    // Here "id" is that of the link row, while the resource and the workstation have columns of
    // their own. All three happen to be 2 in the fixture.
    add_select(sql_index::select_aws_resources_resid, E, aws_resources().resid(2),
               {{2}, {"id", "awId", "resId"}, {{"awId", 2LL}, {"resId", 2LL}}});

    // --- resource keys and journal
    add_change(sql_index::insert_resource_key, E, ins::resourcekey().create(u_r2, hx({0x22})), 1,
               resourcekey().uuidcipherkey(u_r2), {{2}, {}, {{"cipherKey", hx({0x22})}}});
    // Resource 2 starts with no key at all. The reading statement looks for the current key, so
    // finding the new one shows that the insert marks it as current. The "id" returned is the
    // resource's, which is why the new key's id is not compared.
    add_change(sql_index::insert_resource_keykkp, E, ins::resourcekey().createkkp(u_r2, hx({0x23})), 1,
               resourcekey().uuidcipherkeykkp(u_r2), {{2}, {}, {{"cipherKeyKkp", hx({0x23})}}});
    // The counter goes from 2 to 3, one up for each call. Just one row may change: the older key
    // of the same resource, whose counter is 5, is not current and must be left alone.
    add_change(sql_index::update_resource_key_exported, E, upd::resourcekey().exported(u_r1), 1, resources().user(1, 1),
               {{1}, {}, {{"exported", 3L}}});
    // Both keys of resource 1 lose their current mark: the current-key join then finds none.
    add_change(sql_index::update_resource_keykkp, E, upd::resourcekey().bykkp(u_r1), 2,
               resourcekey().uuidcipherkey(u_r1), {{}});
    add_select(sql_index::select_resources_journal_uuid, E, resources_journal().all_uuid(u_r1),
               {{1, 2}, {"id", "msgId", "uuid", "createDate"}, {{"id", 2LL}, {"msgId", 6LL}, {"uuid", u_r1}}});
    // Message 7 occurs once, in entry 3, which belongs to resource 2. The entry stores the
    // resource's number, and the uuid in the row comes from the join.
    add_select(sql_index::select_resources_journal_filter, E,
               resources_journal().all_journal(unset, unset, where("msgId", 7L)),
               {{3}, {"id", "msgId", "uuid", "createDate", "totalCount"}, {{"uuid", u_r2}, {"totalCount", 1LL}}});
    add_change(sql_index::insert_resource_journal, E,
               [] {
                   // Filled in by hand from the index and the named parameters, which is all a
                   // request consists of for the store. The names must be those the statement
                   // expects, here "msgId" and "uuid".
                   ins::base_insert r;
                   r.sql() = sql_index::insert_resource_journal;
                   r.params() = {{"msgId", 9LL}, {"uuid", u_r3}};
                   return r;
               }(),
               1, resources_journal().all_uuid(u_r3), {{0}, {}, {{"msgId", 9LL}}}, true);

    // --- access lists
    add_select(sql_index::select_access_list_station_id, E, access_list().stationid(1, hx({0xA2})),
               {{1}, {"id", "awId", "authKKP", "createDate"}, {{"awId", 2LL}, {"authKKP", hx({0x90, 0x03})}}});
    // Workstation 1 has been granted resources 1 and 2. Bytes such as 90 02 come from the grant
    // and identify which row was joined.
    add_select(sql_index::select_access_lists_awid, E, access_lists().awid(1),
               {{1, 2}, access_cols, {{"id", 2LL}, {"resId", 2LL}, {"uuid", u_r2}, {"authKKP", hx({0x90, 0x02})}}});
    add_select(sql_index::select_access_lists_awid_all, E, access_lists().awid_all(1),
               {{1, 2}, access_cols, {{"id", 2LL}, {"resId", 2LL}, {"uuid", u_r2}, {"authKKP", hx({0x90, 0x02})}}});
    add_select(sql_index::select_access_lists_awid_resid, E, access_lists().awid_resid(1, 1),
               {{1}, access_cols, {{"uuid", u_r1}}});
    // The station 0xA2 is resolved to workstation 2, and the check then reads by that number. No
    // grant of resource 3 exists in the fixture, so the new row stands alone.
    add_change(sql_index::insert_access_list_stationid, E,
               ins::access_list().create_stationid(sql_param{{"resId", 3LL}, {"authKKPId", hx({0xA2})}, {"authKKP", hx({0x77})}}),
               1, access_lists().awid_resid(2, 3), {{0}, access_cols, {{"authKKP", hx({0x77})}}}, true);
    add_change(sql_index::insert_access_list_awid, E,
               ins::access_list().create_awid(sql_param{{"resId", 3LL}, {"awId", 1LL}, {"authKKP", hx({0x78})}}), 1,
               access_lists().awid_resid(1, 3), {{0}, access_cols, {{"authKKP", hx({0x78})}}}, true);
    // Resource 1 is granted to two workstations. The station narrows the update to grant 3, and
    // the count of 1 makes sure that workstation 1's grant is not rewritten too.
    add_change(sql_index::update_access_list_stationid, E,
               upd::access_list().update(sql_param{{"authKKP", hx({0x79})}, {"resId", 1LL}, {"authKKPId", hx({0xA2})}}),
               1, access_lists().awid(2), {{3}, {}, {{"authKKP", hx({0x79})}}});
    // The link of workstation and resource goes, not the key row.
    add_change(sql_index::remove_access_list_awid_resid, E, rem::resource().aw_disconnect(1, 1), 1,
               aws_resources().resid(1), {{}});
    add_change(sql_index::remove_access_lists_awid, E, rem::resource().aw_key(2), 1, access_lists().awid(1), {{1}});

    // --- checks of the console's templates, access lists, key copies and resource commands
    add_select(sql_index::select_template_bound, E, pattern_bindings().tempid(1), {{1}, {"id", "awId"}, {{"awId", 1LL}}});
    // Resource 4 is deleted and still returned, because this statement reports the state of a
    // resource and does not hide any.
    add_select(sql_index::select_resource_state_id, E, resource().state_id(4),
               {{4}, {"id", "uuid", "name", "liveStatus", "state"}, {{"uuid", u_r4}, {"name", std::string("res4")}}});
    // Resource 1: linked to workstation 1, granted to it and held by its user alice.
    add_select(sql_index::select_resource_aw_held, E, resource().aw_held(u_r1, 1, 1),
               {{1}, {"id", "name"}, {{"name", std::string("res1")}}});
    // Resource 3 has no tie to workstation 1 or to alice, so nothing may be returned for them.
    add_select(sql_index::select_resource_aw_held, E, resource().aw_held(u_r3, 1, 1), {{}});
    add_select(sql_index::select_resource_afs_holders, E, resources().afs_holders(3),
               {{3}, {"id", "uuid", "afsId"}, {{"afsId", 3LL}, {"uuid", u_r3}}});
    add_select(sql_index::select_resource_afs_holders, E, resources().afs_holders(4), {{}});

    // --- the console's resource actions
    // A move from status 3 moves resource 2 (status 3) only: not resource 1 (status 1), not the
    // deleted resource 4.
    add_change(sql_index::update_resource_id_livestatus_from, E, upd::resource().livestatus_from(2, 6, 3), 1,
               resource().state_id(2), {{2}, {}, {{"liveStatus", 6L}}});
    add_change(sql_index::update_resource_id_livestatus_from, E, upd::resource().livestatus_from(1, 6, 3), 0,
               resource().state_id(1), {{1}, {}, {{"liveStatus", 1L}}});
    // The expected status 2 is the one resource 4 really has, so the status condition holds. The
    // count of 0 can only come from the delete mark.
    add_change(sql_index::update_resource_id_livestatus_from, E, upd::resource().livestatus_from(4, 6, 2), 0,
               resource().state_id(4), {{4}, {}, {{"liveStatus", 2L}}});
    add_select(sql_index::select_resources_journal_all, E, resources_journal().all_journal(unset, unset, no_filter),
               {{1, 2, 3}, {"id", "msgId", "uuid", "createDate", "totalCount"}, {{"msgId", 5LL}, {"totalCount", 3LL}},
                true});
    // Resource 2 is linked to workstation 2; resource 4 is held by alice of workstation 1; nobody
    // holds resource 3 (a file server's).
    add_select(sql_index::select_resource_holder_aw, E, aw().holder_of(2), {{2}, {"id", "hostName"}, {{"hostName", std::string("ws2")}}});
    // The resource is deleted and has no workstation link, yet its holder is still found by way of
    // the user.
    add_select(sql_index::select_resource_holder_aw, E, aw().holder_of(4), {{1}, {"id", "hostName"}});
    add_select(sql_index::select_resource_holder_aw, E, aw().holder_of(3), {{}});

    // --- agents' policy
    add_select(sql_index::select_agents_config, E, agents_config(), {{1}, {"id", "policy"}, {{"policy", std::string("policy-1")}}});
    // The check reads all policies, because the old row stays and the new one is added beside it.
    add_change(sql_index::insert_agents_config, E, ins::agents_config().policy("policy-2"), 1, agents_configs().all(),
               {{1, 0}, {}, {{"policy", std::string("policy-2")}}}, true);
    add_change(sql_index::update_agents_config, E, upd::agents_config().policy(1, "changed"), 1, agents_config(),
               {{1}, {}, {{"policy", std::string("changed")}}});

    // --- events
    add_select(sql_index::select_events, E, events(),
               {{1, 2}, event_cols, {{"id", 2LL}, {"uuid", u_e2}, {"resUuid", u_r2}, {"readStatus", true}, {"code", 20L},
                                     {"text", std::string("m2")}}, true});
    // The creation time is given by the caller, unlike in the user and administrator inserts. The
    // list is compared as unordered here, so the case does not depend on where the new event is
    // placed.
    add_change(sql_index::insert_event, E,
               ins::event().create(sql_param{{"uuid", u_new}, {"hostName", std::string("ws1")},
                                             {"userName", std::string("alice")}, {"eventType", 1L}, {"code", 30L},
                                             {"resType", 3L}, {"resUuid", u_r1}, {"text", std::string("m3")},
                                             {"readStatus", false}, {"state", 0L},
                                             {"createDate", std::string("2024-05-06T07:08:09")}}),
               1, events(), {{1, 2, 0}, event_cols, {{"uuid", u_new}, {"code", 30L}}}, true);
    add_change(sql_index::update_event_state, E, upd::event().state(u_e1, 4), 1, events(),
               {{1, 2}, {}, {{"id", 1LL}, {"state", 4L}}});
    add_change(sql_index::update_event_status, E, upd::event().status(u_e1, true), 1, events(),
               {{1, 2}, {}, {{"id", 1LL}, {"readStatus", true}}});

    // --- what agents report, by the row the station holds
    const auto owner_cols = with(without(res_cols, "preprequired"), {"isDelete", "userId", "ownerAwId", "awId",
                                                                      "preprequired"});
    // Resource 1 belongs to alice of workstation 1 and is linked to workstation 1; no file server.
    add_select(sql_index::select_resource_owner_uuid, E, resource().owners(u_r1),
               {{1}, owner_cols, {{"userId", 1LL}, {"ownerAwId", 1LL}, {"awId", 1LL}, {"isDelete", false}}});
    // The counterpart of the update by uuid, with the number picking the row. Reading back by uuid
    // shows that both lead to the same resource.
    add_change(sql_index::update_resource_id, E,
               upd::resource().update_id(sql_param{{"id", 2LL}, {"algId", 8LL}, {"size", 22L}, {"fsType", 3L},
                                                   {"mountPoint", std::string("/m2")},
                                                   {"description", std::string("changed")}, {"access", 2L},
                                                   {"folder", std::string("nf")}, {"name", std::string("renamed")},
                                                   {"liveStatus", 6L}, {"initStatus", std::string("ni")}}),
               1, resource().awuuid(u_r2),
               {{2}, {}, {{"size", 22L}, {"mountPoint", std::string("/m2")}, {"name", std::string("renamed")}}});
    add_change(sql_index::insert_resource_key_resid, E, ins::resourcekey().create_resid(2, hx({0x24})), 1,
               resourcekey().uuidcipherkey(u_r2), {{2}, {}, {{"cipherKey", hx({0x24})}}});
    // As with the insert by uuid, the new key has to be marked as current to be found by the
    // select that follows.
    add_change(sql_index::insert_resource_keykkp_resid, E, ins::resourcekey().createkkp_resid(2, hx({0x25})), 1,
               resourcekey().uuidcipherkeykkp(u_r2), {{2}, {}, {{"cipherKeyKkp", hx({0x25})}}});
    // Only key 1 of resource 1 is current.
    add_change(sql_index::update_resource_key_clear_resid, E, upd::resourcekey().clear_current(1), 1,
               resourcekey().uuidcipherkey(u_r1), {{}});
    add_select(sql_index::select_resource_keykkp_resid, E, resourcekey().residcipherkeykkp(3),
               {{3}, {"id", "cipherKeyKkp", "uuid", "resType"}, {{"cipherKeyKkp", hx({0x34, 0x34})}}});
    add_change(sql_index::insert_afs_resources_afsid, E, ins::resource().afsconnect_id(3, 1), 1,
               agentfs_resources().all(unset, unset, no_filter), {{1, 3}});
    add_select(sql_index::select_event_uuid, E, event().uuid(u_e2), {{2}, {"id", "awId"}, {{"awId", 2LL}}});
    // The workstation number is passed as it is, and the lookup by uuid is the statement that
    // returns it. The event list used for the other event cases has no such column.
    add_change(sql_index::insert_event_awid, E,
               ins::event().create_awid(sql_param{{"uuid", u_new}, {"awId", 2LL}, {"hostName", std::string("ws2")},
                                                  {"userName", std::string("bob")}, {"eventType", 1L}, {"code", 30L},
                                                  {"resType", 3L}, {"resUuid", u_r2}, {"text", std::string("m3")},
                                                  {"readStatus", false}, {"state", 0L},
                                                  {"createDate", std::string("2024-05-06T07:08:09")}}),
               1, event().uuid(u_new), {{0}, {"id", "awId"}, {{"awId", 2LL}}}, true);
    // The station's number is part of the condition next to the uuid. Event 1 belongs to
    // workstation 1, so the change takes effect; the next case shows the refusal for another
    // station's event.
    add_change(sql_index::update_event_state_awid, E, upd::event().state_awid(u_e1, 1, 5), 1, events(),
               {{1, 2}, {}, {{"id", 1LL}, {"state", 5L}}});
    // Event 2 is workstation 2's: workstation 1 changes nothing.
    add_change(sql_index::update_event_status_awid, E, upd::event().status_awid(u_e2, 1, false), 0, events(),
               {{1, 2}, {}, {{"id", 2LL}, {"readStatus", true}}});

    // --- notifications (event store)
    add_select(sql_index::select_notify, V, notify().all(value(1), unset, no_filter),
               {{2, 3}, notify_cols, {{"id", 2LL}, {"title", std::string("title2")}, {"totalCount", 3LL}}});
    // The total covers the two rows of severity 2. In the paged case above it is 3 although two
    // rows are returned, since skipping rows does not lower it.
    add_select(sql_index::select_notify_filter, V, notify().all(unset, unset, where("severity", 2L)),
               {{2, 3}, notify_cols, {{"id", 3LL}, {"text", std::string("text3")}, {"totalCount", 2LL}}});
    add_change(sql_index::insert_notify, V,
               ins::notify().create(sql_param{{"description", std::string("d4")}, {"title", std::string("t4")},
                                              {"text", std::string("x4")}, {"severity", 3L},
                                              {"createDate", std::string("2024-02-02T02:02:02")}}),
               1, notify().all(unset, unset, where("severity", 3L)), {{0}, notify_cols, {{"title", std::string("t4")}}},
               true);
    return t;
}

// ---------------------------------------------------------------------------------------------
// The runner.

std::string describe(const columns_type& row) {
    // Prints each column name with the position of its type in the value variant, not the value
    // itself. When a case fails although the numbers look equal, this shows a long stored where a
    // long long was expected.
    std::string out;
    for (const auto& [name, v] : row) out += name + "(" + std::to_string(v.index()) + ") ";
    return out;
}

// Compares the ids of all rows, then looks for one row that holds the expected values and checks
// its columns and its id. The new id is given only for inserts whose check returns the inserted
// row; without it, a 0 in the expected ids stays 0 and matches nothing.
void check_rows(const char* name, const rows_type& rows, const expect_rows& expect, std::optional<db_row_id> new_id) {
    std::vector<long long> ids;
    for (const auto& row : rows) {
        auto it = row.find("id");
        // A row without an "id", or with one of another type, counts as -1. It then fails the
        // comparison instead of throwing and hiding the other ids.
        ids.push_back(it != row.end() && std::holds_alternative<long long>(it->second) ? std::get<long long>(it->second)
                                                                                       : -1);
    }
    std::vector<long long> want = expect.ids;
    // 0 stands for the new row's id.
    for (auto& id : want)
        if (id == 0 && new_id) id = *new_id;
    // Sorting both sides drops the order but keeps duplicates, so a join that returns the same row
    // twice still fails. The expected list needs sorting as well, because a new id may have
    // replaced a 0 anywhere in it.
    if (!expect.ordered) {
        std::sort(ids.begin(), ids.end());
        std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(ids, want) << name;

    // Cases that expect no rows, or state ids only, are finished here. Going on would demand a
    // matching row and fail them.
    if (expect.values.empty() && expect.columns.empty()) return;
    const columns_type* match = nullptr;
    for (const auto& row : rows) {
        // With no expected values this holds for the first row, so a case that gives only a column
        // set is checked against that row.
        bool all = std::all_of(expect.values.begin(), expect.values.end(), [&](const auto& kv) {
            auto it = row.find(kv.first);
            return it != row.end() && it->second == kv.second;
        });
        if (all) {
            match = &row;
            break;
        }
    }
    // Stops this function alone, since the pointer is used below. The caller carries on with the
    // next case of the table.
    ASSERT_NE(match, nullptr) << name << ": no row holds the expected values; first row: "
                              << (rows.empty() ? std::string("none") : describe(rows[0]));
    // Compares the names only, in both directions. An empty expected set means that the case does
    // not care about the columns.
    if (!expect.columns.empty()) {
        std::set<std::string> got;
        for (const auto& [column, v] : *match) got.insert(column);
        EXPECT_EQ(got, expect.columns) << name;
    }
    // The ids as a whole were compared above, but that does not show which row is the new one.
    // This ties the inserted values to the id the insert returned.
    if (new_id && match->count("id")) {
        EXPECT_EQ(std::get<long long>(match->at("id")), *new_id) << name;
    }
}

// Holds the three databases of one back end. The profile given as the parameter decides the
// connector, the connection, the script directory and the literals of the fixtures.
class statement_table_test : public ::testing::TestWithParam<backend_profile> {
protected:
    void SetUp() override {
        const backend_profile& p = GetParam();
        const std::string ddl = source_dir() + "/" + p.ddl_dir + "/";
        // Opens a database, loads its script and then its rows, in that order, since the rows need
        // the tables. The existence check names the full path, so a wrong directory is reported as
        // such. A profile may supply a function that rewrites the fixture text before it runs;
        // without one the text is used unchanged.
        auto make = [&](const std::string& db, const std::string& script, const std::string& fixture) {
            auto s = entities_creator::create(p.connector, p.connection(dir_, db));
            EXPECT_TRUE(std::filesystem::exists(ddl + script)) << ddl + script;
            s->load_ddl_file(ddl + script);
            s->execute(p.fixture ? p.fixture(fixture) : fixture);
            return s;
        };
        stores_[store::entities] = make("entities", "entities.sql", entities_fixture(p));
        stores_[store::messages] = make("messages", "messages.sql", messages_fixture(p));
        stores_[store::events] = make("events", "events.sql", events_fixture(p));
    }

    // Declared before the stores, so it is destroyed after them: the database objects go first and
    // the directory object they were opened with goes last.
    test::temp_dir dir_;
    std::map<store, entities_db_ptr> stores_;
};

TEST_P(statement_table_test, every_statement_runs_on_the_shipped_schema) {
    const backend_profile& p = GetParam();
    // Building the table already reports requests that carry the wrong index, before anything is
    // run.
    auto table = statement_cases();

    // The table covers every statement that has a text in this dialect.
    std::set<sql_index> covered;
    // Collects the indexes that have at least one case. The loop below then walks all known
    // statements, so a new one fails the test until a case is added, and a statement without a
    // text in this dialect is excused.
    for (const auto& [sql, c] : table) covered.insert(sql);
    for (sql_index sql : all_sql_indexes())
        if (p.has_text(sql)) {
            EXPECT_TRUE(covered.count(sql)) << "no case for " << sql_index_name(sql);
        }

    for (auto& [sql, c] : table) {
        const char* name = sql_index_name(sql);
        SCOPED_TRACE(name);
        std::visit(
            [&](auto& one) {
                // The guard on the next line holds the same store that the request runs on. It is
                // created outside the try block, so it still covers the statement when an
                // exception is thrown and caught.
                entities_db& db = *stores_.at(one.db);
                // Each case runs in a transaction that is rolled back, so every case sees the fixture.
                trans_guard guard(stores_.at(one.db));
                // An exception is turned into a failure of this one case. Without this, the first
                // broken statement would end the test and leave the rest of the table untried.
                try {
                    // The two case types have different members, so the branch must be chosen at
                    // compile time. With an ordinary condition the read cases would not compile,
                    // as they have no change request.
                    if constexpr (std::is_same_v<std::decay_t<decltype(one)>, select_case>) {
                        check_rows(name, db.select_columns(one.request), one.expect, std::nullopt);
                    } else {
                        // Stays empty for updates and removals, and for inserts whose check does
                        // not show the inserted row.
                        std::optional<db_row_id> new_id;
                        std::visit(
                            [&](auto& request) {
                                using R = std::decay_t<decltype(request)>;
                                if constexpr (std::is_same_v<R, db_insert::base_insert>) {
                                    db_row_id id = db.insert(request);
                                    // Every insert must yield an id above zero, even where it is
                                    // not used further. It also keeps 0 free to serve as the
                                    // placeholder in the expected ids.
                                    EXPECT_GT(id, 0) << name;
                                    if (one.new_id_is_row_id) new_id = id;
                                } else if constexpr (std::is_same_v<R, db_update::base_update>) {
                                    // The count has to match exactly, including 0 for changes that
                                    // must be refused and 2 for the one that clears both keys of a
                                    // resource.
                                    EXPECT_EQ(db.update(request), one.changed) << name;
                                } else {
                                    EXPECT_EQ(db.remove(request), one.changed) << name;
                                }
                            },
                            one.request);
                        // Runs before the guard goes out of scope, while the change is still
                        // visible to this connection.
                        check_rows(name, db.select_columns(one.check), one.expect, new_id);
                    }
                } catch (const std::exception& e) {
                    ADD_FAILURE() << name << ": " << e.what();
                }
            },
            c);
    }
}

// An agent's creation time: a valid one is stored as the same instant on both back ends, and a
// day past its month's end or year 0 fails no insert (PostgreSQL stores NULL for it).
TEST_P(statement_table_test, an_event_creation_time_is_stored_or_left_empty_but_never_fails_the_insert) {
    entities_db& db = *stores_.at(store::entities);
    // Selects the expected results where the two back ends differ, which is for days that the
    // calendar does not have and for year 0.
    const bool pq = GetParam().connector == "postgresql";
    // The session's time zone changes neither a time with a zone nor one without.
    if (pq) db.execute("SET TimeZone = 'Asia/Kathmandu';");
    // What SQLite's datetime() makes of an impossible day depends on its version (passed through,
    // or carried into the next month): any value will do there.
    const std::optional<std::string> any = "any";
    // An empty second part means that no time is stored. A zone is taken off to get the common
    // instant: 07:08:09+02:00 becomes 05:08:09, and 00:30:00.5+14:59 on 1 March 2024 goes back to
    // 09:31:00 on 29 February. Fractions are cut and not rounded, so 59.9 seconds stay 59. A zone
    // without a colon, a zone of +15:00 and a zone after a bare date are all refused.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"2024-02-29T10:00:00", "2024-02-29 10:00:00"},
        {"2024-12-31 23:59:59.9", "2024-12-31 23:59:59"},
        {"2024-01-31", "2024-01-31 00:00:00"},
        {"2024-05-06T07:08:09Z", "2024-05-06 07:08:09"},
        {"2024-05-06T07:08:09z", "2024-05-06 07:08:09"},
        {"2024-05-06T07:08:09+02:00", "2024-05-06 05:08:09"},
        {"2024-05-06 00:30-02:30", "2024-05-06 03:00:00"},
        {"2024-03-01T00:30:00.5+14:59", "2024-02-29 09:31:00"},
        {"2024-05-06T07:08:09+0200", std::nullopt},
        {"2024-05-06T07:08:09+15:00", std::nullopt},
        {"2024-05-06Z", std::nullopt},
        {"2024-02-30T10:00:00", pq ? std::nullopt : any},
        {"2023-02-29", pq ? std::nullopt : any},
        {"2024-04-31 10:00", pq ? std::nullopt : any},
        {"0000-01-01", pq ? std::nullopt : std::optional<std::string>("0000-01-01 00:00:00")},
        {"2024-13-01", std::nullopt},
        {"garbage", std::nullopt},
    };
    // The pair is copied, because the expected value may be replaced further down.
    for (auto [text, stored] : cases) {
        SCOPED_TRACE(text);
        // These inserts are not rolled back, so the events pile up next to the fixture's. A fresh
        // uuid for each text lets the loop below pick out its own row.
        const uuid id = uuid::generate();
        db.insert(db_insert::event().create_awid(
            sql_param{{"uuid", id}, {"awId", 2LL}, {"hostName", std::string("ws2")}, {"userName", std::string("bob")},
                      {"eventType", 1L}, {"code", 30L}, {"resType", 3L}, {"resUuid", uuid::generate()},
                      {"text", std::string("m")}, {"readStatus", false}, {"state", 0L}, {"createDate", text}}));
        std::optional<std::string> got;
        for (const auto& row : db.select_columns(db_select::events())) {
            if (std::get<uuid>(row.at("uuid")) != id) continue;
            const auto it = row.find("createDate");
            // A missing column and an empty text both count as no stored time, so either form of
            // an empty value satisfies the cases that expect none.
            if (it != row.end() && !std::get<std::string>(it->second).empty()) got = std::get<std::string>(it->second);
        }
        // Where any value will do, the one found becomes the expected one. This applies only when
        // something was stored; with nothing stored the comparison below still fails.
        if (stored == any && got) stored = got;
        EXPECT_EQ(got, stored);
    }
}

// A user's key-container date: SQLite keeps the text; PostgreSQL reads a valid one as its column
// does (a zone left out, seconds rounded) and stores NULL for the rest instead of failing.
TEST_P(statement_table_test, a_key_container_date_is_read_as_its_column_reads_it_or_left_empty) {
    entities_db& db = *stores_.at(store::entities);
    const bool pq = GetParam().connector == "postgresql";
    // The second part is what PostgreSQL is expected to give back. Unlike the event times, the
    // zone is dropped without shifting the hour, so 07:08:09+02:00 stays 07:08:09, and seconds are
    // rounded, so 07:08:59.6 becomes 07:09:00. A zone of +16:00, a day that does not exist and a
    // date in another notation are read as empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2024-05-06T07:08:09", "2024-05-06 07:08:09"},
        {"2024-05-06T07:08:09+02:00", "2024-05-06 07:08:09"},
        {"2024-05-06T07:08:09+0200", "2024-05-06 07:08:09"},
        {"2024-05-06 07:08:09 -02", "2024-05-06 07:08:09"},
        {"2024-05-06T07:08:09Z", "2024-05-06 07:08:09"},
        {"2024-05-06T07:08:59.6", "2024-05-06 07:09:00"},
        {"2024-05-06", "2024-05-06 00:00:00"},
        {"2024-05-06T07:08:09+16:00", ""},
        {"2025-02-30T00:00:00", ""},
        {"31.12.2025", ""},
    };
    int n = 0;
    for (const auto& [text, read] : cases) {
        SCOPED_TRACE(text);
        // Users are looked up by name afterwards, and the rows of earlier rounds remain, so each
        // round needs a name of its own.
        const std::string name = "kkp" + std::to_string(++n);
        // The same text goes into both date fields, which shows that the two are treated alike.
        db.insert(db_insert::user().create_fill(sql_param{{"userName", name}, {"liveStatus", 1L}, {"recType", 1L},
                                                          {"awId", 2LL}, {"authId", 6LL}, {"createKKPDate", text},
                                                          {"expiresKKPDate", text}}));
        const auto row = db.select(db_select::user().username(name));
        ASSERT_TRUE(row);
        // SQLite must return the text exactly as it was given, even when it is no valid date. On
        // PostgreSQL a stored NULL is read as an empty string here.
        EXPECT_EQ(row->get<std::string>("createKKPDate"), pq ? read : text);
        EXPECT_EQ(row->get<std::string>("expiresKKPDate"), pq ? read : text);
    }
}

// What a uuid field cannot hold is a wrong filter, alike on both back ends.
TEST_P(statement_table_test, a_uuid_filter_value_that_is_no_uuid_is_a_wrong_filter) {
    using namespace db_select;
    entities_db& db = *stores_.at(store::entities);
    // A uuid text that is one digit short, an empty text, a number and a boolean. Each is a legal
    // filter operand as such, so the refusal has to come from the field being a uuid.
    const filter_value wrong[] = {std::string("22222222-0000-4000-8000-00000000000"), std::string(""), 7L, true};
    for (const auto& value : wrong) {
        try {
            // The exception must be thrown by this call. If it returns, the next line records a
            // failure, so accepting the value and finding no rows does not pass.
            db.select_columns(resources().all_aws(unset, unset, where("uuid", value)));
            ADD_FAILURE() << "accepted";
        } catch (const qxls_exception& e) {
            // The code is checked too, since a database error raised by the server for a malformed
            // uuid would be an exception of another kind and would differ between the back ends.
            EXPECT_EQ(e.code(), exception_codes::filter) << e.what();
        }
    }
}

using test::profile_name;

// Every test of this class runs once for each profile listed here, with a name made from the
// profile. A further back end joins by adding its profile to this list, and the coverage check
// then asks for a case for each statement it has a text for.
INSTANTIATE_TEST_SUITE_P(backends, statement_table_test, ::testing::Values(sqlite_profile(), pq_profile()),
                         profile_name);

}  // namespace
}  // namespace qx
