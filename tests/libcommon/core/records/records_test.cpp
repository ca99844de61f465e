// Console and agent records: field lists, preset type tags, and round trips through record maps
// and through the JSON of a message's records array.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "libcommon/core/message_header.h"
#include "libcommon/core/message_factory.h"
#include "libcommon/core/qxls_exception.h"
#include "support/record_probe.h"

namespace {

using namespace qx;
using qx::test::dump;
using qx::test::field_list;
using qx::test::fill;
using strings = std::vector<std::string>;

// The record comes in by non-const reference, so a temporary cannot be passed: callers use a named
// record or dereference a shared pointer. A default-constructed archive makes serialize write the
// record's set members into it.
template <typename R>
record_map to_map(R& record) {
    array_archive ar;
    record.serialize(ar);
    // A data member of a local is not moved implicitly on return, so without std::move the whole
    // map would be copied.
    return std::move(ar.array);
}

// Calls the same serialize as to_map, but an archive built from a map makes it read. Members whose
// keys are absent keep what the constructor gave them, a preset tag included. R appears only in
// the return type, so callers must name it. A value of the wrong kind throws out of here and no
// half-read record is returned.
template <typename R>
R from_map(record_map map) {
    R record;
    array_archive ar(std::move(map));
    record.serialize(ar);
    return record;
}

// Keys come out in the map's own order, sorted by name, so expected lists must be sorted too.
strings keys_of(const record_map& map) {
    strings keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    return keys;
}

// Copies by range, so a zero byte inside the data does not cut the text short.
std::string text(const bytes& b) { return std::string(b.begin(), b.end()); }

// Lets check_record compile for records that have no type member at all.
template <typename R>
concept has_type = requires(R r) { r.type; };

// One row of the table. The two std::function members hide the record type, so that unrelated
// record classes can sit in one vector and be checked by one loop.
struct record_case {
    std::string name;
    strings fields;       // "key:type" in field-list order
    // Independent of type_key: manager::auth has the tag 4 but does not write it, so its row reads
    // 4, false and its "type" is missing from fields.
    long preset;          // the type tag, or -1 for a record without one
    bool type_key;        // whether "type" is one of the keys
    std::function<strings()> actual_fields;
    // Takes the row as an argument instead of capturing it, so rows can be moved or copied without
    // leaving a dangling reference behind.
    std::function<void(const record_case&)> check;
};

// The checks every record passes, whatever its family.
template <typename R>
void check_record(const record_case& c) {
    SCOPED_TRACE(c.name);
    // A new record carries only its type tag, and only where "type" is a key.
    R fresh;
    // Must be if constexpr: with a plain if, fresh.type would have to compile for the agent
    // records too, and they have no such member.
    if constexpr (has_type<R>) {
        EXPECT_TRUE(fresh.type.get_dirty());
        EXPECT_EQ(fresh.type.get(), c.preset);
    }
    const record_map fresh_map = to_map(fresh);
    if (c.type_key) {
        // ASSERT leaves only this function, so a failure here skips the remaining checks of one
        // record and the caller's loop goes on with the next.
        ASSERT_EQ(fresh_map.size(), 1u);
        // The any_cast needs the exact type: a tag stored as int or as an enum would throw here
        // instead of comparing equal.
        EXPECT_EQ(std::any_cast<long>(fresh_map.at("type")), c.preset);
    } else {
        EXPECT_TRUE(fresh_map.empty());
    }

    // Every field set: the map holds exactly the keys, and reads back to the same record.
    R full;
    fill(full, 3);
    const record_map map = to_map(full);
    strings expected_keys;
    // Cuts the kind off the entry: "id:ll" has its colon at position 2, which leaves "id".
    for (const auto& f : c.fields) expected_keys.push_back(f.substr(0, f.find(':')));
    // The rows keep field-list order while the map is sorted: type, id, name of
    // manager::dictionary must become id, name, type before the comparison.
    std::sort(expected_keys.begin(), expected_keys.end());
    EXPECT_EQ(keys_of(map), expected_keys);
    const R back = from_map<R>(map);
    EXPECT_EQ(dump(back), dump(full));

    // Reading an empty map changes nothing.
    R untouched = full;
    // Built from a map, even an empty one, the archive reads; a default-constructed one would
    // collect instead. The target already has its fields set, so a read that cleared members
    // missing from the map would show in the dump.
    array_archive empty{record_map{}};
    untouched.serialize(empty);
    EXPECT_EQ(dump(untouched), dump(full));

    // Through the JSON of a records array and back, two records in order.
    R second;
    // Filled with another number than full, so that the dumps can tell the two records apart if
    // they come back swapped or one comes back twice.
    fill(second, 4);
    // An agent message carries the console's records here as well: the records array is not tied
    // to one family of records.
    auto msg = std::make_shared<agent::message>();
    msg->records(std::vector<std::shared_ptr<R>>{std::make_shared<R>(full), std::make_shared<R>(second)});
    const bytes payload = message_factory::serialize(msg);
    auto read = message_factory::deserialize<agent::message>(payload);
    std::vector<std::shared_ptr<R>> records;
    // The element type is chosen by the vector on the right. It has to be, since several records
    // write no tag that could identify them.
    read->data.records >> records;
    // Guards the two index accesses below, which would be out of range on a shorter result.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(dump(*records[0]), dump(full));
    EXPECT_EQ(dump(*records[1]), dump(second));
}

// The agent and fsagent rows rely on both defaults: no tag and no "type" key. A row for a record
// with a type member must pass its preset, or check_record compares the tag with -1.
template <typename R>
record_case make_case(std::string name, strings fields, long preset = -1, bool type_key = false) {
    // R is bound into two lambdas without captures. Nothing runs while the table is built; the
    // test calls them later.
    return record_case{std::move(name), std::move(fields), preset, type_key, [] { return field_list<R>(); },
                       [](const record_case& c) { check_record<R>(c); }};
}

// The order inside each field list matters, as it is compared element by element with field_list.
// Adding, renaming or moving a field of a record means changing its row here.
std::vector<record_case> record_cases() {
    return {
        make_case<manager::dictionary>("manager::dictionary", {"type:l", "id:ll", "name:s"}, 6, true),
        make_case<manager::aw>("manager::aw",
                               {"id:ll", "type:l", "hostName:s", "ip:s", "description:s", "createDate:s",
                                "changeDate:s", "isBlocked:b", "liveStatus:l", "recType:l", "diagStatus:s",
                                "diagListing:s"},
                               5, true),
        make_case<manager::aws_resources>("manager::aws_resources", {"id:ll", "type:l", "aws:list"}, 12, true),
        make_case<manager::user>("manager::user",
                                 {"type:l", "id:ll", "userName:s", "createDate:s", "changeDate:s", "lastSessionDate:s",
                                  "liveStatus:l", "isBlocked:b", "awId:ll", "recType:l", "expiresKKPDate:s",
                                  "createKKPDate:s"},
                                 0, true),
        make_case<manager::admin>("manager::admin",
                                  {"type:l", "id:ll", "userName:s", "createDate:s", "changeDate:s",
                                   "lastSessionDate:s", "liveStatus:l", "isBlocked:b", "publicKey:y", "mainSecret:y",
                                   "publicMainSecret:y"},
                                  7, true),
        make_case<manager::auth>("manager::auth",
                                 {"id:ll", "awId:ll", "authKKP:y", "authKKPId:y", "authKParam:y", "authSymmKey:y",
                                  "authPublicKey:y", "createDate:s", "changeDate:s"},
                                 4, false),
        make_case<manager::pattern>("manager::pattern",
                                    {"id:ll", "type:l", "algId:ll", "resType:l", "recType:l", "liveStatus:l",
                                     "fsType:l", "size:l", "name:s", "description:s", "mountPoint:s", "createDate:s",
                                     "changeDate:s", "access:l", "folder:s", "uuid:u", "preprequired:b"},
                                    2, true),
        make_case<manager::resource>(
            "manager::resource",
            {"id:ll",         "templateId:ll", "algId:ll",      "type:l",         "resType:l",   "liveStatus:l",
             "uuid:u",        "fsType:l",      "size:l",        "userId:ll",      "name:s",      "description:s",
             "mountPoint:s",  "createDate:s",  "changeDate:s",  "access:l",       "folder:s",    "initStatus:s",
             "preprequired:b", "awId:ll",      "cipherKey:y",   "dfield:s",       "exported:l",  "afsId:ll",
             "cipherKeyKkp:y"},
            3, true),
        make_case<manager::server_config>("manager::server_config",
                                          {"type:l", "managerInterface:s", "agentInterface:s", "connection:s",
                                           "storage:s", "entitiesDb:s", "hostName:s"},
                                          1, true),
        make_case<manager::event>("manager::event",
                                  {"id:ll", "type:l", "uuid:s", "userName:s", "hostName:s", "createDate:s", "text:s",
                                   "eventType:l", "readStatus:b", "state:l", "code:l", "resUuid:s", "resType:l"},
                                  9, true),
        make_case<manager::notify>("manager::notify",
                                   {"id:ll", "type:l", "severity:l", "createDate:s", "text:s", "title:s",
                                    "description:s"},
                                   16, true),
        make_case<manager::main_secret>("manager::main_secret", {"id:ll", "type:l", "authKKP:y", "publicKey:y"}, 8,
                                        true),
        make_case<manager::resource_journal>("manager::resource_journal",
                                             {"id:ll", "type:l", "msgId:ll", "uuid:s", "createDate:s"}, 10, true),
        make_case<manager::access_list>("manager::access_list",
                                        {"id:ll", "type:l", "resId:ll", "awId:ll", "authKKP:y", "createDate:s"}, 11,
                                        true),
        make_case<manager::agents_config>("manager::agents_config", {"id:ll", "policy:s"}, 13, false),
        make_case<manager::resource_key>("manager::resource_key",
                                         {"id:ll", "type:l", "uuid:u", "awId:ll", "userId:ll", "keyCopy:y",
                                          "containerBytes:y", "meta:y"},
                                         14, true),
        make_case<manager::afs>("manager::afs",
                                {"id:ll", "hostName:s", "liveStatus:l", "ip:s", "description:s", "createDate:s",
                                 "changeDate:s", "dfield:s", "donline:l"},
                                15, false),
        make_case<agent::registration>("agent::registration",
                                       {"domainName:s", "ip:s", "armKkpId:y", "armKkp:y", "armKParam:y",
                                        "armPublicKey:y"}),
        make_case<fsagent::registration>("fsagent::registration",
                                         {"domainName:s", "ip:s", "armKkpId:y", "armKkp:y", "armKParam:y",
                                          "armPublicKey:y"}),
        make_case<agent::user>("agent::user",
                               {"userName:s", "kkpId:y", "kkp:y", "kParam:y", "kPublic:y", "liveStatus:l",
                                "isBlocked:b", "expiresKKPDate:s", "createKKPDate:s"}),
        make_case<agent::user_resource>("agent::user_resource",
                                        {"uuid:u", "userName:s", "mountPoint:s", "name:s", "description:s", "algId:ll",
                                         "resType:l", "liveStatus:l", "fsType:l", "size:l", "access:l", "folder:s",
                                         "cipherKey:y", "initStatus:s"}),
        make_case<agent::aws_resource>("agent::aws_resource",
                                       {"uuid:u", "name:s", "description:s", "algId:ll", "resType:l", "liveStatus:l",
                                        "fsType:l", "size:l", "access:l", "folder:s", "cipherKey:y", "initStatus:s",
                                        "templateId:ll"}),
        make_case<fsagent::afs_resource>("fsagent::afs_resource",
                                         {"bindingRevision:ll", "uuid:u", "name:s", "description:s", "algId:ll",
                                          "resType:l", "liveStatus:l", "fsType:l", "size:l", "access:l", "folder:s",
                                          "cipherKey:y", "cipherKeyKkp:y", "initStatus:s", "templateId:ll"}),
        make_case<agent::event>("agent::event",
                                {"uuid:u", "userName:s", "hostName:s", "createDate:s", "text:s", "eventType:l",
                                 "readStatus:b", "state:l", "code:l", "resUuid:u", "resType:l"}),
        make_case<agent::awdiag>("agent::awdiag", {"diagStatus:s", "diagListing:s", "hostName:s", "ip:s"}),
        make_case<agent::dynamic_resource>("agent::dynamic_resource", {"uuid:u", "dfield:s"}),
        make_case<agent::pattern>("agent::pattern",
                                  {"id:ll", "algId:ll", "resType:l", "recType:l", "liveStatus:l", "fsType:l", "size:l",
                                   "name:s", "description:s", "mountPoint:s", "access:l", "folder:s", "uuid:u",
                                   "preprequired:b"}),
        make_case<agent::access_list>("agent::access_list", {"uuid:u", "authKKP:y", "awId:ll"}),
        make_case<agent::resource_key>("agent::resource_key",
                                       {"userName:s", "uuid:u", "keyCopy:y", "containerBytes:y", "meta:y"}),
        make_case<agent::agents_config>("agent::agents_config", {"policy:s"}),
    };
}

TEST(message_records, field_lists_presets_and_round_trips) {
    for (const auto& c : record_cases()) {
        SCOPED_TRACE(c.name);
        // EXPECT rather than ASSERT, so a wrong field list is reported and the round trips of the
        // same record still run.
        EXPECT_EQ(c.actual_fields(), c.fields);
        c.check(c);
    }
}

// M has to be written out in the call because an explicit second template argument follows it. The
// expected texts below depend on that false: they have no spaces or line breaks.
template <typename M>
std::string compact(const std::shared_ptr<M>& message) {
    return text(message_factory::serialize<M, false>(message));
}

TEST(message_records, exact_json_of_representative_records) {
    // Keys of a record object come out in map order (sorted by name); unset members are absent
    // and set empty texts are left out of the JSON.
    auto w = std::make_shared<manager::aw>();
    w->id = 7LL;
    w->hostname = "ws-1";
    // A member set to false still counts as set and appears as "isBlocked":false, unlike a member
    // that was never assigned.
    w->blocked = false;
    w->live_status = 2L;
    w->description = std::string();
    auto u = std::make_shared<agent::user_resource>();
    u->uuid = uuid(std::string("0b7e1a3c-5d2f-4e6a-8b9c-0d1e2f3a4b5c"));
    // Bytes become Base64 text: the three bytes of "key" give exactly four characters, "a2V5",
    // with no padding.
    u->cipher_key = bytes{'k', 'e', 'y'};
    u->size = 512L;

    // The "type":5 expected here was not assigned above; it is the preset of manager::aw. The
    // agent record below has no tag, so its object has no "type".
    auto console = std::make_shared<manager::response>(manager::response().records(w));
    EXPECT_EQ(compact(console),
              R"({"data":{"records":[{"hostName":"ws-1","id":7,"isBlocked":false,"liveStatus":2,"type":5}]}})");

    auto mail = std::make_shared<agent::message>(agent::message().records(u));
    EXPECT_EQ(compact(mail),
              R"({"data":{"records":[{"cipherKey":"a2V5","size":512,"uuid":"0b7e1a3c-5d2f-4e6a-8b9c-0d1e2f3a4b5c"}]}})");

    // The records that never write their tag.
    for (auto m : {to_map(*std::make_shared<manager::auth>()), to_map(*std::make_shared<manager::afs>()),
                   to_map(*std::make_shared<manager::agents_config>()),
                   to_map(*std::make_shared<agent::user_resource>())})
        EXPECT_TRUE(m.empty());
}

TEST(message_records, type_read_from_a_map_replaces_the_preset) {
    // 9 is simply a tag other than the preset 5. Reading takes it over without checking that it
    // fits the record class.
    auto w = from_map<manager::aw>({{"type", 9L}});
    EXPECT_EQ(w.type.get(), 9);
    // agents_config has the member but not the key: a "type" entry is not read.
    auto a = from_map<manager::agents_config>({{"type", 1L}});
    // The preset, 13 in the table above, survives although the map offers 1.
    EXPECT_EQ(a.type.get(), e_type_aws_config);
}

TEST(message_records, map_value_kinds) {
    // Base64 text fills bytes; an integer there is a type mismatch.
    auto al = from_map<manager::access_list>({{"authKKP", std::string("AAEC/w==")}, {"id", 3L}});
    // "AAEC" decodes to 0, 1, 2 and "/w==" to the single byte 255, so the padded last group is
    // covered too.
    EXPECT_EQ(al.kkp.get(), (bytes{0, 1, 2, 255}));
    EXPECT_EQ(al.id.get(), 3);
    EXPECT_THROW(from_map<manager::access_list>({{"authKKP", 5L}}), std::bad_any_cast);

    // The console's event keeps uuid text as it came; a resource parses it.
    auto ev = from_map<manager::event>({{"uuid", std::string("not-a-uuid")}});
    EXPECT_EQ(ev.uuid.get(), "not-a-uuid");
    try {
        from_map<manager::resource>({{"uuid", std::string("not-a-uuid")}});
        // Without this line a read that accepts the bad text would pass unnoticed. The try block
        // is used instead of EXPECT_THROW so that the code can be checked as well.
        ADD_FAILURE() << "no exception";
    } catch (const qxls_exception& e) {
        EXPECT_EQ(e.code(), 1);
    }

    // An agent event: an integer uuid is the nil uuid and counts as set; text for a long throws.
    auto ae = from_map<agent::event>({{"resUuid", 17L}});
    EXPECT_TRUE(ae.res_uuid.get_dirty());
    EXPECT_TRUE(ae.res_uuid.get().is_null());
    // The set mark is kept per member: reading resUuid leaves uuid unset.
    EXPECT_FALSE(ae.uuid.get_dirty());
    // The text "3" is not converted to a number; the stored kind must match the member.
    EXPECT_THROW(from_map<agent::event>({{"eventType", std::string("3")}}), std::bad_any_cast);

    // Enrolment: Base64 into bytes; an integer address throws.
    auto reg = from_map<agent::registration>({{"armKkp", std::string("a2twLWJsb2I=")}, {"ip", std::string("10.0.0.5")}});
    // Twelve Base64 characters with one pad give eight bytes: "a2tw" is "kkp", "LWJs" is "-bl" and
    // "b2I=" is "ob".
    EXPECT_EQ(text(reg.armKkp.get()), "kkp-blob");
    EXPECT_EQ(reg.ip.get(), "10.0.0.5");
    EXPECT_THROW(from_map<agent::registration>({{"ip", 10L}}), std::bad_any_cast);

    // awdiag carries status and listing under the workstation record's names.
    auto diag = from_map<agent::awdiag>({{"diagStatus", std::string("ok")}, {"diagListing", std::string("l")}});
    EXPECT_EQ(diag.status.get(), "ok");
    EXPECT_EQ(diag.listing.get(), "l");
    manager::aw ws;
    ws.diag_status = "ok";
    // The opposite direction: the workstation's diag_status is written under the key that awdiag
    // reads into status. The cast also shows that the literal is stored as std::string.
    EXPECT_EQ(std::any_cast<std::string>(to_map(ws).at("diagStatus")), "ok");
}

TEST(message_records, secret_keys_travel_under_their_own_names) {
    manager::admin admin;
    // Member and key names differ: secretKey travels as "mainSecret", publicSecretKey as
    // "publicMainSecret", and auth's key as "authSymmKey". Renaming a key breaks the exchange even
    // if the member stays the same.
    admin.secretKey = bytes{1};
    admin.publicSecretKey = bytes{2};
    manager::auth auth;
    auth.key = bytes{3};
    const auto am = to_map(admin);
    // "type" is listed although the test never sets it, because admin writes its preset. auth does
    // not write its own, so one key is left below.
    EXPECT_EQ(keys_of(am), (strings{"mainSecret", "publicMainSecret", "type"}));
    EXPECT_EQ(keys_of(to_map(auth)), (strings{"authSymmKey"}));
}

TEST(message_records, afs_get_dirty) {
    // The preset tag counts as set; so does any member.
    manager::afs fresh;
    // A true result does not promise any output: a fresh afs is dirty through its tag, yet to_map
    // gives an empty map for it.
    EXPECT_TRUE(fresh.get_dirty());
    manager::afs read = from_map<manager::afs>({{"donline", 1L}});
    EXPECT_TRUE(read.get_dirty());
    EXPECT_EQ(read.donline.get(), 1);
}

}  // namespace
