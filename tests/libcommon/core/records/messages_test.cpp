// Message parts, agent messages and console requests and replies as JSON.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "libcommon/core/message_factory.h"
#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/records/agent_message.h"
#include "libcommon/core/records/console_message.h"
#include "libcommon/core/records/events.h"
#include "libcommon/core/records/object_types.h"
#include "libcommon/core/records/settings.h"
#include "libcommon/core/records/stations.h"
#include "libcommon/core/records/users.h"

namespace {

using namespace qx;

bytes payload(const std::string& s) { return bytes(s.begin(), s.end()); }
std::string text(const bytes& b) { return std::string(b.begin(), b.end()); }

template <typename M>
std::string compact(const std::shared_ptr<M>& message) {
    return text(message_factory::serialize<M, false>(message));
}
template <typename M>
std::string compact(M message) {
    return compact(std::make_shared<M>(std::move(message)));
}
template <typename M>
std::shared_ptr<M> parse(const std::string& json) {
    return message_factory::deserialize<M>(payload(json));
}

int code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const qxls_exception& e) {
        return e.code();
    }
    return -1;
}

const std::string some_uuid = "0b7e1a3c-5d2f-4e6a-8b9c-0d1e2f3a4b5c";

// ---------------------------------------------------------------- data part

TEST(field_data, json_order_differs_from_declaration_order) {
    agent::message m;
    auto& d = m.data;
    // Set in declaration order; written in the data part's JSON order.
    d.ids = any_list{1L, 2L};
    d.name = "n";
    d.description = "d";
    d.templateId = 3LL;
    d.awId = 4LL;
    d.liveStatus = 5L;
    d.type = 6L;
    d.isBlocked = true;
    d.action = 7L;
    d.offset = 8LL;
    d.limit = 9LL;
    d.uuid = uuid(some_uuid);
    d.resType = 10L;
    d.totalCount = 11LL;
    d.actionId = "a";
    d.id = 12LL;
    d.cmd = 13L;
    auto rec = std::make_shared<agent::agents_config>();
    rec->policy = "p";
    d.records << rec;
    filter_token token;
    token.set_filed("name").set_relation(e_rel_equal).set_value(std::string("x"));
    d.filter.add_where(0, std::move(token));
    const std::string expected =
        R"({"data":{"records":[{"policy":"p"}],"filter":{"where":[{"relation":"equal","field":"name","value":"x"}]},)"
        R"("name":"n","liveStatus":5,"ids":[1,2],"isBlocked":true,"action":7,"templateId":3,"awId":4,"offset":8,)"
        R"("limit":9,"uuid":")" +
        some_uuid + R"(","resType":10,"totalCount":11,"actionId":"a","id":12,"cmd":13,"description":"d"}})";
    EXPECT_EQ(compact(m), expected);

    // Read back: every member but the nameless type.
    auto back = parse<agent::message>(expected);
    const auto& r = back->data;
    EXPECT_EQ(r.ids.get().size(), 2u);
    EXPECT_EQ(r.name.get(), "n");
    EXPECT_EQ(r.description.get(), "d");
    EXPECT_EQ(r.templateId.get(), 3);
    EXPECT_EQ(r.awId.get(), 4);
    EXPECT_EQ(r.liveStatus.get(), 5);
    EXPECT_FALSE(r.type.get_dirty());
    EXPECT_TRUE(r.isBlocked.get());
    EXPECT_EQ(r.action.get(), 7);
    EXPECT_EQ(r.offset.get(), 8);
    EXPECT_EQ(r.limit.get(), 9);
    EXPECT_EQ(r.uuid.get().to_string(), some_uuid);
    EXPECT_EQ(r.resType.get(), 10);
    EXPECT_EQ(r.totalCount.get(), 11);
    EXPECT_EQ(r.actionId.get(), "a");
    EXPECT_EQ(r.id.get(), 12);
    EXPECT_EQ(r.cmd.get(), 13);
    EXPECT_EQ(r.records.array.size(), 1u);
    EXPECT_TRUE(r.filter.get_dirty());
    ASSERT_EQ(r.filter.where.size(), 1u);
    EXPECT_EQ(r.filter.where.at(0).field, "name");
    EXPECT_EQ(compact(*back), expected);
}

