#include "libcommon/core/json_serializer.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "libcommon/core/json_depth.h"
#include "libcommon/core/qxls_exception.h"

namespace {

using namespace qx;

struct sample_record {
    property<long> code;
    property<long long> id;
    property<bool> blocked;
    property<std::string> name;
    property<uuid> ident;
    property<bytes> key;
    property<any_list> ids;
    property<int> small;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("code", code);
        ar.value("id", id);
        ar.value("blocked", blocked);
        ar.value("name", name);
        ar.value("ident", ident);
        ar.value("key", key);
        ar.value("ids", ids);
        ar.value("small", small);
    }
};

std::string write_record(sample_record& r) {
    json_archive ar;
    ar.begin();
    r.serialize(ar);
    ar.end();
    return ar.get_string();
}

// Loads the text and hands back a serializer in read mode.
std::unique_ptr<json_serializer> reader_of(const std::string& text) {
    auto s = std::make_unique<json_serializer>();
    s->load(text);
    s->archive_.inout_ = false;
    return s;
}

sample_record read_record(const std::string& text) {
    auto s = reader_of(text);
    sample_record r;
    r.serialize(s->archive_);
    return r;
}

TEST(json_archive, only_set_properties_are_written) {
    sample_record r;
    EXPECT_EQ(write_record(r), "{}");

    r.code = 0L;
    r.name = std::string();  // set but empty: not written
    r.ids = any_list{};      // set but empty: not written
    r.blocked = false;
    EXPECT_EQ(write_record(r), "{\n  \"code\" : 0,\n  \"blocked\" : false\n}");

    const auto back = read_record(write_record(r));
    EXPECT_TRUE(back.code.get_dirty());
    EXPECT_TRUE(back.blocked.get_dirty());
    EXPECT_FALSE(back.name.get_dirty());
    EXPECT_FALSE(back.ids.get_dirty());
}

TEST(json_archive, round_trip_of_every_kind) {
    sample_record r;
    r.code = 7L;
    r.id = 1LL << 40;
    r.blocked = true;
    r.name = std::string("näme \"q\"");
    r.ident = uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
    r.key = bytes{0, 1, 2, 250};
    r.ids = any_list{1L, std::string("a"), true};
    r.small = -3;
    const auto back = read_record(write_record(r));
    EXPECT_EQ(back.code.get(), 7L);
    EXPECT_EQ(back.id.get(), 1LL << 40);
    EXPECT_TRUE(back.blocked.get());
    EXPECT_EQ(back.name.get(), "näme \"q\"");
    EXPECT_EQ(back.ident.get().to_string(), "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(back.key.get(), (bytes{0, 1, 2, 250}));
    ASSERT_EQ(back.ids.get().size(), 3u);
    EXPECT_EQ(std::any_cast<long>(back.ids.get()[0]), 1L);
    EXPECT_EQ(std::any_cast<std::string>(back.ids.get()[1]), "a");
    EXPECT_EQ(std::any_cast<bool>(back.ids.get()[2]), true);
    EXPECT_EQ(back.small.get(), -3);
    EXPECT_NE(write_record(r).find("\"key\" : \"AAEC+g==\""), std::string::npos);
}

// Each row: a member value in JSON and which properties read it.
TEST(json_archive, strict_kinds_when_reading) {
    struct row {
        const char* json;  // value of every member
        bool as_long, as_bool, as_text, as_list;
    };
    const row rows[] = {
        {"5", true, false, false, false},        {"\"5\"", false, false, true, false},
        {"1", true, false, false, false},        {"true", false, true, false, false},
        {"2.5", false, false, false, false},     {"null", false, false, false, false},
        {"{\"a\":1}", false, false, false, false}, {"[1]", false, false, false, true},
        {"[]", false, false, false, true},       {"\"\"", false, false, true, false},
        {"9223372036854775807", true, false, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.json);
        const std::string v = r.json;
        const auto rec = read_record("{\"code\":" + v + ",\"id\":" + v + ",\"blocked\":" + v + ",\"name\":" + v +
                                     ",\"ids\":" + v + ",\"small\":" + v + "}");
        EXPECT_EQ(rec.code.get_dirty(), r.as_long);
        EXPECT_EQ(rec.id.get_dirty(), r.as_long);
        EXPECT_EQ(rec.small.get_dirty(), r.as_long);
        EXPECT_EQ(rec.blocked.get_dirty(), r.as_bool);
        EXPECT_EQ(rec.name.get_dirty(), r.as_text);
        EXPECT_EQ(rec.ids.get_dirty(), r.as_list);
    }
}

TEST(json_archive, wrong_kinds_do_not_disturb_later_members) {
    const auto rec = read_record(
        R"({"code": {"x": [1, 2]}, "id": [[1]], "blocked": null, "name": [ {"a": 1} ], "ident": 5,
            "key": {}, "ids": "x", "small": 4})");
    EXPECT_FALSE(rec.code.get_dirty());
    EXPECT_FALSE(rec.id.get_dirty());
    EXPECT_FALSE(rec.blocked.get_dirty());
    EXPECT_FALSE(rec.name.get_dirty());
    EXPECT_FALSE(rec.ident.get_dirty());
    EXPECT_FALSE(rec.key.get_dirty());
    EXPECT_FALSE(rec.ids.get_dirty());
    ASSERT_TRUE(rec.small.get_dirty());
    EXPECT_EQ(rec.small.get(), 4);
}

