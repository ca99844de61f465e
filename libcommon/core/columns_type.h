// One database row or one set of named statement parameters: column name to typed value.
#pragma once

#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/os/qxuuid.h"

namespace qx {

using db_null = std::monostate;

// Alternatives in this order: their index is part of the interface.
using columns_value = std::variant<int, long, long long, bool, std::string, bytes, uuid, db_null>;

using columns_type = std::unordered_map<std::string, columns_value>;
using sql_param = columns_type;
using filter_param = columns_type;
using rows_type = std::vector<columns_type>;
using db_row_id = long long;

}  // namespace qx
