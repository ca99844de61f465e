#include "qxlinuxserver/core/entities_db_object.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "libcommon/core/qxls_exception.h"

namespace {

using qx::columns_type;
using qx::columns_value;
namespace sr = qx::storage_row;

enum alt : std::size_t { a_int, a_long, a_long_long, a_bool, a_text, a_bytes, a_uuid, a_null };

static_assert(std::is_same_v<std::variant_alternative_t<a_int, columns_value>, int>);
static_assert(std::is_same_v<std::variant_alternative_t<a_long, columns_value>, long>);
static_assert(std::is_same_v<std::variant_alternative_t<a_long_long, columns_value>, long long>);
static_assert(std::is_same_v<std::variant_alternative_t<a_bool, columns_value>, bool>);
static_assert(std::is_same_v<std::variant_alternative_t<a_text, columns_value>, std::string>);
static_assert(std::is_same_v<std::variant_alternative_t<a_bytes, columns_value>, qx::bytes>);
static_assert(std::is_same_v<std::variant_alternative_t<a_uuid, columns_value>, qx::uuid>);
static_assert(std::variant_size_v<columns_value> == 8);

const qx::uuid kId("9b2f4a70-3c1e-4d5b-8a6f-0123456789ab");

// A small column-defaults table with the aliases the records below use.
const sr::row_arhive::defaults_type& test_defaults() {
    static const sr::row_arhive::defaults_type table = {
        {"id", columns_value(0LL)},
        {"liveStatus", columns_value(0L)},
        {"isBlocked", columns_value(false)},
        {"userName", columns_value(std::string())},
        {"authKKP", columns_value(qx::bytes{})},
        {"uuid", columns_value(qx::uuid())},
        {"awId", columns_value(-1LL)},
        {"mountPoint", columns_value(std::string("/mnt"))},
        {"aws", columns_value(std::string())},
    };
    return table;
}

// One property of each type the row archive moves, plus the "type" field that has no column.
struct sample {
    qx::property<long> type;
    qx::property<long long> id;
    qx::property<long> live;
    qx::property<bool> blocked;
    qx::property<std::string> name;
    qx::property<qx::bytes> kkp;
    qx::property<qx::uuid> uuid;

    sample() { type = 3; }

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("type", type);
        ar.value("id", id);
        ar.value("liveStatus", live);
        ar.value("isBlocked", blocked);
        ar.value("userName", name);
        ar.value("authKKP", kkp);
        ar.value("uuid", uuid);
    }
};

// A record that carries its uuid as text.
struct text_uuid {
    qx::property<std::string> uuid;
    qx::property<long long> awid;
    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("uuid", uuid);
        ar.value("awId", awid);
    }
};

struct with_unknown {
    qx::property<long long> id;
    qx::property<std::string> bogus;
    qx::property<std::string> name;
    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("noSuchAlias", bogus);
        ar.value("userName", name);
    }
};

TEST(RowArchive, RoundTripEveryType) {
    auto in = std::make_shared<sample>();
    in->id = 77LL;
    in->live = 2;
    in->blocked = true;
    in->name = "ivanov";
    in->kkp = qx::bytes{1, 2, 3, 0};
    in->uuid = kId;

    auto row = sr::transform::to_row<sr::user>(in, test_defaults());
    columns_type cols = row->get_row();
    EXPECT_EQ(cols.size(), 6u);  // "type" has no column
    EXPECT_EQ(cols.at("id").index(), a_long_long);
    EXPECT_EQ(cols.at("liveStatus").index(), a_long);
    EXPECT_EQ(cols.at("isBlocked").index(), a_bool);
    EXPECT_EQ(cols.at("userName").index(), a_text);
    EXPECT_EQ(cols.at("authKKP").index(), a_bytes);
    EXPECT_EQ(cols.at("uuid").index(), a_uuid);
    EXPECT_EQ(row->id(), 77);

    auto out = sr::transform::to_message<sample>(row);
    EXPECT_EQ(out->type.get(), 3);
    EXPECT_EQ(out->id.get(), 77);
    EXPECT_EQ(out->live.get(), 2);
    EXPECT_TRUE(out->blocked.get());
    EXPECT_EQ(out->name.get(), "ivanov");
    EXPECT_EQ(out->kkp.get(), (qx::bytes{1, 2, 3, 0}));
    EXPECT_EQ(out->uuid.get(), kId);
    for (bool dirty : {out->id.get_dirty(), out->live.get_dirty(), out->blocked.get_dirty(), out->name.get_dirty(),
                       out->kkp.get_dirty(), out->uuid.get_dirty()})
        EXPECT_TRUE(dirty);
}