TEST(json_archive, root_that_is_no_object_reads_nothing) {
    for (const char* text : {"[1,2]", "5", "\"x\"", "null", "true"}) {
        SCOPED_TRACE(text);
        const auto rec = read_record(text);
        EXPECT_FALSE(rec.code.get_dirty());
        EXPECT_FALSE(rec.small.get_dirty());
    }
}

TEST(json_archive, uuid_text_that_is_no_uuid_fails) {
    EXPECT_THROW(read_record(R"({"ident": "not-a-uuid"})"), qxls_exception);
}

TEST(json_serializer, load_failures) {
    struct row {
        std::function<void(json_serializer&)> load;
        std::string what_prefix;
        std::string where;
    };
    const row rows[] = {
        {[](json_serializer& s) { s.load(std::string()); }, "Internal:Undefined", "(json_serializer.cpp:491)"},
        {[](json_serializer& s) { s.load(bytes{}); }, "Internal:Undefined", "(json_serializer.cpp:491)"},
        {[](json_serializer& s) { s.load(std::string("  \n")); }, "Internal:Undefined", "(json_serializer.cpp:491)"},
        {[](json_serializer& s) { s.load(std::string("{")); }, "<data>:1:1: Parse error", "(json_serializer.cpp:501)"},
        {[](json_serializer& s) { s.load(std::string("{\"a\":}")); }, "<data>:1:6: Parse error",
         "(json_serializer.cpp:501)"},
        {[](json_serializer& s) { s.load(std::string("{\"a\":1} x")); }, "<data>", "(json_serializer.cpp:501)"},
        {[](json_serializer& s) { s.load(std::string(200, '[') + std::string(200, ']')); }, "JSON nested deeper",
         "(json_serializer.cpp:501)"},
        {[](json_serializer& s) { s.load(std::string("\xff\xfe")); }, "", "(json_serializer.cpp:501)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.where + " " + r.what_prefix);
        json_serializer s;
        try {
            r.load(s);
            ADD_FAILURE() << "loaded";
        } catch (const qxls_exception& e) {
            const std::string what = e.what();
            EXPECT_EQ(e.code(), 1);
            EXPECT_EQ(what.rfind(r.what_prefix, 0), 0u) << what;
            EXPECT_EQ(what.substr(what.size() - r.where.size()), r.where) << what;
        }
    }
}

// The parser's message quotes a string of the body, its escapes decoded and cut by bytes: what is
// thrown is one line of valid UTF-8 without control bytes.
TEST(json_serializer, load_failure_text_is_one_clean_line) {
    std::string euros;
    for (int i = 0; i < 30; ++i) euros += "\xE2\x82\xAC";
    struct row {
        std::string body;
        std::string quoted;  // what the text must show of the body
    };
    const row rows[] = {
        {"{\"" + euros + "\" \"x\"}", "\"\xE2\x82\xAC"},
        {"{\"x" + euros + "\" \"x\"}", "\"x\xE2\x82\xAC"},
        {"{\"xx" + euros + "\" \"x\"}", "\"xx\xE2\x82\xAC"},
        {"{\"\\n[01/01/26 00:00:00.000][00001] x\" \"b\"}", "\"\\x0a[01/01/26 00:00:00.000][00001] x\""},
        {"{\"a\\u001fb\\r\\t\x7f\" \"c\"}", "\"a\\x1fb\\x0d\\x09\\x7f\""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.body);
        json_serializer s;
        try {
            s.load(r.body);
            ADD_FAILURE() << "loaded";
        } catch (const qxls_exception& e) {
            const std::string what = e.what();
            EXPECT_EQ(e.code(), 1);
            EXPECT_EQ(what.rfind("<data>:1:", 0), 0u) << what;
            EXPECT_NE(what.find(": Parse error: unexpected string constant " + r.quoted), std::string::npos) << what;
            EXPECT_TRUE(g_utf8_validate(what.c_str(), -1, nullptr)) << what;
            EXPECT_TRUE(std::none_of(what.begin(), what.end(), [](char c) {
                const auto u = static_cast<unsigned char>(c);
                return u < 0x20 || u == 0x7f;
            })) << what;
            const std::string where = "(json_serializer.cpp:501)";
            EXPECT_EQ(what.substr(what.size() - where.size()), where) << what;
            // The logs keep the message up to the quote, and the throw site.
            const std::string logged = e.log_text();
            EXPECT_EQ(logged.find('"'), std::string::npos) << logged;
            EXPECT_NE(logged.find(": Parse error: unexpected string constant \xE2\x80\xA6 " + where), std::string::npos)
                << logged;
        }
    }
}

// The parser also takes single-quoted strings, /* */ comments and comments between two '/': a
// double quote inside them must not hide the brackets that follow from the nesting check.
TEST(json_serializer, nesting_check_follows_the_parsers_lexing) {
    const std::string deep(100000, '[');
    for (const std::string& prefix : {std::string("/* \" */ "), std::string("['\"', "),
                                      std::string("[\"\\\"\", '\\', \"x\", 'a\"b', "), std::string("/\"/ "),
                                      std::string("[/*/ \" */ ")}) {
        SCOPED_TRACE(prefix);
        json_serializer s;
        try {
            s.load(prefix + deep);
            ADD_FAILURE() << "loaded";
        } catch (const qxls_exception& e) {
            EXPECT_EQ(e.code(), 1);
            EXPECT_EQ(std::string(e.what()).rfind("JSON nested deeper", 0), 0u) << e.what();
        }
    }
    // Brackets inside either kind of string or a comment do not count.
    json_serializer s;
    s.load("{\"a\": '" + deep + "' /* " + deep + " */, \"b\": \"" + deep + "\" / " + deep + " /}");
}

// The parser closes a comment at the next '/', "/*" included, so "/*/" is a whole comment and the
// brackets after it nest; the check must count them.
TEST(json_serializer, a_comment_closed_by_a_lone_slash_hides_no_brackets) {
    // Short of the stack's end on the old check too: there it failed as an unexpected end instead.
    const std::string deep(1000, '[');
    for (const std::string& prefix : {std::string("/*/ "), std::string("[/* / "), std::string("{\"a\": /*/ ")}) {
        SCOPED_TRACE(prefix);
        const std::string text = prefix + deep;
        EXPECT_EQ(json_precheck(text.data(), text.size()), json_precheck_result::too_deep);
        json_serializer s;
        try {
            s.load(text);
            ADD_FAILURE() << "loaded";
        } catch (const qxls_exception& e) {
            EXPECT_EQ(e.code(), 1);
            EXPECT_EQ(std::string(e.what()).rfind("JSON nested deeper", 0), 0u) << e.what();
        }
    }
    // What the parser makes of such comments.
    auto s = reader_of("{\"a\": /*/ 1}");
    long a = 0;
    EXPECT_TRUE(s->archive_.out_value("a", a));
    EXPECT_EQ(a, 1);
    EXPECT_THROW(json_serializer().load("{\"a\": 1 /* x / */}"), qxls_exception);
}

// The parser finds a repeated member name by walking the object's members, so objects are held to
// a budget of n * n / 2 steps in all: 50,000 names and 50,000 repeats of the last would cost it
// seconds. A console's log of 10,000 ids still loads.
TEST(json_serializer, objects_are_held_to_the_parsers_member_budget) {
    const auto object_of = [](std::size_t Distinct, std::size_t Repeats) {
        std::string text = "{";
        for (std::size_t i = 0; i < Distinct; ++i) text += "\"a" + std::to_string(i) + "\":0,";
        for (std::size_t i = 0; i < Repeats; ++i) text += "\"a" + std::to_string(Distinct - 1) + "\":0,";
        text += "\"z\":0}";
        return text;
    };
    std::string records = "[";
    for (int i = 0; i < 2000; ++i) records += (i ? "," : "") + object_of(20, 0);
    records += "]";
    const struct {
        const char* name;
        std::string text;
        json_precheck_result result;
    } cases[] = {
        {"10,000 members", object_of(10000, 0), json_precheck_result::ok},
        {"2,000 records of 21 members", records, json_precheck_result::ok},
        {"12,000 members", object_of(12000, 0), json_precheck_result::too_wide},
        {"repeats", object_of(50000, 50000), json_precheck_result::too_wide},
        {"repeats inside an array", "[" + object_of(8000, 8000) + "]", json_precheck_result::too_wide},
        {"colons in strings and comments", "{\"a\":\"" + std::string(20000, ':') + "\" /" + std::string(20000, ':') + "/}",
         json_precheck_result::ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_precheck(c.text.data(), c.text.size()), c.result);
        json_serializer s;
        if (c.result == json_precheck_result::ok) {
            EXPECT_NO_THROW(s.load(c.text));
            continue;
        }
        try {
            s.load(c.text);
            ADD_FAILURE() << "loaded";
        } catch (const qxls_exception& e) {
            EXPECT_EQ(e.code(), 1);
            EXPECT_EQ(std::string(e.what()).rfind("JSON objects with too many members", 0), 0u) << e.what();
        }
    }
}

// Loading Text fails with code 1 and Message, at the load's parse line.
void expect_refused_at_load(const std::string& Text, const std::string& Message) {
    SCOPED_TRACE(Text.substr(0, 24));
    json_serializer s;
    try {
        s.load(Text);
        ADD_FAILURE() << "loaded";
    } catch (const qxls_exception& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(std::string(e.what()), Message + " (json_serializer.cpp:501)");
    }
}

// On an irregular \u escape the parser's scanner swallows the closing quote, so the string it sees
// ends elsewhere than the depth count assumes; such texts are refused before parsing.
TEST(json_serializer, irregular_unicode_escapes_are_refused) {
    const std::string deep(100000, '[');
    const std::vector<std::string> refused = {
        "[\"\\uD800\", \"," + deep,   // lone high surrogate: the quote after it is swallowed
        "[\"\\uDC00\", \"," + deep,   // lone low surrogate
        "[\"\\u1\", \"," + deep,      // fewer than four hex digits
        "[\"\\uD800\\u0041\"]",     // high surrogate without a low one
        "[\"\\uD800\\\", \"," + deep,
        "{\"a\": \"\\uzz\"}",
        "{\"a\": \"x\\u",
    };
    for (const auto& text : refused) expect_refused_at_load(text, "JSON string with a malformed \\u escape");
    // Regular escapes, a surrogate pair among them, read as their characters.
    json_serializer s;
    s.load(R"({"a": "\u0041\uD83D\uDE00\u00e9\n\\u", "b": '\u12'})");
    s.archive_.inout_ = false;
    std::string a;
    ASSERT_TRUE(s.archive_.out_value("a", a));
    EXPECT_EQ(a, "A\xF0\x9F\x98\x80\xC3\xA9\n\\u");
}

// The parser's scanner turns a backslash and octal digits into a raw byte; such a string could not
// be written back as JSON, so the text is refused. An escaped backslash before digits is not one.
TEST(json_serializer, octal_escapes_are_refused) {
    for (const std::string text : {R"({"name": "]\\\222"})", R"(["\101"])", R"({"a": "x\0"})"})
        expect_refused_at_load(text, "JSON string with an octal escape");
    json_serializer s;
    s.load(R"({"a": "\\222"})");
    s.archive_.inout_ = false;
    std::string a;
    ASSERT_TRUE(s.archive_.out_value("a", a));
    EXPECT_EQ(a, "\\222");
}