TEST(field_data, which_members_make_the_part_worth_writing) {
    struct row {
        const char* member;
        std::function<void(field_data&)> set;
        bool dirty;
        const char* json;  // the message's JSON with only that member set
    };
    const std::vector<row> rows = {
        {"ids", [](field_data& d) { d.ids = any_list{5L}; }, true, R"({"data":{"ids":[5]}})"},
        {"name", [](field_data& d) { d.name = "x"; }, true, R"({"data":{"name":"x"}})"},
        {"description", [](field_data& d) { d.description = "x"; }, true, R"({"data":{"description":"x"}})"},
        {"awId", [](field_data& d) { d.awId = 1LL; }, true, R"({"data":{"awId":1}})"},
        {"liveStatus", [](field_data& d) { d.liveStatus = 0L; }, true, R"({"data":{"liveStatus":0}})"},
        {"type", [](field_data& d) { d.type = e_type_aw; }, true, R"({"data":{}})"},
        {"isBlocked", [](field_data& d) { d.isBlocked = false; }, true, R"({"data":{"isBlocked":false}})"},
        {"action", [](field_data& d) { d.action = 2L; }, true, R"({"data":{"action":2}})"},
        {"offset", [](field_data& d) { d.offset = 0LL; }, true, R"({"data":{"offset":0}})"},
        {"limit", [](field_data& d) { d.limit = 100LL; }, true, R"({"data":{"limit":100}})"},
        {"uuid", [](field_data& d) { d.uuid = uuid(some_uuid); }, true, R"({"data":{"uuid":")" "0b7e1a3c-5d2f-4e6a-8b9c-0d1e2f3a4b5c" R"("}})"},
        {"resType", [](field_data& d) { d.resType = 1L; }, true, R"({"data":{"resType":1}})"},
        {"actionId", [](field_data& d) { d.actionId = "q"; }, true, R"({"data":{"actionId":"q"}})"},
        // Set but empty: the part is dirty, the member is not written.
        {"empty actionId", [](field_data& d) { d.actionId = ""; }, true, R"({"data":{}})"},
        {"id", [](field_data& d) { d.id = 9LL; }, true, R"({"data":{"id":9}})"},
        {"filter", [](field_data& d) { d.filter.add_where(0, filter_token()); }, true,
         R"({"data":{"filter":{"where":[{"value":""}]}}})"},
        {"records", [](field_data& d) { d.records << std::make_shared<agent::agents_config>(); }, true,
         R"({"data":{"records":[]}})"},
        {"templateId", [](field_data& d) { d.templateId = 1LL; }, false, "{}"},
        {"totalCount", [](field_data& d) { d.totalCount = 1LL; }, false, "{}"},
        {"cmd", [](field_data& d) { d.cmd = 1L; }, false, "{}"},
        {"orderby only", [](field_data& d) { 
             filter_token token;
             token.set_filed("name");
             d.filter.add_orderby(0, std::move(token));
         }, false, "{}"},
        {"nothing", [](field_data&) {}, false, "{}"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.member);
        agent::message m;
        r.set(m.data);
        EXPECT_EQ(m.data.get_dirty(), r.dirty);
        if (std::string(r.member) == "records") {
            // An empty record map is an element without members: nothing to read back.
            EXPECT_EQ(compact(m), R"({"data":{"records":[{}]}})");
            continue;
        }
        EXPECT_EQ(compact(m), r.json);
    }
}

TEST(field_data, kinds_are_strict_and_type_is_not_read) {
    auto m = parse<agent::message>(
        R"({"data":{"type":5,"name":7,"liveStatus":"3","isBlocked":1,"id":2.5,"awId":null,"ids":{},)"
        R"("records":[],"description":"kept"}})");
    const auto& d = m->data;
    EXPECT_FALSE(d.type.get_dirty());
    EXPECT_FALSE(d.name.get_dirty());
    EXPECT_FALSE(d.liveStatus.get_dirty());
    EXPECT_FALSE(d.isBlocked.get_dirty());
    EXPECT_FALSE(d.id.get_dirty());
    EXPECT_FALSE(d.awId.get_dirty());
    EXPECT_FALSE(d.ids.get_dirty());
    EXPECT_FALSE(d.records.get_dirty());
    EXPECT_EQ(d.description.get(), "kept");
    EXPECT_FALSE(d.get_dirty() && !d.description.get_dirty());
}

TEST(field_data, failures_while_reading) {
    EXPECT_EQ(code_of([] { parse<agent::message>(R"({"data":{"uuid":"zzz"}})"); }), 1);
    EXPECT_EQ(code_of([] { parse<manager::request>(R"({"data":{"filter":{"having":[{"value":1}]}}})"); }), 21);
    EXPECT_EQ(code_of([] { parse<manager::request>(R"({"data":{"filter":{"where":[{"relation":"Equal"}]}}})"); }),
              21);
    // A filter member with no elements is no failure; the members after the filter still read.
    auto r = parse<manager::request>(R"({"data":{"filter":{"having":[]},"name":"after"}})");
    EXPECT_EQ(r->data.name.get(), "after");
    EXPECT_FALSE(r->data.filter.get_dirty());
}