TEST(RowArchive, TextPropertyAgainstUuidColumn) {
    auto in = std::make_shared<text_uuid>();
    in->uuid = kId.to_string();
    auto row = sr::transform::to_row<sr::resource>(in, test_defaults());
    EXPECT_EQ(row->uuid(), kId);  // stored as a uuid
    EXPECT_EQ(row->get_row().at("awId").index(), a_long_long);
    EXPECT_EQ(row->awid(), -1);  // the default of an unset property

    auto out = sr::transform::to_message<text_uuid>(row);
    EXPECT_TRUE(out->uuid.get_dirty());
    EXPECT_EQ(out->uuid.get(), kId.to_string());

    // Unset text gives the default (nil) uuid; text that is no uuid fails with code 1.
    auto unset = sr::transform::to_row<sr::resource>(std::make_shared<text_uuid>(), test_defaults());
    EXPECT_TRUE(unset->uuid().is_null());
    EXPECT_EQ(unset->get_row().at("uuid").index(), a_uuid);
    auto bad = std::make_shared<text_uuid>();
    bad->uuid = "not-a-uuid";
    try {
        sr::transform::to_row<sr::resource>(bad, test_defaults());
        ADD_FAILURE() << "no exception";
    } catch (const qx::qxls_exception& e) {
        EXPECT_EQ(e.code(), qx::exception_codes::undefined);
    }
}

// Loading one column alternative into one property type: taken, or the property stays unset.
template <typename T>
bool load_one(const columns_value& column) {
    columns_type row{{"f", column}};
    sr::row_arhive ar(row, false, sr::row_arhive::no_defaults());
    qx::property<T> prop;
    ar.value("f", prop);
    return prop.get_dirty();
}

TEST(RowArchive, LoadTakesExactTypesOnly) {
    struct load_case {
        const char* column_name;
        columns_value column;
        bool as_long, as_long_long, as_bool, as_text, as_bytes, as_uuid;
    };
    const std::vector<load_case> cases = {
        {"int", columns_value(5), false, false, false, false, false, false},
        {"long", columns_value(5L), true, false, false, false, false, false},
        {"long long", columns_value(5LL), false, true, false, false, false, false},
        {"bool", columns_value(true), false, false, true, false, false, false},
        {"text", columns_value(std::string("x")), false, false, false, true, false, false},
        {"bytes", columns_value(qx::bytes{1}), false, false, false, false, true, false},
        {"uuid", columns_value(kId), false, false, false, true, false, true},
        {"null", columns_value(qx::db_null{}), false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column_name);
        EXPECT_EQ(load_one<long>(c.column), c.as_long);
        EXPECT_EQ(load_one<long long>(c.column), c.as_long_long);
        EXPECT_EQ(load_one<bool>(c.column), c.as_bool);
        EXPECT_EQ(load_one<std::string>(c.column), c.as_text);
        EXPECT_EQ(load_one<qx::bytes>(c.column), c.as_bytes);
        EXPECT_EQ(load_one<qx::uuid>(c.column), c.as_uuid);
    }
}

TEST(RowArchive, LoadLeavesSetPropertiesAloneOnMismatch) {
    columns_type row{{"liveStatus", columns_value(9LL)}};
    sr::row_arhive ar(row, false, sr::row_arhive::no_defaults());
    qx::property<long> live(4L);
    ar.value("liveStatus", live);
    EXPECT_EQ(live.get(), 4);
    EXPECT_TRUE(live.get_dirty());
}

TEST(RowArchive, LoadFromEmptyRowAddsNothing) {
    auto row = std::make_shared<sr::user>();
    auto rec = sr::transform::to_message<sample>(row);
    EXPECT_TRUE(row->get_row().empty());
    EXPECT_FALSE(rec->id.get_dirty());
    EXPECT_FALSE(rec->name.get_dirty());
    EXPECT_FALSE(rec->uuid.get_dirty());
}

TEST(RowArchive, LoadMarksAbsentColumnsOfANonEmptyRow) {
    // A NULL column never reaches the row: its property stays unset, the lookup leaves int 0.
    auto row = std::make_shared<sr::user>(columns_type{{"userName", columns_value(std::string("a"))}});
    auto rec = sr::transform::to_message<sample>(row);
    EXPECT_TRUE(rec->name.get_dirty());
    EXPECT_FALSE(rec->id.get_dirty());
    EXPECT_FALSE(rec->kkp.get_dirty());
    columns_type cols = row->get_row();
    EXPECT_EQ(cols.size(), 7u);
    EXPECT_EQ(cols.at("authKKP").index(), a_int);
    EXPECT_EQ(cols.at("type").index(), a_int);
}