TEST(json_serializer, deep_but_allowed_nesting_loads) {
    json_serializer s;
    s.load("{\"a\":" + std::string(100, '[') + std::string(100, ']') + ", \"s\": \"[[[[\"}");
    s.archive_.inout_ = false;
    std::string text;
    EXPECT_TRUE(s.archive_.out_value("s", text));
    EXPECT_EQ(text, "[[[[");
}

TEST(json_archive, pretty_output_and_read_mode_output) {
    json_archive ar;
    ar.begin();
    ar.in_value("a", 1L);
    ar.end();
    EXPECT_EQ(ar.get_string(), "{\n  \"a\" : 1\n}");
    const bytes data = ar.get_data();
    EXPECT_EQ(std::string(data.begin(), data.end()), "{\n  \"a\" : 1\n}");
    EXPECT_EQ(ar.get_bytes(false), "{\"a\":1}");
    EXPECT_EQ(ar.get_bytes(false), "{\"a\":1}");  // may be taken again

    auto s = reader_of("{ \"b\" : [1, true] }");
    EXPECT_EQ(s->archive_.get_bytes(false), "{\"b\":[1,true]}");

    json_archive empty;
    EXPECT_EQ(empty.get_string(), "");
}

TEST(json_archive, record_map_and_value_list_writing) {
    json_archive ar;
    ar.begin();
    record_map map = {{"i", 1},
                      {"l", 2L},
                      {"ll", 3LL},
                      {"s", std::string("x")},
                      {"empty", std::string()},
                      {"b", true},
                      {"list", any_list{1, 2L, 3LL, std::string("t"), "c", true, std::any(), bytes{1}}},
                      {"nolist", any_list{}},
                      {"u", uuid("0f8fad5b-d9cb-469f-a165-70867728950e")},
                      {"map", record_map{{"a", 1L}}},
                      {"raw", bytes{1}},
                      {"none", std::any()}};
    ar.in_value("m", map);
    ar.end();
    EXPECT_EQ(ar.get_bytes(false),
              "{\"m\":{\"b\":true,\"i\":\"no support type\",\"l\":2,\"list\":[1,2,3,\"t\",\"c\",true],\"ll\":3,"
              "\"map\":\"no support type\",\"none\":\"no support type\",\"raw\":\"no support type\","
              "\"s\":\"x\",\"u\":\"0f8fad5b-d9cb-469f-a165-70867728950e\"}}");
}

