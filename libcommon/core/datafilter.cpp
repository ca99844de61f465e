// Filter chains to WHERE texts with named parameters.
#include "libcommon/core/datafilter.h"

#include <algorithm>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/tools/format.h"

namespace qx {

namespace {

// Throw-site lines reported by the filter errors; consoles show them in the error text.
constexpr int line_between_shape = 37;
constexpr int line_between_bound = 72;
constexpr int line_like_value = 150;
constexpr int line_field = 200;
constexpr int line_condition = 210;
constexpr int line_relation = 220;
constexpr int line_list = 230;

[[noreturn]] void wrong_filter(int line) {
    qxls_exception::throw_exception(e_internal, exception_codes::filter, true, QX_FILE, line);
}

columns_value as_param(const filter_scalar& value) {
    return std::visit([](const auto& v) { return columns_value(v); }, value);
}

// A BETWEEN bound travels as text: a number as its decimal form, a text unchanged.
std::string bound_text(const filter_scalar& value) {
    std::string text;
    if (const auto* s = std::get_if<std::string>(&value)) text = *s;
    else if (const auto* n = std::get_if<long>(&value)) text = std::to_string(*n);
    if (text.empty()) wrong_filter(line_between_bound);
    return text;
}

class where_builder {
public:
    where_builder(bool sqlite, permitted_fields permitted, const filter_typing& typing)
        : sqlite_(sqlite), permitted_(permitted), typing_(typing) {}

    void add(const filter_token& token, bool first) {
        std::string_view field = permitted_field(token.field);
        // A chain is "a op b [AND|OR c op d]...": the first element joins nothing, the others must.
        if (first != (token.condition == e_cond_none)) wrong_filter(line_condition);
        if (token.condition == e_cond_and) text_ += " AND ";
        else if (token.condition == e_cond_or) text_ += " OR ";
        else if (token.condition != e_cond_none) wrong_filter(line_condition);

        switch (token.relation) {
        case e_rel_equal:
        case e_rel_less:
        case e_rel_greater:
        case e_rel_equal_less:
        case e_rel_equal_greater:
            compare(field, token);
            break;
        case e_rel_between:
            between(field, token.value);
            break;
        case e_rel_like:
            like(field, token.value);
            break;
        default:
            wrong_filter(line_relation);
        }
    }

    std::pair<std::string, filter_param> take() { return {std::move(text_), std::move(params_)}; }

private:
    std::string_view permitted_field(const std::string& field) const {
        auto it = std::find(permitted_.begin(), permitted_.end(), std::string_view(field));
        if (it == permitted_.end()) wrong_filter(line_field);
        return *it;
    }

    std::string placeholder(const std::string& name) const {
        return sqlite_ ? ":" + name : "#" + name + "#";
    }

    std::string new_param(columns_value value) {
        std::string name = format::format_v("param_%d", static_cast<int>(params_.size()));
        params_.emplace(name, std::move(value));
        return name;
    }

    void predicate(std::string_view field, const std::string& symbol, const filter_scalar& value) {
        columns_value typed = as_param(value);
        if (typing_) {
            std::optional<columns_value> own = typing_(field, std::move(typed));
            if (!own) wrong_filter(line_field);
            typed = std::move(*own);
        }
        std::string name = new_param(std::move(typed));
        text_ += " ";
        text_ += field;
        text_ += " " + symbol + " " + placeholder(name) + " ";
    }

    void compare(std::string_view field, const filter_token& token) {
        const std::string symbol = datafilter::get_symbol(token.relation);
        if (const auto* list = std::get_if<filter_list>(&token.value)) {
            if (list->empty()) wrong_filter(line_list);
            text_ += " (";
            bool first = true;
            for (const auto& element : *list) {
                if (!first) text_ += " OR ";
                first = false;
                predicate(field, symbol, element);
            }
            text_ += ") ";
            return;
        }
        std::visit(
            [&](const auto& v) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, filter_list>)
                    predicate(field, symbol, filter_scalar(v));
            },
            token.value);
    }

    void between(std::string_view field, const filter_value& value) {
        const auto* list = std::get_if<filter_list>(&value);
        if (list == nullptr || list->size() != 2) wrong_filter(line_between_shape);
        std::string from = bound_text((*list)[0]);
        std::string to = bound_text((*list)[1]);
        // The first range keeps the plain names; later ones get their own so none overwrites another.
        std::string from_name = "betweenFrom";
        std::string to_name = "betweenTo";
        if (betweens_ > 0) {
            from_name += format::format_v("_%d", betweens_);
            to_name += format::format_v("_%d", betweens_);
        }
        ++betweens_;
        params_[from_name] = std::move(from);
        params_[to_name] = std::move(to);
        text_ += " ";
        text_ += field;
        text_ += " BETWEEN " + placeholder(from_name) + " AND " + placeholder(to_name) + " ";
    }

    void like(std::string_view field, const filter_value& value) {
        const auto* pattern = std::get_if<std::string>(&value);
        if (pattern == nullptr) wrong_filter(line_like_value);
        std::string name = new_param(*pattern);
        text_ += " ";
        text_ += field;
        text_ += " LIKE " + placeholder(name) + " ";
    }

    bool sqlite_;
    permitted_fields permitted_;
    const filter_typing& typing_;
    std::string text_;
    filter_param params_;
    int betweens_ = 0;
};

}  // namespace

void datafilter::add_where(int number, filter_token&& token) {
    where.try_emplace(number, std::move(token));
    dirty_ = true;
}

void datafilter::add_orderby(int number, filter_token&& token) { orderby.try_emplace(number, std::move(token)); }

std::string datafilter::get_symbol(reloperator relation) {
    switch (relation) {
    case e_rel_equal:
        return "=";
    case e_rel_less:
        return "<";
    case e_rel_greater:
        return ">";
    case e_rel_equal_less:
        return "<=";
    case e_rel_equal_greater:
        return ">=";
    default:
        return {};
    }
}

std::pair<std::string, filter_param> datafilter::get_where(bool sqlite, permitted_fields permitted,
                                                           const filter_typing& typing) const {
    where_builder builder(sqlite, permitted, typing);
    int key = 0;
    bool first = true;
    for (;;) {
        auto it = where.find(key);
        if (it == where.end()) break;
        builder.add(it->second, first);
        first = false;
        if (it->second.next <= key) break;
        key = it->second.next;
    }
    return builder.take();
}

}  // namespace qx
