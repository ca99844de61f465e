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

// Live status of users, workstations, resources and templates.
enum dictionary_livestatus : long {
    e_livestatus_new = 1,
    e_livestatus_delete = 2,
    e_livestatus_active = 3,
    e_livestatus_execute = 4,
    e_livestatus_preparing = 5,
    e_livestatus_prepared = 6,
};

// Record type of users and workstations; type 3 marks the built-in accounts ("!Agents", "!Server").
enum dictionary_rec_type : long {
    e_rec_type_user = 1,
    e_rec_type_admin = 2,
    e_rec_type_system = 3,
};

}  // namespace qx