TEST(json_archive, records_array_round_trip_and_shapes) {
    records_array records = {
        {{"id", 1L}, {"name", std::string("a")}, {"sub", record_map{{"x", 1L}, {"y", std::string("z")}}},
         {"rows", records_array{{{"k", 5L}}, {{"k", 6L}}}}, {"ids", any_list{1L, 2L}}, {"f", false}},
        {},  // an empty record writes an empty object, which reads back as no record
        {{"id", 2LL}},
    };
    json_archive ar;
    ar.begin();
    ar.value("data", records);
    records_array none;
    ar.value("absent", none);
    ar.end();
    const std::string text = ar.get_bytes(false);
    EXPECT_EQ(text,
              "{\"data\":[{\"f\":false,\"id\":1,\"ids\":[1,2],\"name\":\"a\",\"rows\":[{\"k\":5},{\"k\":6}],"
              "\"sub\":{\"x\":1,\"y\":\"z\"}},{},{\"id\":2}]}");

    auto s = reader_of(text);
    records_array back = {{{"old", 1L}}};
    EXPECT_TRUE(s->archive_.value("data", back));
    ASSERT_EQ(back.size(), 3u);  // appended to what the list held
    const auto& first = back[1];
    EXPECT_EQ(std::any_cast<long>(first.at("id")), 1L);
    EXPECT_EQ(std::any_cast<std::string>(first.at("name")), "a");
    EXPECT_EQ(std::any_cast<bool>(first.at("f")), false);
    const auto& sub = std::any_cast<const record_map&>(first.at("sub"));
    EXPECT_EQ(std::any_cast<std::string>(sub.at("y")), "z");
    const auto& rows = std::any_cast<const records_array&>(first.at("rows"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::any_cast<long>(rows[1].at("k")), 6L);
    EXPECT_EQ(std::any_cast<const any_list&>(first.at("ids")).size(), 2u);
    EXPECT_EQ(std::any_cast<long>(back[2].at("id")), 2L);
}

TEST(json_archive, records_array_reading_edge_shapes) {
    auto s = reader_of(R"({"data": [ {"empty": [], "nul": null, "fl": 1.5, "deep": {"o": {"p": 1}, "q": [1]},
                                     "arr": [[1], {"a": 1}], "objs": [{"a": {"b": 1}}, 5]},
                                    5, [], {} ], "after": 3})");
    records_array back;
    s->archive_.value("data", back);
    ASSERT_EQ(back.size(), 1u);
    const auto& r = back[0];
    EXPECT_TRUE(std::any_cast<const any_list&>(r.at("empty")).empty());
    EXPECT_FALSE(r.at("nul").has_value());
    EXPECT_FALSE(r.at("fl").has_value());
    const auto& deep = std::any_cast<const record_map&>(r.at("deep"));
    EXPECT_FALSE(deep.at("o").has_value());
    EXPECT_FALSE(deep.at("q").has_value());
    const auto& arr = std::any_cast<const any_list&>(r.at("arr"));
    ASSERT_EQ(arr.size(), 2u);
    EXPECT_FALSE(arr[0].has_value());
    const auto& objs = std::any_cast<const records_array&>(r.at("objs"));
    ASSERT_EQ(objs.size(), 2u);
    EXPECT_FALSE(objs[0].at("a").has_value());
    EXPECT_TRUE(objs[1].empty());
    long after = 0;
    EXPECT_TRUE(s->archive_.out_value("after", after));
    EXPECT_EQ(after, 3);
}

