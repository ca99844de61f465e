// Builders shared by several request classes: paged listings and id lists.
#include "qxlinuxserver/core/entities_db_request.h"

namespace qx {

namespace db_request_detail {

std::string join_ids(const std::vector<db_row_id>& ids) {
    std::string text;
    for (db_row_id id : ids) {
        if (!text.empty()) text += ',';
        text += std::to_string(id);
    }
    return text;
}

std::vector<db_row_id> any_ids(const std::vector<std::any>& ids) {
    std::vector<db_row_id> out;
    out.reserve(ids.size());
    for (const std::any& value : ids) {
        if (const auto* v = std::any_cast<long long>(&value))
            out.push_back(*v);
        else if (const auto* l = std::any_cast<long>(&value))
            out.push_back(*l);
        else if (const auto* i = std::any_cast<int>(&value))
            out.push_back(*i);
    }
    return out;
}

}  // namespace db_request_detail

namespace db_select {

void base_select::paged(const property<long long>& offset, const property<long long>& limit,
                        const datafilter& filter, sql_index plain, sql_index filtered) {
    params_["offset"] = offset.get_dirty() ? offset.get() : 0LL;
    params_["limit"] = limit.get_dirty() ? limit.get() : 100LL;
    if (filter.is_where()) {
        filter_ = filter;
        sql_ = filtered;
    } else {
        // A request built again without a condition must not keep the earlier one.
        filter_ = datafilter();
        sql_ = plain;
    }
}

void base_select::id_list(const std::vector<db_row_id>& ids, sql_index statement) {
    params_["InList"] = db_request_detail::join_ids(ids);
    sql_ = statement;
}

}  // namespace db_select

}  // namespace qx
