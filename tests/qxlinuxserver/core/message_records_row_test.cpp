// The console and agent records that are read from database rows: each one's field list stores
// into a row typed by the statement catalogue's column defaults and loads back unchanged, so every
// key is a known column alias of the record's own type.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libcommon/core/message_header.h"
#include "qxlinuxserver/core/entities_db_object.h"
#include "support/record_probe.h"

namespace {

using namespace qx;
using qx::test::dump;
using qx::test::fill;

template <typename R>
concept has_type = requires(R r) { r.type; };

template <typename R>
columns_type store(R& record) {
    columns_type row;
    storage_row::row_arhive ar(row, true);
    record.serialize(ar);
    return row;
}

template <typename R>
R load(columns_type row) {
    R record;
    storage_row::row_arhive ar(row, false, storage_row::row_arhive::no_defaults());
    record.serialize(ar);
    return record;
}

template <typename R>
void check_row_round_trip(const char* name) {
    SCOPED_TRACE(name);
    R full;
    fill(full, 5);
    // The tag is no column: it keeps the preset on both sides.
    if constexpr (has_type<R>) full.type = R().type.get();
    columns_type row;
    ASSERT_NO_THROW(row = store(full));
    const R back = load<R>(row);
    EXPECT_EQ(dump(back), dump(full));
}

struct row_case {
    const char* name;
    std::function<void()> check;
};

template <typename R>
row_case make_case(const char* name) {
    return {name, [name] { check_row_round_trip<R>(name); }};
}

TEST(message_records_rows, every_row_record_stores_and_loads_through_the_catalogue) {
    const std::vector<row_case> cases = {
        make_case<manager::dictionary>("manager::dictionary"),
        make_case<manager::aw>("manager::aw"),
        make_case<manager::user>("manager::user"),
        make_case<manager::admin>("manager::admin"),
        make_case<manager::auth>("manager::auth"),
        make_case<manager::pattern>("manager::pattern"),
        make_case<manager::resource>("manager::resource"),
        make_case<manager::event>("manager::event"),
        make_case<manager::notify>("manager::notify"),
        make_case<manager::main_secret>("manager::main_secret"),
        make_case<manager::resource_journal>("manager::resource_journal"),
        make_case<manager::agents_config>("manager::agents_config"),
        make_case<manager::afs>("manager::afs"),
        make_case<agent::user>("agent::user"),
        make_case<agent::user_resource>("agent::user_resource"),
        make_case<agent::aws_resource>("agent::aws_resource"),
        make_case<fsagent::afs_resource>("fsagent::afs_resource"),
        make_case<agent::event>("agent::event"),
        make_case<agent::pattern>("agent::pattern"),
        make_case<agent::access_list>("agent::access_list"),
        make_case<agent::agents_config>("agent::agents_config"),
    };
    for (const auto& c : cases) c.check();
}

TEST(message_records_rows, a_result_row_fills_a_record_then_the_reply_json) {
    // A row as a select returns it: typed columns, a null left out, an extra column ignored.
    columns_type row;
    row["id"] = 12LL;
    row["hostName"] = std::string("ws-12");
    row["isBlocked"] = true;
    row["liveStatus"] = 1L;
    row["totalCount"] = 40LL;
    row["ip"] = db_null{};
    auto record = std::make_shared<manager::aw>(load<manager::aw>(row));
    EXPECT_EQ(record->type.get(), e_type_aw);
    EXPECT_FALSE(record->ip.get_dirty());
    auto reply = manager::response().statuscode(0).records(record).count({row});
    EXPECT_EQ(reply.data.totalCount.get(), 40);
    ASSERT_EQ(reply.data.records.array.size(), 1u);
    const auto& map = reply.data.records.array[0];
    EXPECT_EQ(std::any_cast<long long>(map.at("id")), 12);
    EXPECT_EQ(std::any_cast<std::string>(map.at("hostName")), "ws-12");
    EXPECT_EQ(std::any_cast<long>(map.at("type")), 5);
    EXPECT_EQ(map.count("ip"), 0u);
}

TEST(message_records_rows, uuid_columns) {
    const uuid id(std::string("0b7e1a3c-5d2f-4e6a-8b9c-0d1e2f3a4b5c"));
    columns_type row;
    row["uuid"] = id;
    row["resUuid"] = id;
    // The console's event keeps its uuids as text; a resource and the agent's event hold uuids.
    EXPECT_EQ(load<manager::event>(row).uuid.get(), id.to_string());
    EXPECT_EQ(load<manager::event>(row).res_uuid.get(), id.to_string());
    EXPECT_EQ(load<manager::resource>(row).uuid.get(), id);
    EXPECT_EQ(load<agent::event>(row).res_uuid.get(), id);
}

}  // namespace
