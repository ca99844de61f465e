// Request builders: statements chosen, parameters set and their types.
#include "qxlinuxserver/core/entities_db_request.h"

#include <gtest/gtest.h>

#include <any>
#include <memory>

#include "qxlinuxserver/core/entities_db_object.h"

namespace qx {
namespace {

datafilter one_condition() {
    datafilter filter;
    filter_token token;
    token.set_relation(e_rel_equal).set_filed("hostName").set_value(std::string("ws1"));
    filter.add_where(0, std::move(token));
    return filter;
}

TEST(entities_db_request, paged_builders_default_to_the_first_hundred_rows_unfiltered) {
    const property<long long> unset;
    const datafilter none;
    struct paged_case {
        db_select::base_select request;
        sql_index plain;
    };
    const paged_case cases[] = {
        {db_select::aws().all_aws(unset, unset, none), sql_index::select_aw_all},
        {db_select::users().all_users(unset, unset, none), sql_index::select_users_all},
        {db_select::patterns().all_patterns(unset, unset, none), sql_index::select_template_all},
        {db_select::agentfs().all_afs(unset, unset, none), sql_index::select_afs_all},
        {db_select::agentfs_resources().all(unset, unset, none), sql_index::select_afs_resources_all},
        {db_select::notify().all(unset, unset, none), sql_index::select_notify},
        {db_select::resources().all(unset, unset, none), sql_index::select_resource_all},
        {db_select::resources().all_aws(unset, unset, none), sql_index::select_resource_aws_all},
        {db_select::resources().all_users(unset, unset, none), sql_index::select_resource_users_all},
        {db_select::resources_journal().all_journal(unset, unset, none), sql_index::select_resources_journal_all},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.request.sql(), c.plain) << sql_index_name(c.plain);
        EXPECT_EQ(c.request.params(), (sql_param{{"offset", 0LL}, {"limit", 100LL}})) << sql_index_name(c.plain);
        EXPECT_FALSE(c.request.filter().is_where());
    }
}

TEST(entities_db_request, a_filter_with_a_where_element_chooses_the_filtered_statement_and_is_copied) {
    property<long long> offset(20), limit(5);
    db_select::aws request;
    request.all_aws(offset, limit, one_condition());
    EXPECT_EQ(request.sql(), sql_index::select_aw_all_filter);
    EXPECT_EQ(request.params(), (sql_param{{"offset", 20LL}, {"limit", 5LL}}));
    ASSERT_TRUE(request.filter().is_where());
    EXPECT_EQ(request.filter().where.at(0).field, "hostName");
    EXPECT_TRUE(request.filter().get_dirty());

    // Ordering elements alone do not choose the filtered form.
    datafilter order_only;
    filter_token order;
    order.set_filed("hostName");
    order_only.add_orderby(0, std::move(order));
    db_select::users users;
    users.all_users(offset, limit, order_only);
    EXPECT_EQ(users.sql(), sql_index::select_users_all);

    // Built again without a condition, the request drops the earlier filter with its statement.
    request.all_aws(offset, limit, datafilter());
    EXPECT_EQ(request.sql(), sql_index::select_aw_all);
    EXPECT_FALSE(request.filter().is_where());
}

TEST(entities_db_request, no_blocked_joins_the_ids_in_decimal) {
    auto request = db_select::users().no_blocked(std::vector<db_row_id>{3, 12, 7});
    EXPECT_EQ(request.sql(), sql_index::select_users_noblocked);
    EXPECT_EQ(request.params(), (sql_param{{"InList", std::string("3,12,7")}}));

    auto aws = db_select::aws().no_blocked(std::vector<db_row_id>{-4, 9000000000LL});
    EXPECT_EQ(aws.sql(), sql_index::select_aw_noblocked);
    EXPECT_EQ(aws.params().at("InList"), columns_value(std::string("-4,9000000000")));

    // A record's id list: integral elements only.
    std::vector<std::any> ids = {std::any(1LL), std::any(2L), std::any(3), std::any(std::string("x"))};
    EXPECT_EQ(db_select::aws().no_blocked(ids).params().at("InList"), columns_value(std::string("1,2,3")));
}

TEST(entities_db_request, builders_set_their_statement_and_typed_parameters) {
    const uuid id = uuid::generate();
    struct builder_case {
        sql_index sql;
        sql_param params;
        sql_index want;
        sql_param want_params;
    };
    auto sel = [](const db_select::base_select& r) { return builder_case{r.sql(), r.params(), {}, {}}; };
    auto ins = [](const db_insert::base_insert& r) { return builder_case{r.sql(), r.params(), {}, {}}; };
    auto upd = [](const db_update::base_update& r) { return builder_case{r.sql(), r.params(), {}, {}}; };
    auto rem = [](const db_remove::base_remove& r) { return builder_case{r.sql(), r.params(), {}, {}}; };
    auto want = [](builder_case c, sql_index sql, sql_param params) {
        c.want = sql;
        c.want_params = std::move(params);
        return c;
    };
    const bytes k{1, 2};
    const builder_case cases[] = {
        want(sel(db_select::auth().admin_by_kkpid(k, 3)), sql_index::select_auth_kkpid_admin,
             {{"authKKPId", k}, {"liveStatus", 3L}}),
        want(sel(db_select::auth().aw_by_userid(4)), sql_index::select_auth_aws_kkpid_userid, {{"userId", 4LL}}),
        want(sel(db_select::user(std::string("n"), k)), sql_index::select_users_username_station_id,
             {{"userName", std::string("n")}, {"authKKPId", k}}),
        want(sel(db_select::resources().awid(2, 1)), sql_index::select_resources_awid_livestatus,
             {{"id", 2LL}, {"liveStatus", 1L}}),
        want(sel(db_select::resources().awid_type(2, 3)), sql_index::select_resources_awid_type,
             {{"awId", 2LL}, {"resType", 3L}}),
        want(sel(db_select::resource().afsuuid(id)), sql_index::select_resource_afs_uuid, {{"uuid", id}}),
        want(sel(db_select::access_list().stationid(5, k)), sql_index::select_access_list_station_id,
             {{"resId", 5LL}, {"authKKPId", k}}),
        want(sel(db_select::message_mail().message_id(k, bytes{9})), sql_index::select_message_mail_message_id,
             {{"station_id", k}, {"message_id", bytes{9}}}),
        want(sel(db_select::dictionary_status()), sql_index::select_dic_status, {}),
        want(ins(db_insert::resource().awconnect(k, 6)), sql_index::insert_aws_resources_stationid,
             {{"resId", 6LL}, {"authKKPId", k}}),
        want(ins(db_insert::resource().awconnect(2, 6)), sql_index::insert_aws_resources_awid,
             {{"resId", 6LL}, {"awId", 2LL}}),
        want(ins(db_insert::resource().afsconnect(6, k)), sql_index::insert_afs_resources_stationid,
             {{"resId", 6LL}, {"authKKPId", k}}),
        want(ins(db_insert::resourcekey().createkkp(id, k)), sql_index::insert_resource_keykkp,
             {{"uuid", id}, {"cipherKeyKkp", k}}),
        want(ins(db_insert::user()), sql_index::insert_users_short, {}),
        want(upd(db_update::aw().host(k, "1.2.3.4", "host")), sql_index::update_aw_host,
             {{"ip", std::string("1.2.3.4")}, {"hostName", std::string("host")}, {"authKKPId", k}}),
        want(upd(db_update::pattern().deleterow(8)), sql_index::update_template_delete, {{"id", 8LL}}),
        want(upd(db_update::event().status(id, true)), sql_index::update_event_status,
             {{"readStatus", true}, {"uuid", id}}),
        want(upd(db_update::auth()), sql_index::update_auth_username, {}),
        want(rem(db_remove::message_mail().message_id(k, bytes{9})), sql_index::remove_message_mail,
             {{"station_id", k}, {"message_id", bytes{9}}}),
        want(rem(db_remove::resource().aw_key(4)), sql_index::remove_access_lists_awid, {{"id", 4LL}}),
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.sql, c.want) << sql_index_name(c.want);
        EXPECT_EQ(c.params, c.want_params) << sql_index_name(c.want);
    }
}

TEST(entities_db_request, row_builders_take_the_row_columns) {
    auto row = std::make_shared<storage_row::auth>();
    row->kkpid(bytes{1}).symmkey(bytes{2});
    auto request = db_update::auth().symmkey(row);
    EXPECT_EQ(request.sql(), sql_index::update_auth_kkpid_symmkey);
    EXPECT_EQ(request.params(), (sql_param{{"authKKPId", bytes{1}}, {"authSymmKey", bytes{2}}}));

    storage_row::resource res;
    res.id(3).awid(4);
    auto link = db_insert::resource().awconnect(res);
    EXPECT_EQ(link.sql(), sql_index::insert_aws_resources);
    EXPECT_EQ(link.params(), (sql_param{{"id", 3LL}, {"awId", 4LL}}));

    // Setting a name twice keeps the last value, with its own type.
    db_update::user user;
    user.livestatus(1, 2).blocked(1, true);
    EXPECT_EQ(user.sql(), sql_index::update_user_set_blocked);
    EXPECT_EQ(user.params().at("id"), columns_value(1LL));
}

}  // namespace
}  // namespace qx