TEST(json_archive, record_map_reading_takes_object_members) {
    auto s = reader_of(R"({"a": {"x": 1, "y": [1]}, "b": {}, "c": 5, "d": {"z": "t"}})");
    record_map map;
    EXPECT_TRUE(s->archive_.out_value("ignored", map));
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(std::any_cast<long>(std::any_cast<const record_map&>(map.at("a")).at("x")), 1L);
    EXPECT_FALSE(std::any_cast<const record_map&>(map.at("a")).at("y").has_value());
    EXPECT_EQ(std::any_cast<std::string>(std::any_cast<const record_map&>(map.at("d")).at("z")), "t");
}

// The log written as the member "log" of a document.
std::string written_log(numbered_log log) {
    json_archive ar;
    ar.begin();
    ar.set_member_name("log");
    ar.begin();
    ar.array(log);
    ar.end();
    ar.end();
    return ar.get_bytes(false);
}

TEST(json_archive, numbered_log_both_ways) {
    numbered_log log = {{-3, {{"t", std::string("x")}}}, {12, {{"n", 1L}, {"i", 5}}}, {7, {}}};
    EXPECT_EQ(written_log(log),
              "{\"log\":{\"-3\":{\"t\":\"x\"},\"7\":{},\"12\":{\"i\":\"no support type\",\"n\":1}}}");

    auto s = reader_of(R"({"12": {"a": 1}, "-3": {"b": true}, "7x": {"c": "s"}, "x": {"d": 2},
                           "12abc": {"dup": 1}, "0": {"late": 1}, "9": {}, "5": 3,
                           "99999999999999999999999": {"big": 1}})");
    numbered_log back;
    s->archive_.array(back);
    ASSERT_EQ(back.size(), 5u);
    EXPECT_EQ(std::any_cast<long>(back.at(12).at("a")), 1L);  // the first "12" wins
    EXPECT_EQ(std::any_cast<bool>(back.at(-3).at("b")), true);
    EXPECT_EQ(std::any_cast<std::string>(back.at(7).at("c")), "s");
    EXPECT_EQ(std::any_cast<long>(back.at(0).at("d")), 2L);  // "x" is key 0 and comes before "0"
    EXPECT_EQ(back.count(9), 0u);
    EXPECT_EQ(back.count(5), 0u);
    EXPECT_EQ(back.count(std::numeric_limits<long long>::max()), 1u);
}

