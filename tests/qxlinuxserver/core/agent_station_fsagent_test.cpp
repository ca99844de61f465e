// File-system agents: enrolment through the default station, reports of their resources and the
// resources' wrapped keys, one table of requests through the station on both back ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/qxlinuxserver/core/agent_station_table.h"

namespace qx::test {
namespace {

// Does no escaping, which is enough for the plain names, base64 texts and uuids passed here.
std::string q(const std::string& Text) { return "\"" + Text + "\""; }
// The uuid comes first, and an empty More leaves a record with the uuid alone. The refused-commit
// row sends such a record, so a new resource needs no other field to get as far as the commit.
std::string resource(const std::string& Uuid, const std::string& More) {
    return "{\"uuid\":" + q(Uuid) + (More.empty() ? "" : "," + More) + "}";
}
// An empty Param or Ip leaves its member out altogether, so those rows test a missing field and
// not an empty one. The other arguments are written even when empty. The default address is the
// one new_agent looks for.
std::string enrolment(const std::string& Name, const std::string& Id, const std::string& Kkp,
                      const std::string& Param, const std::string& Public, const std::string& Ip = "10.0.0.9") {
    std::string out = "{\"domainName\":" + q(Name);
    if (!Ip.empty()) out += ",\"ip\":" + q(Ip);
    out += ",\"armKkpId\":" + q(Id) + ",\"armKkp\":" + q(Kkp);
    if (!Param.empty()) out += ",\"armKParam\":" + q(Param);
    return out + ",\"armPublicKey\":" + q(Public) + "}";
}

const std::string one = "1";
// Stands for a resource the fixture does not know: reporting it creates it, while storing a key
// for it is refused.
const std::string new_res = new_uuid(1).to_string();
// The inner join makes the count 1 only if the agent's row also has its matching auth row; an
// account without one would count 0.
const std::string new_agent =
    "SELECT COUNT(*) FROM aws a INNER JOIN auth u ON u.AuthID = a.AuthID WHERE a.AwAfs = TRUE AND a.AwName = "
    "'afsn' AND a.AwLiveStatus = 1 AND a.AwRecType = 1 AND a.AwBlocked = FALSE AND a.AwIP = '10.0.0.9'";

// Enrolment must be repeatable, because an agent whose reply was lost sends the same request
// again. The fixture has 5 accounts and 8 auth rows: a new agent makes them 6 and 9, a repeat
// leaves them at 5 and 8.
std::vector<station_case> enrolment_cases() {
    const auto r = [](const std::string& List) { return request(1000, records(List)); };
    const std::string fresh = enrolment("afsn", "qQ==", "sA==", "wA==", "4A==");
    // The second row's extra record lacks address and keys, which would give 5 if it were read;
    // success shows that it is ignored. A repeat is accepted only with the stored key and for an
    // agent neither blocked nor deleted. Otherwise a known container gives 2, the same code as a
    // built-in account's name, and missing data gives 5. An empty list is an error here, unlike in
    // the resource reports below.
    return {
        {"a new file-system agent", 'D', r(fresh), -1, {{new_agent, one}, {"SELECT COUNT(*) FROM auth", "9"}}},
        {"the first record only", 'D', r(fresh + ",{\"domainName\":\"other\"}"), -1,
         {{new_agent, one}, {"SELECT COUNT(*) FROM aws", "6"}}},
        {"the same enrolment again answers as the first", 'D', r(enrolment("afsf", "pQ==", "tA==", "xA==", "5A==")), -1,
         {{"SELECT COUNT(*) FROM aws", "5"}, {"SELECT COUNT(*) FROM auth", "8"}}},
        {"the same enrolment of a blocked agent", 'D', r(enrolment("afsf", "pQ==", "tA==", "xA==", "5A==")), 2, {}, {},
         [](const backend_profile&) { return std::string("UPDATE aws SET AwBlocked = TRUE WHERE AwID = 3;"); }},
        {"the same enrolment of a deleted agent", 'D', r(enrolment("afsf", "pQ==", "tA==", "xA==", "5A==")), 2, {}, {},
         [](const backend_profile&) {
             // Deletion is a mark on the row, which stays in the table, so the repeated enrolment
             // still finds the container and must refuse it.
             return std::string("UPDATE aws SET AwIsDelete = TRUE, AwLiveStatus = 2 WHERE AwID = 3;");
         }},
        {"an enrolled container with another key", 'D', r(enrolment("afsf", "pQ==", "sA==", "xA==", "5A==")), 2},
        {"a workstation's container", 'D', r(enrolment("wsa", "oQ==", "sA==", "wA==", "4A==")), 2},
        {"a built-in account's name", 'D', r(enrolment("!Agents", "qQ==", "sA==", "wA==", "4A==")), 2},
        {"no record", 'D', r(""), 5},
        {"no key parameter", 'D', r(enrolment("afsn", "qQ==", "sA==", "", "4A==")), 5},
        {"no address", 'D', r(enrolment("afsn", "qQ==", "sA==", "wA==", "4A==", "")), 5},
        {"an enrolled station", 'A', r(fresh), 14},
        {"a refused commit", 'D', r(fresh), 13, {}, {}, [](const backend_profile& p) { return commit_breaker(p, "aws"); }},
    };
}

// One action both creates and updates: an unknown uuid makes a resource linked to the sender, a
// known one changes only what the record carries.
std::vector<station_case> resource_cases() {
    const auto r = [](const std::string& List) { return request(1001, records(List)); };
    // Ends in AND, so each use has to append a condition. Account 3 is the sending agent, and the
    // join proves that the link row was written together with the resource.
    const std::string linked_to_f =
        "SELECT COUNT(*) FROM resources r INNER JOIN afs_resources l ON l.AfsResResID = r.ResID WHERE "
        "l.AfsResAfsID = 3 AND r.ResMountPoint = '' AND r.ResPrepRequired = FALSE AND r.ResName = 'nf' AND ";
    // Without a templateId a new resource gets template 1; a given 7 is kept. Updating resource 5
    // by name alone must leave mount point /m5 and size 50. Resource 6 is refused with 14 although
    // the same agent may read its key, as the key table shows: being granted a key gives no right
    // to report the resource.
    return {
        {"a new resource takes template 1 for none", 'F', r(resource(new_res, "\"name\":\"nf\"")), -1,
         {{linked_to_f + "r.ResTemplateID = 1", one}}},
        {"a new resource keeps its template", 'F', r(resource(new_res, "\"name\":\"nf\",\"templateId\":7")), -1,
         {{linked_to_f + "r.ResTemplateID = 7", one}}},
        {"a discarded resource keeps its status", 'F', r(resource(res_text(5), "\"liveStatus\":3,\"name\":\"back\"")), -1,
         {{"SELECT COUNT(*) FROM resources WHERE ResID = 5 AND ResLiveStatus = 2 AND ResIsDelete = TRUE AND ResName = "
           "'back'",
           one}},
         {},
         [](const backend_profile&) {
             // The record then asks for live status 3, yet 2 must remain while the new name is
             // still stored. A report can rename a discarded resource but cannot bring it back.
             return std::string("UPDATE resources SET ResIsDelete = TRUE, ResLiveStatus = 2 WHERE ResID = 5;");
         }},
        {"a known resource keeps its mount point", 'F', r(resource(res_text(5), "\"name\":\"renamed\"")), -1,
         {{"SELECT COUNT(*) FROM resources WHERE ResID = 5 AND ResName = 'renamed' AND ResMountPoint = '/m5' AND "
           "ResSize = 50",
           one}}},
        {"an empty list", 'F', r(""), -1, {{"SELECT COUNT(*) FROM resources", "7"}}},
        {"another agent's resource", 'F', r(resource(res_text(6), "\"name\":\"x\"")), 14},
        {"a workstation's resource", 'F', r(resource(res_text(3), "\"name\":\"x\"")), 14},
        {"no uuid", 'F', r("{\"name\":\"x\"}"), 5},
        {"a name over its bound", 'F', r(resource(new_res, "\"name\":\"" + std::string(256, 'n') + "\"")), 5},
        {"a workstation sends it", 'A', r(resource(new_res, "")), 14},
        {"a refused commit", 'F', r(resource(new_res, "")), 13, {}, {},
         [](const backend_profile& p) { return commit_breaker(p, "afs_resources"); }},
    };
}

std::vector<station_case> key_cases() {
    // A read names its uuid directly in the body, while a store sends a list of records.
    const auto get = [](const std::string& Uuid) { return request(1299, "\"uuid\":" + q(Uuid)); };
    const auto put = [](const std::string& List) { return request(1300, records(List)); };
    const std::string key = "\"cipherKeyKkp\":\"dw==\"";
    // Shared by the read and the store of a discarded resource, which answer differently: the read
    // succeeds without a key, the store gives 14.
    const auto discard_5 = [](const backend_profile&) {
        return std::string("UPDATE resources SET ResIsDelete = TRUE, ResLiveStatus = 2 WHERE ResID = 5;");
    };
    // One record plus max_records more, so exactly one over the limit. Each would be accepted on
    // its own, which leaves the number of records as the reason for the refusal.
    std::string many = resource(res_text(5), key);
    for (std::size_t i = 0; i < agent_station::max_records; ++i) many += "," + resource(res_text(5), key);
    // The inner MAX runs over the whole table, not just resource 5. A count of 1 thus means that
    // the last key row inserted belongs to resource 5, is current and has its wrapped key.
    const std::string newest_of_5 =
        "SELECT COUNT(*) FROM resource_keys WHERE ResID = 5 AND ResCurrent = TRUE AND ResKeyID = (SELECT "
        "MAX(ResKeyID) FROM resource_keys) AND ResKeyCipherKeyKkp IS NOT NULL";
    // A read of an unknown or discarded resource, or of one without a current key, succeeds with
    // the status alone; only a resource the agent has no right to gives 14. A store replaces by
    // adding: the old row stays but is no longer current, so resource 5 ends with 2 rows and one
    // current. Reading is wider than storing, as resource 6 can be read through its access-list
    // grant but takes no key from this agent.
    return {
        {"the agent's own key", 'F', get(res_text(5)), -1, {},
         {"\"cipherKeyKkp\":\"VQ==\"", "\"uuid\":" + q(res_text(5)), "\"status\":{\"code\":0}"}},
        {"a key granted by an access list", 'F', get(res_text(6)), -1, {}, {"\"cipherKeyKkp\":\"Zg==\""}},
        {"an unknown resource has no key", 'F', get(new_res), -1, {}, {"{\"status\":{\"code\":0}}"}},
        {"a workstation's resource", 'F', get(res_text(3)), 14},
        {"a read without a uuid", 'F', request(1299, "\"name\":\"x\""), 5},
        {"a workstation reads it", 'A', get(res_text(5)), 14},
        {"a new wrapped key replaces the current one", 'F', put(resource(res_text(5), key)), -1,
         {{newest_of_5, one},
          {"SELECT COUNT(*) FROM resource_keys WHERE ResID = 5 AND ResCurrent = TRUE", one},
          {"SELECT COUNT(*) FROM resource_keys WHERE ResID = 5", "2"}}},
        {"a resource without a current key takes the new one as current", 'F', put(resource(res_text(5), key)), -1,
         {{newest_of_5, one}, {"SELECT COUNT(*) FROM resource_keys WHERE ResID = 5 AND ResCurrent = TRUE", one}},
         {},
         [](const backend_profile&) { return std::string("UPDATE resource_keys SET ResCurrent = FALSE WHERE ResID = 5;"); }},
        {"a resource without a current key has none to give", 'F', get(res_text(5)), -1, {}, {"{\"status\":{\"code\":0}}"},
         [](const backend_profile&) { return std::string("UPDATE resource_keys SET ResCurrent = FALSE WHERE ResID = 5;"); }},
        {"a discarded resource has no key to give", 'F', get(res_text(5)), -1, {}, {"{\"status\":{\"code\":0}}"},
         discard_5},
        {"a discarded resource takes no key", 'F', put(resource(res_text(5), key)), 14, {}, {}, discard_5},
        {"a granted resource takes no key from it", 'F', put(resource(res_text(6), key)), 14},
        {"more records than a request may carry", 'F', put(many), 5},
        {"an empty wrapped key", 'F', put(resource(res_text(5), "\"cipherKeyKkp\":\"\"")), 5},
        {"a uuid that no resource has", 'F', put(resource(new_res, key)), 5},
        {"the second record refused leaves the first unstored", 'F',
         put(resource(res_text(5), key) + "," + resource(res_text(6), key)), 14},
        {"a workstation stores it", 'A', put(resource(res_text(5), key)), 14},
        {"a refused commit", 'F', put(resource(res_text(5), key)), 13, {}, {},
         [](const backend_profile& p) { return commit_breaker(p, "resource_keys"); }},
    };
}

// A type of its own keeps these tests in a separate suite, with the stores and helpers inherited
// from station_table.
class agent_station_fsagent_test : public station_table {};

TEST_P(agent_station_fsagent_test, enrolment) { run(enrolment_cases()); }
TEST_P(agent_station_fsagent_test, resources) { run(resource_cases()); }
TEST_P(agent_station_fsagent_test, wrapped_keys) { run(key_cases()); }

// Both back ends must pass the same tables, so SQL in the rows has to be valid on SQLite and
// PostgreSQL alike.
INSTANTIATE_TEST_SUITE_P(backends, agent_station_fsagent_test, ::testing::Values(station_sqlite(), station_pq()),
                         profile_name);

}  // namespace
}  // namespace qx::test
