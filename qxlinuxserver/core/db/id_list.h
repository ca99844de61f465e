// The "InList" parameter of the id-list statements: comma-joined decimal ids that the back ends
// turn into one bound integer per id.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libcommon/core/columns_type.h"

namespace qx::db {

// The ids of an "InList" value: comma-separated decimal text, or a single integer. Anything else
// raises internal code 5.
std::vector<long long> parse_id_list(const columns_value& value);

// Replaces each placeholder open + "InList" + close in the text by the list of placeholders
// open + "InList_N" + close, one per id, each bound in params (an empty list becomes NULL), and
// removes "InList" from params. Without a closing mark a longer name (":InListX") is left alone.
void expand_id_list(std::string& text, sql_param& params, std::string_view open, std::string_view close);

}  // namespace qx::db