// Keys at the ends of the range: a name past them saturates (however far past), and the lowest
// key comes back as written.
TEST(json_archive, numbered_log_keys_saturate_at_both_ends) {
    constexpr long long max = std::numeric_limits<long long>::max(), min = std::numeric_limits<long long>::min();
    const std::vector<std::pair<std::string, long long>> cases = {
        {"9223372036854775807", max},  {"9223372036854775808", max},  {"18446744073709551620", max},
        {"-9223372036854775808", min}, {"-9223372036854775809", min}, {"-18446744073709551620", min},
        {"-0", 0},
    };
    for (const auto& [name, key] : cases) {
        SCOPED_TRACE(name);
        auto s = reader_of("{\"" + name + "\": {\"a\": 1}}");
        numbered_log back;
        s->archive_.array(back);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back.begin()->first, key);
    }
    const std::string text = written_log({{min, {{"n", 1L}}}});
    ASSERT_EQ(text, "{\"log\":{\"-9223372036854775808\":{\"n\":1}}}");
    auto s = reader_of(text.substr(7, text.size() - 8));
    numbered_log back;
    s->archive_.array(back);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back.begin()->first, min);
}

// ---- filter member and tokens

datafilter read_filter(const std::string& text) {
    auto s = reader_of(text);
    datafilter f;
    s->archive_.value("filter", f);
    return f;
}