TEST(RowArchive, StoreUnknownAliasFailsWithItsName) {
    auto rec = std::make_shared<with_unknown>();
    rec->id = 1LL;
    rec->name = "n";
    sr::user row;
    try {
        row.store(rec, test_defaults());
        ADD_FAILURE() << "no exception";
    } catch (const qx::qxls_exception& e) {
        EXPECT_EQ(e.code(), qx::exception_codes::db_field);
        EXPECT_NE(std::string(e.what()).find("Database:"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("\"noSuchAlias\""), std::string::npos);
    }
    // What came before the failing field stays, nothing after it is written.
    EXPECT_TRUE(row.is_value("id"));
    EXPECT_FALSE(row.is_value("noSuchAlias"));
    EXPECT_FALSE(row.is_value("userName"));
}

TEST(RowArchive, StoreFillsEveryKeyWithoutOverwriting) {
    struct store_case {
        const char* what;
        std::function<void(sample&)> fill;
        columns_type before;
        columns_type expected;
    };
    const columns_type all_defaults = {
        {"id", columns_value(0LL)},          {"liveStatus", columns_value(0L)},
        {"isBlocked", columns_value(false)}, {"userName", columns_value(std::string())},
        {"authKKP", columns_value(qx::bytes{})}, {"uuid", columns_value(qx::uuid())},
    };
    const std::vector<store_case> cases = {
        {"nothing set: every default", [](sample&) {}, {}, all_defaults},
        {"some set",
         [](sample& s) {
             s.live = 5;
             s.name = "x";
         },
         {},
         {{"id", columns_value(0LL)},
          {"liveStatus", columns_value(5L)},
          {"isBlocked", columns_value(false)},
          {"userName", columns_value(std::string("x"))},
          {"authKKP", columns_value(qx::bytes{})},
          {"uuid", columns_value(qx::uuid())}}},
        {"existing columns stay",
         [](sample& s) {
             s.id = 5LL;
             s.name = "new";
         },
         {{"id", columns_value(1LL)}, {"userName", columns_value(7)}},
         {{"id", columns_value(1LL)},
          {"liveStatus", columns_value(0L)},
          {"isBlocked", columns_value(false)},
          {"userName", columns_value(7)},
          {"authKKP", columns_value(qx::bytes{})},
          {"uuid", columns_value(qx::uuid())}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto rec = std::make_shared<sample>();
        c.fill(*rec);
        sr::user row{columns_type(c.before)};
        row.store(rec, test_defaults());
        EXPECT_EQ(row.get_row(), c.expected);
    }
}

struct mismatch {
    qx::property<long> id;           // column default is long long
    qx::property<qx::uuid> userName;  // column default is text
    qx::property<qx::any_list> aws;   // no column type holds a list
    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("userName", userName);
        ar.value("aws", aws);
    }
};

TEST(RowArchive, StoreWritesNothingForAMismatchedType) {
    auto rec = std::make_shared<mismatch>();
    rec->id = 3;
    rec->userName = kId;
    rec->aws = qx::any_list{std::any(1L)};
    sr::aw row;
    row.store(rec, test_defaults());
    EXPECT_TRUE(row.get_row().empty());
}

TEST(RowArchive, StoreRecordsThroughConstPointers) {
    auto rec = std::make_shared<sample>();
    rec->name = "c";
    std::shared_ptr<const sample> const_rec = rec;
    auto rows = sr::transform::to_rows<sr::notify>(std::vector<std::shared_ptr<const sample>>{const_rec, const_rec},
                                                          test_defaults());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]->get<std::string>("userName"), "c");
}

TEST(Transform, ToMessagesKeepsRowOrder) {
    std::vector<std::shared_ptr<sr::user>> rows;
    for (long long i = 1; i <= 3; ++i) rows.push_back(std::make_shared<sr::user>(sr::user().id(i)));
    auto records = sr::transform::to_messages<sample>(rows);
    ASSERT_EQ(records.size(), 3u);
    for (long long i = 0; i < 3; ++i) EXPECT_EQ(records[static_cast<std::size_t>(i)]->id.get(), i + 1);
    EXPECT_TRUE(sr::transform::to_messages<sample>(std::vector<std::shared_ptr<sr::user>>{}).empty());
}