// ---------------------------------------------------------------- records array

TEST(field_array_object, moving_records_in_and_out) {
    field_array_object a;
    std::shared_ptr<agent::user> none;
    a << none;
    EXPECT_TRUE(a.array.empty());
    EXPECT_FALSE(a.get_dirty());

    std::vector<std::shared_ptr<agent::user>> users;
    for (const char* name : {"u1", "u2", "u3"}) {
        users.push_back(std::make_shared<agent::user>());
        users.back()->userName = name;
    }
    a << users;
    a << std::vector<std::shared_ptr<agent::user>>{std::make_shared<agent::user>()};
    ASSERT_EQ(a.array.size(), 4u);
    EXPECT_TRUE(a.get_dirty());
    EXPECT_TRUE(a.array[3].empty());

    // Into a vector: appended after what it holds.
    std::vector<std::shared_ptr<agent::user>> out{std::make_shared<agent::user>()};
    a >> out;
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[1]->userName.get(), "u1");
    EXPECT_EQ(out[3]->userName.get(), "u3");
    EXPECT_FALSE(out[4]->userName.get_dirty());

    std::list<std::shared_ptr<agent::registration>> regs;
    field_array_object r;
    auto reg = std::make_shared<agent::registration>();
    reg->domainName = "d";
    r << reg << reg;
    r >> regs;
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(regs.front()->domainName.get(), "d");

    // Into one: only the first map; an empty array leaves the pointer alone.
    std::shared_ptr<agent::user> one;
    a >> one;
    ASSERT_TRUE(one);
    EXPECT_EQ(one->userName.get(), "u1");
    std::shared_ptr<agent::user> still_null;
    field_array_object{} >> still_null;
    EXPECT_FALSE(still_null);
    auto kept = std::make_shared<agent::user>();
    field_array_object{} >> kept;
    EXPECT_TRUE(kept);
}

TEST(field_array_object, a_failing_record_keeps_those_before_it) {
    field_array_object a;
    a.array.push_back({{"eventType", 1L}});
    a.array.push_back({{"eventType", std::string("bad")}});
    std::vector<std::shared_ptr<agent::event>> out;
    EXPECT_THROW(a >> out, std::bad_any_cast);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->event_type.get(), 1);
}

TEST(field_array_object, empty_records_array_reads_as_nothing) {
    auto m = parse<agent::message>(R"({"data":{"records":[]}})");
    EXPECT_FALSE(m->data.records.get_dirty());
    EXPECT_FALSE(m->data.get_dirty());
}

// ---------------------------------------------------------------- log

TEST(field_log, get_texts) {
    field_log log;
    log.array[5] = record_map{{"l", 42L},
                              {"ll", -7LL},
                              {"s", std::string("name")},
                              {"t", true},
                              {"f", false},
                              {"u", uuid(some_uuid)},
                              {"i", 3},
                              {"list", any_list{1L}},
                              {"map", record_map{}},
                              {"empty", std::any()}};
    struct row {
        long long id;
        const char* name;
        const char* expected;
    };
    const row rows[] = {
        {5, "l", "42"},          {5, "ll", "-7"},
        {5, "s", "name"},        {5, "t", "1"},
        {5, "f", "0"},           {5, "u", "0b7e1a3c-5d2f-4e6a-8b9c-0d1e2f3a4b5c"},
        {5, "i", "no support type"}, {5, "list", "no support type"},
        {5, "map", "no support type"}, {5, "empty", "no support type"},
        {5, "absent", "???"},    {6, "l", "???"},
    };
    for (const auto& r : rows) EXPECT_EQ(log.get(r.id, r.name), r.expected) << r.id << " " << r.name;
}

TEST(field_log, request_log_round_trip) {
    auto r = parse<manager::request>(R"({"log":{"12":{"name":"alpha","n":3},"-3":{"b":false},"7x":{"s":"s"},)"
                                     R"("x":{"z":"zero"},"12y":{"name":"second"},"9":{}}})");
    EXPECT_EQ(r->log.get(12, "name"), "alpha");
    EXPECT_EQ(r->log.get(12, "n"), "3");
    EXPECT_EQ(r->log.get(-3, "b"), "0");
    EXPECT_EQ(r->log.get(7, "s"), "s");
    EXPECT_EQ(r->log.get(0, "z"), "zero");
    EXPECT_EQ(r->log.array.count(9), 0u);
    EXPECT_TRUE(r->get_dirty());
    EXPECT_EQ(compact(r), R"({"log":{"-3":{"b":false},"0":{"z":"zero"},"7":{"s":"s"},"12":{"n":3,"name":"alpha"}}})");
}

