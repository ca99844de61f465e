// Agents' reports of user and workstation resources, their keys, dynamic fields and the stored
// description of one resource: one table of requests through the station on both back ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/libcommon/syslog_capture.h"
#include "tests/qxlinuxserver/core/agent_station_table.h"

namespace qx::test {
namespace {

// Quotes only; a text that needs JSON escapes must be passed already escaped.
std::string q(const std::string& Text) { return "\"" + Text + "\""; }
// Used for workstation resources and key records as well, despite its name. More is a run of JSON
// members without a leading comma; when it is empty the record is the uuid alone.
std::string user_res(const std::string& Uuid, const std::string& More) {
    return "{\"uuid\":" + q(Uuid) + (More.empty() ? "" : "," + More) + "}";
}

// One record more than a request may carry.
std::string many(const std::string& Uuid, const std::string& More) {
    // Counts as the first record, so the loop's max_records copies bring the total to one over the
    // limit: with a limit of 3 the list would hold 4.
    std::string out = user_res(Uuid, More);
    for (std::size_t i = 0; i < agent_station::max_records; ++i) out += "," + user_res(Uuid, More);
    return out;
}

const std::string none = "0";
const std::string one = "1";
// Not in the fixture. A resource report creates it, whereas a key or a dynamic field for it gives
// 5.
const std::string new_res = new_uuid(1).to_string();

// The user's name matters only when a resource is created, because a known one already has its
// owner. The fixture holds 7 resources, so 8 means that exactly one was added.
std::vector<station_case> user_resource_cases() {
    const auto r = [](const std::string& List) { return request(1283, records(List)); };
    // Must be followed by a further condition, as it ends in AND. Template 1 and no preparation
    // are values the station sets itself, since the records do not carry them.
    const std::string linked_to_alice =
        "SELECT COUNT(*) FROM resources r INNER JOIN users_resources l ON l.UsersResResID = r.ResID WHERE "
        "l.UsersResUserID = 1 AND r.ResTemplateID = 1 AND r.ResPrepRequired = FALSE AND ";
    // In the row with two records for one new uuid, the second has no userName and would give 5 if
    // it did not see the first one's resource. Code 8 covers a user who is unknown, deleted or of
    // another workstation, so the reply does not tell these apart. In the escaping row the JSON \n
    // is a line feed; the error text writes it as \x0a, and JSON doubles the backslash, giving
    // \\x0a in the reply.
    return {
        {"a new resource of a user of the workstation", 'A',
         r(user_res(new_res, "\"userName\":\"alice\",\"name\":\"nu\",\"mountPoint\":\"/nu\",\"size\":5")), -1,
         {{linked_to_alice + "r.ResName = 'nu' AND r.ResMountPoint = '/nu' AND r.ResSize = 5", one}}},
        {"a known resource keeps what the record does not carry", 'A', r(user_res(res_text(1), "\"name\":\"renamed\"")),
         -1,
         {{"SELECT COUNT(*) FROM resources WHERE ResID = 1 AND ResName = 'renamed' AND ResMountPoint = '/m1' AND "
           "ResSize = 10 AND ResDescription = 'd1' AND ResFolder = 'f1' AND ResLiveStatus = 3",
           one}}},
        {"a discarded resource stays discarded", 'A', r(user_res(res_text(7), "\"liveStatus\":3,\"name\":\"back\"")), -1,
         {{"SELECT COUNT(*) FROM resources WHERE ResID = 7 AND ResLiveStatus = 2 AND ResName = 'back'", one}}},
        {"a later record updates what an earlier one created", 'A',
         r(user_res(new_res, "\"userName\":\"alice\",\"name\":\"first\"") + "," +
           user_res(new_res, "\"name\":\"second\"")),
         -1,
         {{"SELECT COUNT(*) FROM resources WHERE ResName = 'second'", one},
          {"SELECT COUNT(*) FROM resources", "8"}}},
        {"an empty list", 'A', r(""), -1, {{"SELECT COUNT(*) FROM resources", "7"}}},
        {"another workstation's user resource", 'A', r(user_res(res_text(2), "\"name\":\"x\"")), 14},
        {"a workstation resource reported as a user's", 'A', r(user_res(res_text(3), "\"userName\":\"alice\"")), 14},
        {"a user of another workstation", 'A', r(user_res(new_res, "\"userName\":\"bob\"")), 8},
        {"an unknown user's name is escaped in the error", 'A', r(user_res(new_res, "\"userName\":\"x\\ny\"")), 8, {},
         {"The user(x\\\\x0ay) not found"}},
        {"a deleted user", 'A', r(user_res(new_res, "\"userName\":\"alice\"")), 8, {}, {},
         [](const backend_profile&) { return std::string("UPDATE users SET UserLiveStatus = 2 WHERE UserID = 1;"); }},
        {"a new resource without its user", 'A', r(user_res(new_res, "\"name\":\"x\"")), 5},
        {"no uuid", 'A', r("{\"userName\":\"alice\"}"), 5},
        {"a name over its bound", 'A', r(user_res(new_res, "\"userName\":\"alice\",\"name\":\"" + std::string(256, 'n') + "\"")),
         5},
        {"the second record refused leaves the first unstored", 'A',
         r(user_res(new_res, "\"userName\":\"alice\"") + "," + user_res(res_text(2), "")), 14},
        {"more records than a request may carry", 'A', r(many(new_res, "\"userName\":\"alice\"")), 5},
        {"a file-system agent", 'F', r(user_res(new_res, "\"userName\":\"alice\"")), 14},
        {"a container without a workstation", 'U', r(user_res(new_res, "\"userName\":\"alice\"")), 14},
        {"the default station", 'D', r(user_res(new_res, "\"userName\":\"alice\"")), 14},
        {"a refused commit", 'A', r(user_res(new_res, "\"userName\":\"alice\"")), 13, {}, {},
         [](const backend_profile& p) { return commit_breaker(p, "users_resources"); }},
    };
}

// What a console's grant (action 32) writes: a key row and a link row of the workstation.
std::function<std::string(const backend_profile&)> console_grant(int Res, int Aw) {
    // Captures by value because the function is called after console_grant has returned, when its
    // parameters are gone.
    return [=](const backend_profile& p) {
        // Binary literals differ between the back ends, so the profile writes the key; the rest is
        // common SQL. console_grant(1, 2) gives workstation 2 a key to resource 1 and links the
        // two.
        return "INSERT INTO resource_pubkeys (ResID, AwID, ResPKeyCipherKey, ResPKeyCreateDate) VALUES (" +
               std::to_string(Res) + ", " + std::to_string(Aw) + ", " + p.blob("99") +
               ", '2024-01-02T03:04:05'); INSERT INTO aws_resources (AwsResAwID, AwsResResID) VALUES (" +
               std::to_string(Aw) + ", " + std::to_string(Res) + ");";
    };
}

// A console grant writes to aws_resources, the same table that links a workstation to its own
// resources. A link alone therefore does not prove ownership, and the rows with a grant make sure
// that it is not taken for it.
std::vector<station_case> workstation_resource_cases() {
    const auto r = [](const std::string& List) { return request(1286, records(List)); };
    // Ends in AND for the row's own condition. A new workstation resource starts with an empty
    // mount point.
    const std::string linked_to_a =
        "SELECT COUNT(*) FROM resources r INNER JOIN aws_resources l ON l.AwsResResID = r.ResID WHERE "
        "l.AwsResAwID = 1 AND r.ResMountPoint = '' AND r.ResPrepRequired = FALSE AND ";
    // A templateId of 0 and a missing one both become template 1, while 7 is kept. A request may
    // mix new and known resources, each treated by its own uuid. Resource 1 is a user's: it gives
    // 14 for workstation 1, and still gives 14 for workstation 2 after the console has linked it
    // there.
    return {
        {"a new resource takes template 1 for none", 'A', r(user_res(new_res, "\"name\":\"nw\",\"templateId\":0")), -1,
         {{linked_to_a + "r.ResName = 'nw' AND r.ResTemplateID = 1", one}}},
        {"a new resource keeps its template", 'A', r(user_res(new_res, "\"name\":\"nw\",\"templateId\":7")), -1,
         {{linked_to_a + "r.ResName = 'nw' AND r.ResTemplateID = 7", one}}},
        {"a known resource keeps its mount point", 'A', r(user_res(res_text(3), "\"name\":\"renamed\",\"size\":33")), -1,
         {{"SELECT COUNT(*) FROM resources WHERE ResID = 3 AND ResName = 'renamed' AND ResSize = 33 AND "
           "ResMountPoint = '/m3' AND ResDescription = 'd3'",
           one}}},
        {"a new and a known resource in one request", 'A',
         r(user_res(new_res, "\"name\":\"nw\"") + "," + user_res(res_text(3), "\"name\":\"renamed\"")), -1,
         {{linked_to_a + "r.ResName = 'nw' AND r.ResTemplateID = 1", one},
          {"SELECT COUNT(*) FROM resources WHERE ResID = 3 AND ResName = 'renamed' AND ResMountPoint = '/m3'", one}}},
        {"an empty list", 'A', r(""), -1,
         {{"SELECT COUNT(*) FROM resources", "7"}, {"SELECT COUNT(*) FROM aws_resources", "2"}}},
        {"another workstation's resource, even with an access-list entry", 'A', r(user_res(res_text(4), "\"name\":\"x\"")),
         14},
        {"a user resource reported as the workstation's", 'A', r(user_res(res_text(1), "\"name\":\"x\"")), 14},
        {"a user resource granted by the console is not the workstation's", 'B', r(user_res(res_text(1), "\"name\":\"x\"")),
         14, {}, {}, console_grant(1, 2)},
        {"no uuid", 'A', r("{\"name\":\"x\"}"), 5},
        {"a file-system agent", 'F', r(user_res(new_res, "")), 14},
        {"a refused commit", 'A', r(user_res(new_res, "")), 13, {}, {},
         [](const backend_profile& p) { return commit_breaker(p, "aws_resources"); }},
    };
}

// Storing a key adds a row and moves the current mark to it, so older keys stay in the table. The
// right to store is narrower than the right to read: an access-list entry or a console grant is
// not enough.
std::vector<station_case> key_cases() {
    const auto r = [](const std::string& List) { return request(1284, records(List)); };
    const std::string key = "\"cipherKey\":\"mQ==\"";  // 0x99
    // The newest key row is resource 1's only current key.
    const std::string current_of_1 =
        "SELECT COUNT(*) FROM resource_keys WHERE ResID = 1 AND ResCurrent = TRUE AND ResKeyID = (SELECT "
        "MAX(ResKeyID) FROM resource_keys) AND ResKeyCipherKey IS NOT NULL";
    // Resource 1 starts with 2 key rows, so one store makes 3 and two stores in one request make
    // 4, with a single current row either way. The count of 3 current rows over the whole table
    // guards the other resources: an update that cleared the mark without regard to the resource
    // would leave 1. A uuid no resource has, the nil one included, gives 5, and so does a missing
    // or empty key. A discarded resource gives 14 even to its own workstation.
    return {
        {"a user resource's new key replaces the current one", 'A', r(user_res(res_text(1), key)), -1,
         {{current_of_1, one},
          {"SELECT COUNT(*) FROM resource_keys WHERE ResID = 1", "3"},
          {"SELECT COUNT(*) FROM resource_keys WHERE ResID = 1 AND ResCurrent = TRUE", one},
          {"SELECT COUNT(*) FROM resource_keys WHERE ResCurrent = TRUE", "3"}}},
        {"the workstation's own resource", 'A', r(user_res(res_text(3), key)), -1,
         {{"SELECT COUNT(*) FROM resource_keys WHERE ResID = 3 AND ResCurrent = TRUE", one}}},
        {"two keys for one resource: the last is current", 'A', r(user_res(res_text(1), key) + "," + user_res(res_text(1), key)),
         -1,
         {{current_of_1, one},
          {"SELECT COUNT(*) FROM resource_keys WHERE ResID = 1 AND ResCurrent = TRUE", one},
          {"SELECT COUNT(*) FROM resource_keys WHERE ResID = 1", "4"}}},
        {"an empty list", 'A', r(""), -1, {{"SELECT COUNT(*) FROM resource_keys", "4"}}},
        {"another workstation's resource", 'A', r(user_res(res_text(2), key)), 14},
        {"a resource granted by an access list only", 'A', r(user_res(res_text(4), key)), 14},
        {"a user resource of another workstation granted by the console", 'B', r(user_res(res_text(1), key)), 14, {}, {},
         console_grant(1, 2)},
        {"a file-system agent's resource granted by the console", 'A', r(user_res(res_text(5), key)), 14, {}, {},
         console_grant(5, 1)},
        {"a discarded resource", 'A', r(user_res(res_text(7), key)), 14},
        {"an empty key", 'A', r(user_res(res_text(1), "\"cipherKey\":\"\"")), 5},
        {"no key", 'A', r(user_res(res_text(1), "")), 5},
        {"a uuid that no resource has", 'A', r(user_res(new_res, key)), 5},
        {"a nil uuid", 'A', r(user_res(uuid().to_string(), key)), 5},
        {"a refused commit", 'A', r(user_res(res_text(1), key)), 13, {}, {},
         [](const backend_profile& p) { return commit_breaker(p, "resource_keys"); }},
    };
}

// These two actions treat an unknown uuid differently: setting a dynamic field gives 5, while a
// read succeeds with the status and no record.
std::vector<station_case> dfield_and_read_cases() {
    const auto d = [](const std::string& Uuid) {
        return request(1291, records("{\"uuid\":" + q(Uuid) + ",\"dfield\":\"mounted\"}"));
    };
    // The uuid stands directly in the body here, not in a list of records as for the dynamic
    // field.
    const auto g = [](const std::string& Uuid) { return request(1294, "\"uuid\":" + q(Uuid)); };
    // An empty list of dynamic fields succeeds. Reading is open to more resources than reporting
    // is: resource 4 may be read through its access-list entry, though reporting it or storing its
    // key gives 14. Resource 2 has no such entry and is refused in both actions.
    return {
        {"a dynamic field without a record", 'A', request(1291, records("")), -1, {}, {"\"status\":{\"code\":0}"}},
        {"a dynamic field of another workstation's resource", 'A', d(res_text(2)), 14},
        {"a dynamic field of an unknown resource", 'A', d(new_res), 5},
        {"a dynamic field over its bound", 'A',
         request(1291, records("{\"uuid\":" + q(res_text(1)) + ",\"dfield\":\"" + std::string(4097, 'x') + "\"}")), 5},
        {"a user resource read", 'A', g(res_text(1)), -1, {},
         {"\"name\":\"res1\"", "\"mountPoint\":\"/m1\"", "\"status\":{\"code\":0}"}},
        {"the workstation's resource read with its template", 'A', g(res_text(3)), -1, {},
         {"\"name\":\"res3\"", "\"templateId\":1"}},
        {"a resource granted by an access list", 'A', g(res_text(4)), -1, {}, {"\"name\":\"res4\""}},
        {"an unknown resource reads as no record", 'A', g(new_res), -1, {}, {"{\"status\":{\"code\":0}}"}},
        {"another workstation's resource", 'A', g(res_text(2)), 14},
        {"a read without a uuid", 'A', request(1294, "\"name\":\"x\""), 5},
    };
}

// Carries no state of its own; the stores, send() and the dynamic fields come from station_table.
class agent_station_resources_test : public station_table {};

TEST_P(agent_station_resources_test, user_resources) { run(user_resource_cases()); }
TEST_P(agent_station_resources_test, workstation_resources) { run(workstation_resource_cases()); }
TEST_P(agent_station_resources_test, resource_keys) { run(key_cases()); }
TEST_P(agent_station_resources_test, dynamic_fields_and_reads) { run(dfield_and_read_cases()); }

// Checks what the reply alone cannot show: which text is kept. The values are read from the
// dynamic_field object itself and not through a query.
TEST_P(agent_station_resources_test, a_dynamic_field_is_kept_in_memory_for_held_resources) {
    const auto d = [](const std::string& Uuid, const std::string& Text) {
        return request(1291, records("{\"uuid\":\"" + Uuid + "\",\"dfield\":\"" + Text + "\"}"));
    };
    // The two writes to resource 1 have one to resource 3 between them, so the test covers
    // replacing a value and keeping entries apart.
    EXPECT_EQ(send('A', d(res_text(1), "first")), "{\"status\":{\"code\":0}}");
    EXPECT_EQ(send('A', d(res_text(3), "own")), "{\"status\":{\"code\":0}}");
    EXPECT_EQ(send('A', d(res_text(1), "second")), "{\"status\":{\"code\":0}}");
    // The reply is left unchecked, because what counts is that resource 1 keeps its text. If this
    // write got through, the next line would read bob's and not second.
    send('B', d(res_text(1), "bob's"));
    EXPECT_EQ(dfield_->get_value(res_uuid(1)), "second");
    EXPECT_EQ(dfield_->get_value(res_uuid(3)), "own");
}

// The audit records of workstation resources and of a file-system agent's enrolment, received at
// /dev/log: one per record in record order, written after the commit; a refused commit and a
// repeated enrolment write none of their own.
TEST(agent_station_resources_audit, records_follow_their_commit_in_record_order) {
    // Created outside the lambda so that the directory outlives the stores opened in it.
    temp_dir dir("qxres-audit-");
    // Two different uuids, so the record of the created resource cannot be confused with one for
    // the refused resource.
    const std::string created = new_uuid(1).to_string(), refused = new_uuid(2).to_string();
    auto result = qx_test::capture_syslog(
        [&] {
            // This is a plain TEST without a profile parameter, so it builds its own stores and
            // runs on SQLite only.
            const backend_profile p = station_sqlite();
            // The same set of stores serves all the requests below. This matters for the last one,
            // which must find the agent enrolled by the one before it.
            agent_station_services stores{
                make_store(p, dir, "entities", "entities.sql", station_fixture(p)),
                std::make_shared<storage_queue_impl>(make_store(p, dir, "messages", "messages.sql", "")),
                std::make_shared<dynamic_field>()};
            const std::string ok = "{\"status\":{\"code\":0}}";
            // Built once and sent twice, so the repeat is identical to the byte and must count as
            // the same enrolment.
            const std::string enrol = request(
                1000, records("{\"domainName\":\"afsn\",\"ip\":\"10.0.0.9\",\"armKkpId\":\"qQ==\",\"armKkp\":"
                              "\"sA==\",\"armKParam\":\"wA==\",\"armPublicKey\":\"4A==\"}"));
            // Results are gathered with &= and not &&, so a failed step does not skip the later
            // requests, and the records received still reflect the whole sequence.
            bool all = send_request(stores, 'A',
                                    request(1286, records(user_res(created, "\"name\":\"nw\"") + "," +
                                                          user_res(res_text(3), "\"name\":\"renamed\""))),
                                    1) == ok;
            // Put in place only now, so the first request commits normally and the second is
            // refused at its commit.
            stores.entities->execute(commit_breaker(p, "aws_resources"));
            all &= send_request(stores, 'A', request(1286, records(user_res(refused, ""))), 2).find("\"code\":13") !=
                   std::string::npos;
            // The enrolments have to run without the breaker, as they are expected to succeed.
            stores.entities->execute(drop_breaker(p));
            all &= send_request(stores, 'D', enrol, 3) == ok;
            all &= send_request(stores, 'D', enrol, 4) == ok;  // its reply was lost: no second record
            return all;
        },
        5);
    // ASSERT and not EXPECT, since the records mean nothing if the capture itself failed.
    ASSERT_TRUE(result.ok) << result.error << " (this test needs root: it mounts a private /dev)";
    // Two records from the first request, one error from the refused commit and one from the first
    // enrolment; the repeat adds none. The test must stop here on any other count, because the
    // checks below index records 0 to 3.
    ASSERT_EQ(result.records.size(), 4u);
    // The new resource came first in the request, so its record comes first, and its text says
    // Created where the known resource's says Updated.
    EXPECT_NE(result.records[0].find("\"ACTION\":\"Created resource (" + created + ") for workstation\""),
              std::string::npos)
        << result.records[0];
    // The record carries the login of the station that sent the request.
    EXPECT_NE(result.records[0].find("\"LOGIN\":\"a1\""), std::string::npos) << result.records[0];
    EXPECT_NE(result.records[0].find("qxmgr"), std::string::npos) << result.records[0];
    EXPECT_NE(result.records[1].find("\"ACTION\":\"Updated resource (" + res_text(3) + ") for workstation\""),
              std::string::npos)
        << result.records[1];
    // The refused commit leaves its error record only.
    EXPECT_EQ(result.records[2].find("resource ("), std::string::npos) << result.records[2];
    // Directly follows the error record, so the refused commit leaves nothing behind that would
    // delay or displace a later one.
    EXPECT_NE(result.records[3].find("\"ACTION\":\"New file-system agent(afsn) registered in the system\""),
              std::string::npos)
        << result.records[3];
    // The login is that of the default station, through which the enrolment came, and not the name
    // of the new agent.
    EXPECT_NE(result.records[3].find("\"LOGIN\":\"a9\""), std::string::npos) << result.records[3];
}

// Covers the TEST_P cases only; the audit test above is not part of this suite and runs once.
INSTANTIATE_TEST_SUITE_P(backends, agent_station_resources_test, ::testing::Values(station_sqlite(), station_pq()),
                         profile_name);

}  // namespace
}  // namespace qx::test