TEST(Transform, UuidDfield) {
    auto fields = std::make_shared<qx::dynamic_field>();
    fields->update(kId, "mounted");
    qx::uuid unknown = qx::uuid::generate();

    std::vector<std::shared_ptr<sr::resource>> rows = {
        std::make_shared<sr::resource>(sr::resource().uuid(kId).dfield("old")),
        std::make_shared<sr::resource>(sr::resource().uuid(qx::uuid()).dfield("keep")),
        std::make_shared<sr::resource>(sr::resource().uuid(unknown)),
    };
    auto out = sr::transform::uuid_dfield(fields, std::move(rows));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]->dfield(), "mounted");
    EXPECT_EQ(out[1]->dfield(), "keep");
    EXPECT_TRUE(out[2]->is_value("dfield"));
    EXPECT_EQ(out[2]->dfield(), "");

    std::vector<std::shared_ptr<sr::resource>> no_uuid = {std::make_shared<sr::resource>(sr::resource().name("r"))};
    EXPECT_THROW(sr::transform::uuid_dfield(fields, std::move(no_uuid)), std::bad_variant_access);
    std::vector<std::shared_ptr<sr::resource>> text_uuid_row = {
        std::make_shared<sr::resource>(columns_type{{"uuid", columns_value(kId.to_string())}})};
    EXPECT_THROW(sr::transform::uuid_dfield(fields, std::move(text_uuid_row)), std::bad_variant_access);
}

TEST(DefaultRow, StrictIdAndLenientReads) {
    sr::aw row;
    EXPECT_EQ(row.get<long long>("id"), 0);
    EXPECT_FALSE(row.is_value("id"));
    EXPECT_THROW(row.id(), std::bad_variant_access);

    sr::aw with_int(columns_type{{"id", columns_value(5)}});
    EXPECT_THROW(with_int.id(), std::bad_variant_access);
    EXPECT_EQ(with_int.id(12LL).id(), 12);

    sr::resource res(columns_type{{"resType", columns_value(4LL)}, {"awId", columns_value(4L)}});
    EXPECT_EQ(res.resType(), 0);  // long long is not long
    EXPECT_EQ(res.awid(), 0);     // long is not long long
    EXPECT_EQ(res.get_row().size(), 2u);

    long long out = 0;
    EXPECT_THROW(res.get<long long>("awId", out), std::bad_variant_access);
    long value = 0;
    EXPECT_EQ(res.get<long>("awId", value), 4);
    EXPECT_EQ(value, 4);
}

TEST(DefaultRow, AccessRowView) {
    sr::user row(columns_type{{"userName", columns_value(std::string("u"))}});
    auto view = row.row();
    EXPECT_TRUE(view.is_value("userName"));
    EXPECT_EQ(view.get_value<std::string>("userName"), "u");
    EXPECT_EQ(view.get_value<long>("userName"), 0);
    EXPECT_EQ(view.get_value<long>("absent"), 0);
    EXPECT_TRUE(row.is_value("absent"));  // the lenient view inserts
    std::string text;
    EXPECT_EQ(view.get_value("userName", text), "u");
    qx::bytes data;
    EXPECT_THROW(view.get_value("missing", data), std::bad_variant_access);
}

TEST(DefaultRow, MakeCopyIsIndependent) {
    sr::pattern tmpl;
    tmpl.livestatus(2).id(9LL);
    auto res = tmpl.make_copy<sr::resource>();
    res->name("copy");
    EXPECT_EQ(res->id(), 9);
    EXPECT_EQ(res->get<long>("liveStatus"), 2);
    EXPECT_FALSE(tmpl.is_value("name"));
}