// ---------------------------------------------------------------- agent message

TEST(agent_message, json_shapes) {
    struct row {
        const char* what;
        std::function<agent::message()> make;
        const char* json;
    };
    const std::vector<row> rows = {
        {"nothing set", [] { return agent::message(); }, "{}"},
        {"only templateId",
         [] {
             agent::message m;
             m.data.templateId = 4LL;
             return m;
         },
         "{}"},
        {"action, status 0, one record",
         [] {
             auto rec = std::make_shared<agent::agents_config>();
             rec->policy = "p";
             agent::message m;
             m.action = 30L;
             return std::move(m.statuscode(0).records(rec));
         },
         R"({"action":30,"status":{"code":0},"data":{"records":[{"policy":"p"}]}})"},
        {"every part, written in message order",
         [] {
             agent::message m;
             m.system.version = 2L;
             m.data.id = 1LL;
             m.error.from = "f";
             m.error.info = "i";
             m.error.code = 5L;
             m.status.info = "s";
             m.action = 1L;
             return m;
         },
         R"({"action":1,"status":{"info":"s"},"error":{"code":5,"info":"i","from":"f"},"data":{"id":1},)"
         R"("system":{"version":2}})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string json = compact(r.make());
        EXPECT_EQ(json, r.json);
        // And the text reads back to a message that writes the same text.
        EXPECT_EQ(compact(parse<agent::message>(json)), json);
    }
}

TEST(agent_message, reading) {
    auto only_action = parse<agent::message>(R"({"action":12})");
    EXPECT_EQ(only_action->action.get(), 12);
    EXPECT_FALSE(only_action->status.get_dirty());
    EXPECT_FALSE(only_action->error.get_dirty());
    EXPECT_FALSE(only_action->data.get_dirty());
    EXPECT_FALSE(only_action->system.get_dirty());

    auto wrong_kind = parse<agent::message>(R"({"status":{"code":"0","info":"still read"},"action":"1"})");
    EXPECT_FALSE(wrong_kind->status.code.get_dirty());
    EXPECT_EQ(wrong_kind->status.info.get(), "still read");
    EXPECT_FALSE(wrong_kind->action.get_dirty());

    // Parts of the wrong shape are skipped and the members after them still read.
    auto shapes = parse<agent::message>(R"({"status":[1],"error":"x","data":7,"system":{"version":3},"action":4})");
    EXPECT_FALSE(shapes->status.get_dirty());
    EXPECT_FALSE(shapes->error.get_dirty());
    EXPECT_FALSE(shapes->data.get_dirty());
    EXPECT_EQ(shapes->system.version.get(), 3);
    EXPECT_EQ(shapes->action.get(), 4);
}

TEST(message_factory, load_failures_and_pretty_output) {
    EXPECT_EQ(code_of([] { message_factory::deserialize<agent::message>(bytes{}); }), 1);
    EXPECT_EQ(code_of([] { message_factory::deserialize<agent::message>(payload("{")); }), 1);
    EXPECT_EQ(code_of([] { message_factory::deserialize<manager::request>(payload("not json")); }), 1);

    auto m = std::make_shared<agent::message>();
    m->action = 1L;
    EXPECT_EQ(text(message_factory::serialize(m)), "{\n  \"action\" : 1\n}");

    EXPECT_EQ(code_of([] { message_factory::serialize(agent::message_ptr()); }), exception_codes::invalid_argument);
}

// ---------------------------------------------------------------- console request and reply

TEST(console_request, round_trip) {
    const std::string json =
        R"({"action":41,"actionId":"req-1","data":{"filter":{"where":[{"index":0,"next":1,"relation":"like",)"
        R"("field":"hostName","value":"ws%"},{"index":1,"condition":"and","field":"liveStatus","value":[1,2]}],)"
        R"("orderby":[{"field":"hostName","value":"asc"}]},"ids":[3,4],"offset":0,"limit":100},)"
        R"("log":{"3":{"hostName":"ws-3"}}})";
    auto r = parse<manager::request>(json);
    EXPECT_EQ(r->action.get(), 41);
    EXPECT_EQ(r->actionId.get(), "req-1");
    EXPECT_EQ(r->data.filter.where.size(), 2u);
    EXPECT_EQ(r->data.filter.orderby.size(), 1u);
    EXPECT_EQ(r->data.offset.get(), 0);
    EXPECT_EQ(r->log.get(3, "hostName"), "ws-3");
    EXPECT_EQ(compact(r), json);

    auto bare = parse<manager::request>(R"({"action":1})");
    EXPECT_FALSE(bare->data.get_dirty());
    EXPECT_FALSE(bare->data.filter.get_dirty());
    EXPECT_FALSE(bare->data.offset.get_dirty());
}

TEST(console_reply, successful_paged_reply) {
    auto req = parse<manager::request>(R"({"action":20,"actionId":"p-7","data":{"offset":0,"limit":2}})");
    std::vector<std::shared_ptr<manager::user>> users;
    for (long long id : {1LL, 2LL}) {
        users.push_back(std::make_shared<manager::user>());
        users.back()->id = id;
    }
    rows_type rows(2);
    rows[0]["totalCount"] = 9LL;
    rows[1]["totalCount"] = 1LL;
    auto reply = smart_builder::shared(manager::response().statuscode(0).records(users).count(rows).reply_to(req));
    EXPECT_EQ(compact(reply),
              R"({"status":{"code":0},"data":{"records":[{"id":1,"type":0},{"id":2,"type":0}],"action":20,)"
              R"("totalCount":9,"actionId":"p-7"},"request":{"action":20,"actionId":"p-7",)"
              R"("data":{"offset":0,"limit":2}}})");
    // The request is shared, not copied.
    EXPECT_EQ(reply->request, req);
}

TEST(console_reply, count) {
    struct row {
        const char* what;
        rows_type rows;
        bool set;
        long long value;
    };
    columns_type with;
    with["totalCount"] = 5LL;
    columns_type without;
    without["id"] = 1LL;
    const std::vector<row> rows = {
        {"no rows", {}, false, 0},
        {"first row without the column", {without, with}, false, 0},
        {"first row counts", {with, without}, true, 5},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        manager::response reply;
        reply.count(r.rows);
        EXPECT_EQ(reply.data.totalCount.get_dirty(), r.set);
        EXPECT_EQ(reply.data.totalCount.get(), r.value);
    }
    columns_type wrong;
    wrong["totalCount"] = 5L;
    manager::response reply;
    EXPECT_THROW(reply.count({wrong}), std::bad_variant_access);

    // totalCount alone is no data worth writing.
    auto only_count = std::make_shared<manager::response>();
    only_count->count({with});
    EXPECT_EQ(compact(only_count), "{}");
}

TEST(console_reply, echo_rules) {
    struct row {
        const char* what;
        std::function<manager::response()> make;
        const char* json;
    };
    const std::vector<row> rows = {
        {"null request",
         [] { return std::move(manager::response().statuscode(0)); },
         R"({"status":{"code":0}})"},
        {"request with nothing set is not echoed",
         [] {
             manager::response r;
             r.request = std::make_shared<manager::request>();
             return r;
         },
         "{}"},
        {"failure before a request was read",
         [] { return std::move(manager::response().failure(1, "bad json").reply_to(nullptr)); },
         R"({"error":{"code":1,"from":"bad json"},"data":{"action":0}})"},
        // The request counts as set, but its one member has empty text: an empty echo.
        {"empty actionId is read as set and not echoed",
         [] {
             auto req = parse<manager::request>(R"({"actionId":""})");
             EXPECT_TRUE(req->actionId.get_dirty());
             EXPECT_TRUE(req->get_dirty());
             return std::move(manager::response().statuscode(0).reply_to(req));
         },
         R"({"status":{"code":0},"data":{"action":0},"request":{}})"},
        {"failure of a read request without action",
         [] {
             auto req = parse<manager::request>(R"({"actionId":"z"})");
             return std::move(manager::response().failure(10, "not found").reply_to(req));
         },
         R"({"error":{"code":10,"from":"not found"},"data":{"action":0,"actionId":"z"},"request":{"actionId":"z"}})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(compact(r.make()), r.json);
    }
}

TEST(console_reply, reads_back_as_written) {
    auto req = parse<manager::request>(R"({"action":3,"actionId":"k"})");
    auto reply = smart_builder::shared(manager::response().statuscode(0).reply_to(req));
    const bytes out = message_factory::serialize(reply);
    auto back = message_factory::deserialize<manager::response>(out);
    EXPECT_EQ(back->status.code.get(), 0);
    ASSERT_TRUE(back->request);
    EXPECT_EQ(back->request->actionId.get(), "k");
    EXPECT_EQ(back->data.action.get(), 3);
    EXPECT_FALSE(message_factory::deserialize<manager::response>(payload("{}"))->request);
}

}  // namespace
