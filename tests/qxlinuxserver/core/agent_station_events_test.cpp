// Agents' events, diagnostics, access lists and dictionary reads: one table of requests through
// the station on both back ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/qxlinuxserver/core/agent_station_table.h"

namespace qx::test {
namespace {

// Adds the quotes and escapes nothing, so Text must hold no quote or backslash of its own.
std::string q(const std::string& Text) { return "\"" + Text + "\""; }
// More is ready-made JSON members without a leading comma. An empty More drops the separating
// comma too, since a trailing one would make the object malformed. With "state":4 as More the
// result is {"uuid":"...","state":4}.
std::string with_uuid(const std::string& Uuid, const std::string& More) {
    return "{\"uuid\":" + q(Uuid) + (More.empty() ? "" : "," + More) + "}";
}

const std::string one = "1";
// Success of actions 1287, 1289 and 1293 is an object with nothing in it; a dictionary read
// answers with a status object instead.
const std::string empty_reply = "{}";
// A uuid the fixture does not hold, so it serves both as a fresh event to add and as an unknown
// one to update.
const std::string new_event = new_uuid(7).to_string();
// Counts 1 only while name, address and change date all have their stored values. The date is
// there to catch a write that touches the row but leaves the name and address alone.
const std::string unchanged_aw =
    "SELECT COUNT(*) FROM aws WHERE AwID = 1 AND AwName = 'wsa' AND AwIP = '10.0.0.1' AND AwChangeDate = "
    "'2024-01-02T03:04:05'";

// A row holds its name, the sending agent, the request, the expected error code (-1 for success),
// queries with their expected text, fragments of the reply and SQL to run first. Rows must not see
// each other's writes: the first adds an event, yet the second still expects the fixture's 2.
std::vector<station_case> event_cases() {
    const auto add = [](const std::string& List) { return request(1287, records(List)); };
    const auto upd = [](const std::string& List) { return request(1288, records(List)); };
    // A complete event apart from its uuid, so a row can pair it with a fresh, stored or foreign
    // one and the uuid alone decides the outcome.
    const std::string body =
        "\"userName\":\"alice\",\"hostName\":\"wsa\",\"createDate\":\"2024-05-06T07:08:09\",\"text\":\"hello\","
        "\"eventType\":1,\"readStatus\":false,\"state\":0,\"code\":5,\"resUuid\":" + q(res_text(1)) + ",\"resType\":3";
    // Code 5 is expected for a fault in the record or a repeated uuid, 14 for a sender or an owner
    // that does not fit, 13 when the commit fails. A stored uuid therefore gives 5 if the event is
    // the sender's and 14 if it is another workstation's. Updates differ: an unknown uuid succeeds
    // and writes nothing, which the sum of 0 over the states shows, as one stray write of 4 would
    // make it 4. State and read flag change independently, so each row also checks the field it
    // did not send.
    return {
        {"a new event is the workstation's", 'A', add(with_uuid(new_event, body)), -1,
         {{"SELECT COUNT(*) FROM events WHERE EventAwID = 1 AND EventMessage = 'hello' AND EventCode = 5 AND "
           "EventUserName = 'alice' AND EventCreateDate IS NOT NULL",
           one}},
         {empty_reply}},
        {"an empty list", 'A', add(""), -1, {{"SELECT COUNT(*) FROM events", "2"}}, {empty_reply}},
        {"an event stored before", 'A', add(with_uuid(event_uuid(1).to_string(), body)), 5},
        {"another workstation's event uuid", 'A', add(with_uuid(event_uuid(2).to_string(), body)), 14},
        {"one uuid twice in a request", 'A', add(with_uuid(new_event, body) + "," + with_uuid(new_event, body)), 5},
        {"no uuid", 'A', add("{\"text\":\"x\"}"), 5},
        {"a text over its bound", 'A', add(with_uuid(new_event, "\"text\":\"" + std::string(4097, 't') + "\"")), 5},
        {"a file-system agent", 'F', add(with_uuid(new_event, body)), 14},
        {"the default station", 'D', add(with_uuid(new_event, body)), 14},
        {"a refused commit", 'A', add(with_uuid(new_event, body)), 13, {}, {},
         [](const backend_profile& p) { return commit_breaker(p, "events"); }},
        {"a state change", 'A', upd(with_uuid(event_uuid(1).to_string(), "\"state\":4")), -1,
         {{"SELECT EventState FROM events WHERE EventID = 1", "4"},
          {"SELECT COUNT(*) FROM events WHERE EventReaded = TRUE", "0"}}},
        {"a read flag", 'A', upd(with_uuid(event_uuid(1).to_string(), "\"readStatus\":true")), -1,
         {{"SELECT COUNT(*) FROM events WHERE EventID = 1 AND EventReaded = TRUE AND EventState = 0", one}}},
        {"a state and a read flag, the first event only", 'A',
         upd(with_uuid(event_uuid(1).to_string(), "\"state\":4,\"readStatus\":true")), -1,
         {{"SELECT COUNT(*) FROM events WHERE EventID = 1 AND EventReaded = TRUE AND EventState = 4", one},
          {"SELECT COUNT(*) FROM events WHERE EventID = 2 AND EventReaded = FALSE AND EventState = 0", one}}},
        {"an unknown event changes nothing", 'A', upd(with_uuid(new_event, "\"state\":4")), -1,
         {{"SELECT SUM(EventState) FROM events", "0"}}},
        {"another workstation's event", 'A', upd(with_uuid(event_uuid(2).to_string(), "\"state\":4")), 14},
        {"an update without a uuid", 'A', upd("{\"state\":4}"), 5},
    };
}

// Unlike the event list, only the first record counts here, and an empty list succeeds without
// touching the workstation's row.
std::vector<station_case> diagnostics_cases() {
    const auto r = [](const std::string& List) { return request(1289, records(List)); };
    // Host name and address are stored as a pair: a name alone still succeeds, but unchanged_aw
    // must hold afterwards. The successful status row expects a change date other than the
    // fixture's, so a real write has to move it. A name that belongs to a built-in account gives
    // 14, the code for a wrong sender, and not 5.
    return {
        {"status and listing", 'A', r("{\"diagStatus\":\"ok\",\"diagListing\":\"list\"}"), -1,
         {{"SELECT COUNT(*) FROM aws WHERE AwID = 1 AND AwDiagStatus = 'ok' AND AwDiagListing = 'list' AND "
           "AwChangeDate <> '2024-01-02T03:04:05'",
           one}},
         {empty_reply}},
        {"host name with address", 'A', r("{\"hostName\":\"wsa2\",\"ip\":\"10.1.1.1\"}"), -1,
         {{"SELECT COUNT(*) FROM aws WHERE AwID = 1 AND AwName = 'wsa2' AND AwIP = '10.1.1.1'", one}}},
        {"a host name without its address stores neither", 'A', r("{\"hostName\":\"wsa2\"}"), -1, {{unchanged_aw, one}}},
        {"the first record only", 'A', r("{\"diagStatus\":\"first\"},{\"diagStatus\":\"second\"}"), -1,
         {{"SELECT AwDiagStatus FROM aws WHERE AwID = 1", "first"}}},
        {"no record", 'A', r(""), -1, {{unchanged_aw, one}}, {empty_reply}},
        {"a built-in account's name", 'A', r("{\"hostName\":\"!Agents\",\"ip\":\"10.1.1.1\"}"), 14},
        {"a listing over its bound", 'A', r("{\"diagListing\":\"" + std::string(65537, 'l') + "\"}"), 5},
        {"a file-system agent", 'F', r("{\"diagStatus\":\"ok\"}"), 14},
        {"a container without a workstation", 'U', r("{\"diagListing\":\"list\"}"), 14},
    };
}

// Entries are told apart by their date: an existing one keeps the fixture's date when its key is
// replaced, while a newly inserted one must carry another.
std::vector<station_case> access_list_cases() {
    const auto r = [](const std::string& List) { return request(1293, records(List)); };
    const std::string key = "\"authKKP\":\"d3c=\"";  // two bytes
    // The first row's total of 3 proves that the key was replaced in place and no second entry was
    // added. LENGTH 2 shows that the decoded bytes are stored, since the base64 text itself has
    // four characters. The second row first deletes entry 3 so that the insert path runs. A
    // resource of the wrong kind or an unknown one gives 5, a workstation resource the sender has
    // no right to gives 14.
    return {
        {"a granted entry takes the new key and keeps its date", 'A', r(with_uuid(res_text(4), key)), -1,
         {{"SELECT COUNT(*) FROM resource_pubkeys WHERE ResID = 4 AND AwID = 1 AND LENGTH(ResPKeyCipherKey) = 2 AND "
           "ResPKeyCreateDate = '2024-01-02T03:04:05'",
           one},
          {"SELECT COUNT(*) FROM resource_pubkeys", "3"}},
         {empty_reply}},
        {"a first entry for the workstation's own resource", 'A', r(with_uuid(res_text(3), key)), -1,
         {{"SELECT COUNT(*) FROM resource_pubkeys WHERE ResID = 3 AND AwID = 1 AND LENGTH(ResPKeyCipherKey) = 2 AND "
           "ResPKeyCreateDate <> '2024-01-02T03:04:05'",
           one}},
         {},
         [](const backend_profile&) { return std::string("DELETE FROM resource_pubkeys WHERE ResPKeyID = 3;"); }},
        {"a discarded resource takes no key copy", 'A', r(with_uuid(res_text(4), key)), 14, {}, {},
         [](const backend_profile&) {
             // Resource 4 with this key is accepted in the first row, so the discard alone
             // accounts for the 14. Both columns are set, the delete flag and live status 2.
             return std::string("UPDATE resources SET ResIsDelete = TRUE, ResLiveStatus = 2 WHERE ResID = 4;");
         }},
        {"another workstation's resource without a grant", 'B', r(with_uuid(res_text(3), key)), 14},
        {"a user resource is no workstation resource", 'A', r(with_uuid(res_text(1), key)), 5},
        {"an unknown resource", 'A', r(with_uuid(new_uuid(2).to_string(), key)), 5},
        {"an empty key", 'A', r(with_uuid(res_text(3), "\"authKKP\":\"\"")), 5},
        {"a file-system agent", 'F', r(with_uuid(res_text(6), key)), 14},
    };
}

// Dictionary reads carry no body and change nothing, so the rows check reply fragments only. The
// default station, refused for events, may read here.
std::vector<station_case> dictionary_cases() {
    return {
        {"messages", 'A', request(7), -1, {}, {"{\"id\":5,\"name\":\"created\",\"type\":6}", "\"name\":\"deleted\"",
                                               "\"status\":{\"code\":0}"}},
        {"algorithms", 'A', request(5), -1, {}, {"{\"id\":7,\"name\":\"gost\",\"type\":6}"}},
        {"record types for the default station", 'D', request(1), -1, {}, {"\"name\":\"system\""}},
        {"statuses", 'F', request(3), -1, {}, {"{\"id\":6,\"name\":\"prepared\",\"type\":6}"}},
        {"file-system types", 'A', request(2), -1, {}, {"\"name\":\"ext4\""}},
        {"resource types", 'A', request(4), -1, {}, {"\"name\":\"usbdisk\""}},
        {"event types", 'A', request(6), -1, {}, {"\"name\":\"login\""}},
    };
}

// Adds nothing to station_table; the separate type gives this file a suite name of its own to
// instantiate.
class agent_station_events_test : public station_table {};

TEST_P(agent_station_events_test, events) { run(event_cases()); }
TEST_P(agent_station_events_test, diagnostics) { run(diagnostics_cases()); }
TEST_P(agent_station_events_test, access_lists) { run(access_list_cases()); }
TEST_P(agent_station_events_test, dictionaries) { run(dictionary_cases()); }

// A reply that cannot be written still answers: a dictionary text that is no UTF-8 (SQLite keeps
// it; PostgreSQL refuses it at the insert) gives the failure alone, code 1.
TEST_P(agent_station_events_test, a_reply_that_cannot_be_written_answers_code_1) {
    reset();
    if (GetParam().name != "sqlite") {
        // E2 announces a three-byte UTF-8 character but only one byte follows it. convert_from
        // checks its input and raises an error, so the row cannot come to hold such text and there
        // is no reply to test on this back end.
        EXPECT_ANY_THROW(entities_->execute(
            "UPDATE dictionary_msg SET MsgMessage = convert_from('\\x6372e282'::bytea, 'UTF8') WHERE MsgID = 5;"));
        return;
    }
    // SQLite's cast from blob to text takes the bytes over unchecked. Message 5 is one that
    // request 7 returns, so the reply has to include the broken text.
    entities_->execute("UPDATE dictionary_msg SET MsgMessage = CAST(X'6372E282' AS TEXT) WHERE MsgID = 5;");
    // Compares the whole reply, so that dictionary entries written before the broken one cannot
    // slip out ahead of the error.
    EXPECT_EQ(send('A', request(7)), "{\"error\":{\"code\":1,\"from\":\"Exception:Undefined exception\"}}");
}

// Runs each TEST_P of this suite once per back end; profile_name supplies the suffix that tells
// the two runs apart.
INSTANTIATE_TEST_SUITE_P(backends, agent_station_events_test, ::testing::Values(station_sqlite(), station_pq()),
                         profile_name);

}  // namespace
}  // namespace qx::test
