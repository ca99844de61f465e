// A dictionary row, for consoles and for the agents' dictionary replies.
#pragma once

#include <string>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/records/object_types.h"

namespace qx {

namespace manager {

// One row of a dictionary; also the agents' dictionary replies.
struct dictionary {
    property<long> type{e_type_dictionary};
    property<long long> id;
    property<std::string> name;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("type", type);
        ar.value("id", id);
        ar.value("name", name);
    }
};

}  // namespace manager

}  // namespace qx
