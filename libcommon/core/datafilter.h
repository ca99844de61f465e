// A console request's filter: a chain of conditions turned into a SQL WHERE text whose values are
// bound as named parameters, never pasted into the text.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libcommon/core/columns_type.h"

namespace qx {

enum reloperator : int {
    e_rel_none = 0,
    e_rel_equal = 1,
    e_rel_less = 2,
    e_rel_greater = 3,
    e_rel_equal_less = 4,
    e_rel_equal_greater = 5,
    e_rel_between = 6,
    e_rel_like = 7,
};

enum condoperator : int {
    e_cond_none = 0,
    e_cond_and = 1,
    e_cond_or = 2,
};

// One operand; the alternatives of a list element.
using filter_scalar = std::variant<std::string, long, bool>;
using filter_list = std::vector<filter_scalar>;
// The operand(s) of one element: a scalar or a list of scalars.
using filter_value = std::variant<std::string, long, bool, filter_list>;

// The field names a filtered statement lets a filter compare, spelled as its SQL text uses them.
using permitted_fields = std::span<const std::string_view>;
// A compared value in its column's own type (a uuid's text as the uuid, say); none refuses it.
using filter_typing = std::function<std::optional<columns_value>(std::string_view field, columns_value value)>;

struct filter_token {
    int index = -1;
    int next = -1;
    reloperator relation = e_rel_none;
    condoperator condition = e_cond_none;
    std::string field;
    filter_value value{std::string()};

    filter_token& set_relation(reloperator r) {
        relation = r;
        return *this;
    }
    filter_token& set_condition(condoperator c) {
        condition = c;
        return *this;
    }
    filter_token& set_filed(std::string f) {
        field = std::move(f);
        return *this;
    }
    filter_token& set_index(int i) {
        index = i;
        return *this;
    }
    filter_token& set_next(int n) {
        next = n;
        return *this;
    }
    filter_token& set_value(filter_value v) {
        value = std::move(v);
        return *this;
    }
};

class datafilter {
public:
    using token_map = std::map<int, filter_token>;

    datafilter() = default;

    // The first token under a number stays; either way the filter counts as set.
    void add_where(int number, filter_token&& token);
    // Ordering elements are carried and echoed only; they do not mark the filter set.
    void add_orderby(int number, filter_token&& token);

    bool get_dirty() const { return dirty_; }
    bool is_where() const { return !where.empty(); }
    bool is_orderby() const { return !orderby.empty(); }

    // "=", "<", ">", "<=", ">="; empty for none, between, like and unknown values.
    static std::string get_symbol(reloperator relation);

    // The condition text and its parameters. With sqlite true a parameter is written ":name",
    // otherwise "#name#". Only fields of `permitted` may appear; a malformed chain throws code 21,
    // as does a compared value that `typing` refuses.
    std::pair<std::string, filter_param> get_where(bool sqlite, permitted_fields permitted,
                                                   const filter_typing& typing = {}) const;

    token_map where;
    token_map orderby;

private:
    bool dirty_ = false;
};

}  // namespace qx