TEST(json_archive, filter_written_only_when_set) {
    datafilter f;
    filter_token a;
    a.set_filed("UserName").set_relation(e_rel_like).set_index(0).set_next(1);
    a.value = std::string("adm%");
    filter_token b;
    b.set_filed("UserLiveStatus").set_relation(e_rel_equal).set_condition(e_cond_and);
    b.value = filter_list{1L, std::string("x"), true};
    filter_token o;
    o.set_filed("UserName");
    f.add_where(0, std::move(a));
    f.add_where(1, std::move(b));
    f.add_where(5, filter_token());  // outside 0..n-1: not written
    f.add_orderby(0, std::move(o));

    json_archive ar;
    ar.begin();
    ar.value("filter", f);
    ar.end();
    EXPECT_EQ(ar.get_bytes(false),
              "{\"filter\":{\"where\":[{\"index\":0,\"next\":1,\"relation\":\"like\",\"field\":\"UserName\","
              "\"value\":\"adm%\"},{\"relation\":\"equal\",\"condition\":\"and\",\"field\":\"UserLiveStatus\","
              "\"value\":[1,\"x\",true]}],\"orderby\":[{\"field\":\"UserName\",\"value\":\"\"}]}}");

    datafilter only_order;
    only_order.add_orderby(0, filter_token());
    json_archive ar2;
    ar2.begin();
    ar2.value("filter", only_order);
    ar2.end();
    EXPECT_EQ(ar2.get_bytes(false), "{}");

    // Read back: same tokens, the filter set.
    const auto back = read_filter(ar.get_bytes(false));
    EXPECT_TRUE(back.get_dirty());
    ASSERT_EQ(back.where.size(), 2u);
    EXPECT_EQ(back.where.at(0).field, "UserName");
    EXPECT_EQ(back.where.at(0).relation, e_rel_like);
    EXPECT_EQ(back.where.at(0).next, 1);
    EXPECT_EQ(back.where.at(1).condition, e_cond_and);
    EXPECT_EQ(back.where.at(1).index, -1);
    EXPECT_EQ(std::get<filter_list>(back.where.at(1).value).size(), 3u);
    ASSERT_EQ(back.orderby.size(), 1u);
}

TEST(json_archive, default_token_writes_only_value) {
    json_archive ar;
    ar.write_token(filter_token());
    EXPECT_EQ(ar.get_bytes(false), "{\"value\":\"\"}");
}