// Every setter's column and type.
TEST(DefaultRow, SetterColumns) {
    struct setter_case {
        const char* what;
        std::function<columns_type()> make;
        const char* column;
        std::size_t type;
    };
    const qx::bytes b{1};
    const std::vector<setter_case> cases = {
        {"auth.kkpid", [&] { return sr::auth().kkpid(b).get_row(); }, "authKKPId", a_bytes},
        {"auth.kkp", [&] { return sr::auth().kkp(b).get_row(); }, "authKKP", a_bytes},
        {"auth.kparam", [&] { return sr::auth().kparam(b).get_row(); }, "authKParam", a_bytes},
        {"auth.publickey", [&] { return sr::auth().publickey(b).get_row(); }, "authPublicKey", a_bytes},
        {"auth.symmkey", [&] { return sr::auth().symmkey(b).get_row(); }, "authSymmKey", a_bytes},
        {"user.username", [] { return sr::user().username("u").get_row(); }, "userName", a_text},
        {"user.livestatus", [] { return sr::user().livestatus(1).get_row(); }, "liveStatus", a_long},
        {"user.rectype", [] { return sr::user().rectype(1).get_row(); }, "recType", a_long},
        {"user.awid", [] { return sr::user().awid(1).get_row(); }, "awId", a_long_long},
        {"user.authid", [] { return sr::user().authid(1).get_row(); }, "authId", a_long_long},
        {"user.blocked", [] { return sr::user().blocked(true).get_row(); }, "isBlocked", a_bool},
        {"user.expiresKKPDate", [] { return sr::user().expiresKKPDate("d").get_row(); }, "expiresKKPDate", a_text},
        {"user.createKKPDate", [] { return sr::user().createKKPDate("d").get_row(); }, "createKKPDate", a_text},
        {"aw.ip", [] { return sr::aw().ip("1.2.3.4").get_row(); }, "ip", a_text},
        {"aw.hostname", [] { return sr::aw().hostname("h").get_row(); }, "hostName", a_text},
        {"aw.authid", [] { return sr::aw().authid(1).get_row(); }, "authId", a_long_long},
        {"aw.livestatus", [] { return sr::aw().livestatus(1).get_row(); }, "liveStatus", a_long},
        {"aw.rectype", [] { return sr::aw().rectype(1).get_row(); }, "recType", a_long},
        {"aw.diagstatus", [] { return sr::aw().diagstatus("s").get_row(); }, "diagStatus", a_text},
        {"aw.diaglisting", [] { return sr::aw().diaglisting("s").get_row(); }, "diagListing", a_text},
        {"afs.ip", [] { return sr::afs().ip("i").get_row(); }, "ip", a_text},
        {"afs.hostname", [] { return sr::afs().hostname("h").get_row(); }, "hostName", a_text},
        {"afs.authid", [] { return sr::afs().authid(1).get_row(); }, "authId", a_long_long},
        {"afs.livestatus", [] { return sr::afs().livestatus(1).get_row(); }, "liveStatus", a_long},
        {"resource.livestatus", [] { return sr::resource().livestatus(1).get_row(); }, "liveStatus", a_long},
        {"resource.uuid", [] { return sr::resource().uuid(kId).get_row(); }, "uuid", a_uuid},
        {"resource.awid", [] { return sr::resource().awid(1).get_row(); }, "awId", a_long_long},
        {"resource.userid", [] { return sr::resource().userid(1).get_row(); }, "userId", a_long_long},
        {"resource.templateid", [] { return sr::resource().templateid(1).get_row(); }, "templateId", a_long_long},
        {"resource.name", [] { return sr::resource().name("n").get_row(); }, "name", a_text},
        {"resource.initstatus", [] { return sr::resource().initstatus("s").get_row(); }, "initStatus", a_text},
        {"resource.mountpoint", [] { return sr::resource().mountpoint("/m").get_row(); }, "mountPoint", a_text},
        {"resource.preprequired", [] { return sr::resource().preprequired(true).get_row(); }, "preprequired", a_bool},
        {"access_list.awid", [] { return sr::access_list().awid(1).get_row(); }, "awId", a_long_long},
        {"access_list.station_id", [&] { return sr::access_list().station_id(b).get_row(); }, "authKKPId", a_bytes},
        {"access_list.resid", [] { return sr::access_list().resid(1).get_row(); }, "resId", a_long_long},
        {"access_list.publickey", [&] { return sr::access_list().publickey(b).get_row(); }, "authKKP", a_bytes},
        {"pattern.livestatus", [] { return sr::pattern().livestatus(1).get_row(); }, "liveStatus", a_long},
        {"event.eventuuid", [] { return sr::event().eventuuid(kId).get_row(); }, "uuid", a_uuid},
        {"event.readstatus", [] { return sr::event().readstatus(true).get_row(); }, "readStatus", a_bool},
        {"event.state", [] { return sr::event().state(1).get_row(); }, "state", a_long},
        {"admin.username", [] { return sr::admin().username("a").get_row(); }, "userName", a_text},
        {"admin.livestatus", [] { return sr::admin().livestatus(1).get_row(); }, "liveStatus", a_long},
        {"admin.authid", [] { return sr::admin().authid(1).get_row(); }, "authId", a_long_long},
        {"admin.blocked", [] { return sr::admin().blocked(true).get_row(); }, "isBlocked", a_bool},
        {"admin.mainsecret", [&] { return sr::admin().mainsecret(b).get_row(); }, "mainSecret", a_bytes},
        {"admin.publicmaindata", [&] { return sr::admin().publicmaindata(b).get_row(); }, "publicMainSecret", a_bytes},
        {"admin.publickey", [&] { return sr::admin().publickey(b).get_row(); }, "publicKey", a_bytes},
        {"main_keypair.publickey", [&] { return sr::main_keypair().publickey(b).get_row(); }, "publicKey", a_bytes},
        {"main_keypair.kkp", [&] { return sr::main_keypair().kkp(b).get_row(); }, "authKKP", a_bytes},
        {"agents_config.policy", [] { return sr::agents_config().policy("p").get_row(); }, "policy", a_text},
        {"id", [] { return sr::dictionary().id(1).get_row(); }, "id", a_long_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        columns_type row = c.make();
        ASSERT_EQ(row.size(), 1u);
        ASSERT_TRUE(row.count(c.column));
        EXPECT_EQ(row.at(c.column).index(), c.type);
    }
}

TEST(DefaultRow, SetterReplacesValueAndAlternative) {
    sr::user row(columns_type{{"authId", columns_value(std::string("x"))}});
    row.authid(7).authid(8);
    EXPECT_EQ(row.authid(), 8);
    EXPECT_EQ(row.get_row().at("authId").index(), a_long_long);
}

// Getters read their column leniently and give the default otherwise.
TEST(DefaultRow, GetterColumns) {
    const qx::bytes b{9, 8};
    sr::auth a(columns_type{{"authKKPId", columns_value(b)},
                            {"authKKP", columns_value(b)},
                            {"authKParam", columns_value(b)},
                            {"authSymmKey", columns_value(b)},
                            {"authPublicKey", columns_value(b)}});
    EXPECT_EQ(a.kkpid(), b);
    EXPECT_EQ(a.kkp(), b);
    EXPECT_EQ(a.kparam(), b);
    EXPECT_EQ(a.symmkey(), b);
    EXPECT_EQ(a.publickey(), b);
    EXPECT_TRUE(sr::auth().kkp().empty());

    sr::aw w(columns_type{{"isAfs", columns_value(true)}});
    EXPECT_TRUE(w.isAfs());
    EXPECT_FALSE(sr::aw(columns_type{{"isAfs", columns_value(1)}}).isAfs());

    sr::resource r(columns_type{{"resType", columns_value(2L)},
                                {"awId", columns_value(3LL)},
                                {"userId", columns_value(4LL)},
                                {"uuid", columns_value(kId)},
                                {"templateId", columns_value(5LL)},
                                {"afsId", columns_value(6LL)},
                                {"mountPoint", columns_value(std::string("/m"))}});
    EXPECT_EQ(r.resType(), 2);
    EXPECT_EQ(r.awid(), 3);
    EXPECT_EQ(r.userid(), 4);
    EXPECT_EQ(r.uuid(), kId);
    EXPECT_EQ(r.templateid(), 5);
    EXPECT_EQ(r.afsid(), 6);
    EXPECT_EQ(r.mountpoint(), "/m");
    EXPECT_TRUE(sr::resource().uuid().is_null());

    EXPECT_EQ(sr::aws_resource(columns_type{{"awId", columns_value(3LL)}}).awid(), 3);
    sr::access_list al(columns_type{{"awId", columns_value(3LL)}, {"resId", columns_value(4LL)}});
    EXPECT_EQ(al.awid(), 3);
    EXPECT_EQ(al.resid(), 4);
    EXPECT_EQ(sr::main_keypair(columns_type{{"publicKey", columns_value(b)}}).publickey(), b);
    sr::db_config cfg(columns_type{{"dbversion", columns_value(std::string("2.3"))},
                                   {"appversion", columns_value(std::string("2.3.0"))}});
    EXPECT_EQ(cfg.dbversion(), "2.3");
    EXPECT_EQ(cfg.appversion(), "2.3.0");
    sr::user u(columns_type{{"userName", columns_value(std::string("n"))}, {"authId", columns_value(1LL)}});
    EXPECT_EQ(u.username(), "n");
    EXPECT_EQ(u.authid(), 1);
}

}  // namespace
