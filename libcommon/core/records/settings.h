// Settings as the channels carry them: the server's settings for a console, and the agents'
// configuration policy for a console and for the workstations.
#pragma once

#include <string>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/records/object_types.h"

namespace qx {

namespace manager {

// The server's settings as a console sees them.
struct server_config {
    property<long> type{e_type_server_config};
    property<std::string> manager_interface;
    property<std::string> agent_interface;
    property<std::string> connection;
    property<std::string> storage;
    property<std::string> entities_db;
    property<std::string> hostName;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("type", type);
        ar.value("managerInterface", manager_interface);
        ar.value("agentInterface", agent_interface);
        ar.value("connection", connection);
        ar.value("storage", storage);
        ar.value("entitiesDb", entities_db);
        ar.value("hostName", hostName);
    }
};

// The agents' configuration policy; its type tag is never written.
struct agents_config {
    property<long> type{e_type_aws_config};
    property<long long> id;
    property<std::string> policy;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("policy", policy);
    }
};

}  // namespace manager

namespace agent {

// The configuration policy sent to workstations.
struct agents_config {
    property<std::string> policy;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("policy", policy);
    }
};

}  // namespace agent

}  // namespace qx
