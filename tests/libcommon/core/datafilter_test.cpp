#include "libcommon/core/datafilter.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "libcommon/core/qxls_exception.h"

namespace {

using namespace qx;

const std::vector<std::string_view> user_fields = {"UserName", "UserLiveStatus", "UserBlocked", "a", "b",
                                                   "t.Col"};

filter_token token(std::string field, reloperator rel, filter_value value, int next = -1,
                   condoperator cond = e_cond_none) {
    filter_token t;
    t.set_filed(std::move(field)).set_relation(rel).set_condition(cond).set_next(next);
    t.value = std::move(value);
    return t;
}

datafilter worked_example() {
    datafilter f;
    f.add_where(0, token("UserName", e_rel_like, std::string("adm%"), 1));
    f.add_where(1, token("UserLiveStatus", e_rel_equal, filter_list{1L, 2L}, 2, e_cond_and));
    f.add_where(2, token("UserBlocked", e_rel_equal, true, -1, e_cond_or));
    return f;
}

TEST(datafilter, worked_example_both_dialects) {
    const auto f = worked_example();
    const filter_param expected = {
        {"param_0", std::string("adm%")}, {"param_1", 1L}, {"param_2", 2L}, {"param_3", true}};

    auto [sqlite_text, sqlite_params] = f.get_where(true, user_fields);
    EXPECT_EQ(sqlite_text,
              " UserName LIKE :param_0  AND  ( UserLiveStatus = :param_1  OR  UserLiveStatus = :param_2 )  OR "
              " UserBlocked = :param_3 ");
    EXPECT_EQ(sqlite_params, expected);

    auto [pg_text, pg_params] = f.get_where(false, user_fields);
    EXPECT_EQ(pg_text,
              " UserName LIKE #param_0#  AND  ( UserLiveStatus = #param_1#  OR  UserLiveStatus = #param_2# )  OR "
              " UserBlocked = #param_3# ");
    EXPECT_EQ(pg_params, expected);
}

struct filter_case {
    const char* name;
    std::vector<std::pair<int, filter_token>> tokens;
    std::string text;  // SQLite form; empty with code != 0
    filter_param params;
    int code = 0;
};

TEST(datafilter, where_table) {
    const std::vector<filter_case> cases = {
        {"empty", {}, "", {}},
        {"smallest key 1", {{1, token("a", e_rel_equal, 5L)}}, "", {}},
        {"equal long", {{0, token("a", e_rel_equal, 5L)}}, " a = :param_0 ", {{"param_0", 5L}}},
        {"less text", {{0, token("a", e_rel_less, std::string("x"))}}, " a < :param_0 ",
         {{"param_0", std::string("x")}}},
        {"greater", {{0, token("a", e_rel_greater, 1L)}}, " a > :param_0 ", {{"param_0", 1L}}},
        {"equalless", {{0, token("a", e_rel_equal_less, 1L)}}, " a <= :param_0 ", {{"param_0", 1L}}},
        {"equalgreater bool", {{0, token("a", e_rel_equal_greater, false)}}, " a >= :param_0 ",
         {{"param_0", false}}},
        {"empty text value is bound", {{0, token("a", e_rel_equal, std::string())}}, " a = :param_0 ",
         {{"param_0", std::string()}}},
        {"qualified field", {{0, token("t.Col", e_rel_equal, 1L)}}, " t.Col = :param_0 ", {{"param_0", 1L}}},
        {"list of one", {{0, token("a", e_rel_equal, filter_list{7L})}}, " ( a = :param_0 ) ", {{"param_0", 7L}}},
        {"mixed list", {{0, token("a", e_rel_less, filter_list{std::string("s"), true})}},
         " ( a < :param_0  OR  a < :param_1 ) ", {{"param_0", std::string("s")}, {"param_1", true}}},
        {"chain skips missing key",
         {{0, token("a", e_rel_equal, 1L, 2)}, {2, token("b", e_rel_equal, 2L, -1, e_cond_and)}},
         " a = :param_0  AND  b = :param_1 ", {{"param_0", 1L}, {"param_1", 2L}}},
        {"next 0 ends chain",
         {{0, token("a", e_rel_equal, 1L, 0)}, {1, token("b", e_rel_equal, 2L, -1, e_cond_and)}},
         " a = :param_0 ", {{"param_0", 1L}}},
        {"unreached element ignored even when bad",
         {{0, token("a", e_rel_equal, 1L)}, {1, token("evil", e_rel_none, 2L)}}, " a = :param_0 ",
         {{"param_0", 1L}}},
        {"between numbers and text",
         {{0, token("a", e_rel_between, filter_list{10L, std::string("20")})}},
         " a BETWEEN :betweenFrom AND :betweenTo ",
         {{"betweenFrom", std::string("10")}, {"betweenTo", std::string("20")}}},
        {"param after between counts bounds",
         {{0, token("a", e_rel_equal, 1L, 1)},
          {1, token("b", e_rel_between, filter_list{1L, 2L}, 2, e_cond_and)},
          {2, token("a", e_rel_equal, 3L, -1, e_cond_or)}},
         " a = :param_0  AND  b BETWEEN :betweenFrom AND :betweenTo  OR  a = :param_3 ",
         {{"param_0", 1L},
          {"betweenFrom", std::string("1")},
          {"betweenTo", std::string("2")},
          {"param_3", 3L}}},
        {"two betweens keep their own bounds",
         {{0, token("a", e_rel_between, filter_list{1L, 2L}, 1)},
          {1, token("b", e_rel_between, filter_list{5L, 9L}, -1, e_cond_and)}},
         " a BETWEEN :betweenFrom AND :betweenTo  AND  b BETWEEN :betweenFrom_1 AND :betweenTo_1 ",
         {{"betweenFrom", std::string("1")},
          {"betweenTo", std::string("2")},
          {"betweenFrom_1", std::string("5")},
          {"betweenTo_1", std::string("9")}}},
        {"like passes pattern unchanged", {{0, token("a", e_rel_like, std::string("x_%"))}},
         " a LIKE :param_0 ", {{"param_0", std::string("x_%")}}},
        {"like with long", {{0, token("a", e_rel_like, 5L)}}, "", {}, 21},
        {"like with list", {{0, token("a", e_rel_like, filter_list{std::string("x")})}}, "", {}, 21},
        {"between with scalar", {{0, token("a", e_rel_between, 5L)}}, "", {}, 21},
        {"between with three", {{0, token("a", e_rel_between, filter_list{1L, 2L, 3L})}}, "", {}, 21},
        {"between with bool bound", {{0, token("a", e_rel_between, filter_list{1L, true})}}, "", {}, 21},
        {"between with empty bound", {{0, token("a", e_rel_between, filter_list{std::string(), 2L})}}, "", {},
         21},
        {"field outside the set", {{0, token("UserPassword", e_rel_equal, 1L)}}, "", {}, 21},
        {"field case differs", {{0, token("username", e_rel_equal, 1L)}}, "", {}, 21},
        {"injected field", {{0, token("a = 1 OR 1=1 --", e_rel_equal, 1L)}}, "", {}, 21},
        {"empty field", {{0, token("", e_rel_equal, 1L)}}, "", {}, 21},
        {"conjunction on first", {{0, token("a", e_rel_equal, 1L, -1, e_cond_and)}}, "", {}, 21},
        {"missing conjunction later",
         {{0, token("a", e_rel_equal, 1L, 1)}, {1, token("b", e_rel_equal, 2L)}}, "", {}, 21},
        {"condition out of range",
         {{0, token("a", e_rel_equal, 1L, 1)}, {1, token("b", e_rel_equal, 2L, -1, condoperator(7))}}, "", {},
         21},
        {"relation none", {{0, token("a", e_rel_none, 1L)}}, "", {}, 21},
        {"relation out of range", {{0, token("a", reloperator(8), 1L)}}, "", {}, 21},
        {"relation negative", {{0, token("a", reloperator(-1), 1L)}}, "", {}, 21},
        {"empty list", {{0, token("a", e_rel_equal, filter_list{})}}, "", {}, 21},
        {"bad later element fails whole filter",
         {{0, token("a", e_rel_equal, 1L, 1)}, {1, token("zz", e_rel_equal, 2L, -1, e_cond_or)}}, "", {}, 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        datafilter f;
        for (auto [k, t] : c.tokens) f.add_where(k, std::move(t));
        if (c.code != 0) {
            try {
                f.get_where(true, user_fields);
                ADD_FAILURE() << "no exception";
            } catch (const qxls_exception& e) {
                EXPECT_EQ(e.code(), c.code);
                EXPECT_EQ(std::string(e.what()).rfind("Internal:The filter is wrong (datafilter.cpp:", 0), 0u)
                    << e.what();
            }
            continue;
        }
        auto [text, params] = f.get_where(true, user_fields);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(params, c.params);
    }
}

TEST(datafilter, error_lines_of_between_and_like) {
    auto where_of = [](filter_token t) {
        datafilter f;
        f.add_where(0, std::move(t));
        try {
            f.get_where(true, user_fields);
        } catch (const qxls_exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(where_of(token("a", e_rel_between, 5L)), "Internal:The filter is wrong (datafilter.cpp:37)");
    EXPECT_EQ(where_of(token("a", e_rel_between, filter_list{true, 1L})),
              "Internal:The filter is wrong (datafilter.cpp:72)");
    EXPECT_EQ(where_of(token("a", e_rel_like, true)), "Internal:The filter is wrong (datafilter.cpp:150)");
}

TEST(datafilter, set_flag_and_lists) {
    datafilter f;
    EXPECT_FALSE(f.get_dirty());
    f.add_orderby(0, token("a", e_rel_none, std::string()));
    EXPECT_FALSE(f.get_dirty());
    EXPECT_TRUE(f.is_orderby());
    EXPECT_FALSE(f.is_where());
    EXPECT_EQ(f.get_where(true, user_fields).first, "");

    f.add_where(0, token("a", e_rel_equal, 1L));
    f.add_where(0, token("b", e_rel_equal, 2L));  // first token under a number stays
    EXPECT_TRUE(f.get_dirty());
    EXPECT_EQ(f.where.at(0).field, "a");

    const datafilter copy = f;
    EXPECT_EQ(copy.get_where(false, user_fields).first, " a = #param_0# ");
}

TEST(datafilter, symbols) {
    EXPECT_EQ(datafilter::get_symbol(e_rel_equal), "=");
    EXPECT_EQ(datafilter::get_symbol(e_rel_less), "<");
    EXPECT_EQ(datafilter::get_symbol(e_rel_greater), ">");
    EXPECT_EQ(datafilter::get_symbol(e_rel_equal_less), "<=");
    EXPECT_EQ(datafilter::get_symbol(e_rel_equal_greater), ">=");
    EXPECT_EQ(datafilter::get_symbol(e_rel_none), "");
    EXPECT_EQ(datafilter::get_symbol(e_rel_between), "");
    EXPECT_EQ(datafilter::get_symbol(e_rel_like), "");
}

}  // namespace