TEST(json_archive, token_reading_table) {
    struct row {
        const char* token;
        int code;  // 0: read; otherwise the failure code
        int line;
        std::function<void(const filter_token&)> check;
    };
    const row rows[] = {
        {R"({"relation": "equalgreater"})", 0, 0,
         [](const filter_token& t) { EXPECT_EQ(t.relation, e_rel_equal_greater); }},
        {R"({"relation": "Equal"})", 21, 451, nullptr},
        {R"({"relation": 1})", 21, 451, nullptr},
        {R"({"condition": "or"})", 0, 0, [](const filter_token& t) { EXPECT_EQ(t.condition, e_cond_or); }},
        {R"({"condition": "AND"})", 21, 460, nullptr},
        {R"({"condition": null})", 21, 460, nullptr},
        {R"({"field": 5})", 21, 520, nullptr},
        {R"({"other": 5})", 21, 520, nullptr},
        {R"({"": 5})", 21, 520, nullptr},
        {R"({"value": {"a": 1}})", 21, 514, nullptr},
        {R"({"value": 2.5})", 0, 0, [](const filter_token& t) { EXPECT_EQ(std::get<std::string>(t.value), ""); }},
        {R"({"value": null})", 0, 0, [](const filter_token& t) { EXPECT_EQ(std::get<std::string>(t.value), ""); }},
        {R"({"value": [1, "a", true, 2.5, null, {"x": 1}, [2]]})", 0, 0,
         [](const filter_token& t) {
             EXPECT_EQ(std::get<filter_list>(t.value), (filter_list{1L, std::string("a"), true}));
         }},
        {R"({"value": []})", 0, 0, [](const filter_token& t) { EXPECT_TRUE(std::get<filter_list>(t.value).empty()); }},
        {R"({"value": false})", 0, 0, [](const filter_token& t) { EXPECT_EQ(std::get<bool>(t.value), false); }},
        {R"({"value": 42})", 0, 0, [](const filter_token& t) { EXPECT_EQ(std::get<long>(t.value), 42L); }},
        {R"({"index": 2.9, "next": true})", 0, 0,
         [](const filter_token& t) {
             EXPECT_EQ(t.index, 2);
             EXPECT_EQ(t.next, 1);
         }},
        {R"({"index": "3", "next": null})", 0, 0,
         [](const filter_token& t) {
             EXPECT_EQ(t.index, 0);
             EXPECT_EQ(t.next, 0);
         }},
        {R"({"next": 1e300, "index": [1]})", 0, 0,
         [](const filter_token& t) {
             EXPECT_EQ(t.next, 0);
             EXPECT_EQ(t.index, 0);
         }},
        {R"({"field": "f", "value": "v", "relation": "between", "condition": "and", "index": 4, "next": 9})", 0, 0,
         [](const filter_token& t) {
             EXPECT_EQ(t.field, "f");
             EXPECT_EQ(std::get<std::string>(t.value), "v");
             EXPECT_EQ(t.relation, e_rel_between);
             EXPECT_EQ(t.condition, e_cond_and);
             EXPECT_EQ(t.index, 4);
             EXPECT_EQ(t.next, 9);
         }},
        {R"(5)", 0, 0,
         [](const filter_token& t) {
             EXPECT_EQ(t.index, -1);
             EXPECT_EQ(t.relation, e_rel_none);
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.token);
        const std::string text = std::string("{\"filter\": {\"where\": [") + r.token + "]}}";
        try {
            const auto f = read_filter(text);
            EXPECT_EQ(r.code, 0) << "read";
            ASSERT_EQ(f.where.size(), 1u);
            if (r.check) r.check(f.where.at(0));
        } catch (const qxls_exception& e) {
            EXPECT_EQ(e.code(), r.code);
            EXPECT_EQ(std::string(e.what()),
                      "Internal:The filter is wrong (json_serializer.cpp:" + std::to_string(r.line) + ")");
        }
    }
}

TEST(json_archive, filter_member_shapes) {
    EXPECT_FALSE(read_filter(R"({"x": 1})").get_dirty());
    EXPECT_FALSE(read_filter(R"({"filter": {"orderby": [{"field": "a"}]}})").get_dirty());
    EXPECT_TRUE(read_filter(R"({"filter": {"where": [{"field": "a"}]}})").get_dirty());
    EXPECT_FALSE(read_filter(R"({"filter": 5})").get_dirty());
    EXPECT_FALSE(read_filter(R"({"filter": {"where": 5, "extra": [], "more": {}, "s": 1}})").get_dirty());
    try {
        read_filter(R"({"filter": {"where": [], "group": [1]}})");
        ADD_FAILURE();
    } catch (const qxls_exception& e) {
        EXPECT_EQ(std::string(e.what()), "Internal:The filter is wrong (json_serializer.cpp:307)");
    }
    EXPECT_THROW(read_filter(R"({"filter": {"group": {"a": 1}}})"), qxls_exception);

    // A data part without "filter" still reads what follows.
    auto s = reader_of(R"({"name": "n", "filter": {"where": [{"field": "a", "value": 1}]}, "after": 2})");
    std::string name;
    datafilter f;
    long after = 0;
    EXPECT_TRUE(s->archive_.out_value("name", name));
    s->archive_.value("filter", f);
    EXPECT_TRUE(s->archive_.out_value("after", after));
    EXPECT_EQ(after, 2);
    EXPECT_EQ(std::get<long>(f.where.at(0).value), 1L);
}

TEST(json_archive, nested_part_through_second_archive) {
    json_archive outer;
    outer.begin();
    outer.in_value("status", 0L);
    json_archive inner;
    inner.begin();
    inner.in_value("code", 5L);
    inner.end();
    outer.in_value("error", inner);
    json_archive unfinished;
    outer.in_value("skipped", unfinished);
    outer.end();
    EXPECT_EQ(outer.get_bytes(false), "{\"status\":0,\"error\":{\"code\":5}}");

    auto s = reader_of(outer.get_bytes(false));
    auto& ar = s->archive_;
    EXPECT_TRUE(ar.begin_read_object("error"));
    long code = 0;
    EXPECT_TRUE(ar.out_value("code", code));
    EXPECT_EQ(ar.count_members(), 1);
    ar.end_read_object();
    EXPECT_FALSE(ar.begin_read_object("absent"));
    ar.end_read_object();
    long status = 1;
    EXPECT_TRUE(ar.out_value("status", status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(code, 5);
}

TEST(json_serializer, save_writes_pretty_document) {
    const auto path = std::filesystem::temp_directory_path() / ("qx_json_save_" + std::to_string(::getpid()));
    json_serializer s;
    s.archive_.begin();
    s.archive_.in_value("a", 1L);
    s.archive_.end();
    s.save(path.string());
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "{\n  \"a\" : 1\n}");
    std::filesystem::remove(path);
    s.save("/nonexistent-dir/x.json");  // not reported
}

}  // namespace
