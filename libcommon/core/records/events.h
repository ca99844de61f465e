// The event journal and notifications: the console's event and notify records and the event an
// agent reports.
#pragma once

#include <string>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/records/object_types.h"
#include "libcommon/os/qxuuid.h"

namespace qx {

// An event as both channels carry it; Uuid is how its two uuids are held.
template <typename Uuid>
struct event_fields {
    property<Uuid> uuid;
    property<std::string> user_name;
    property<std::string> host_name;
    property<std::string> create_date;
    property<std::string> text;
    property<long> event_type;
    property<bool> read_status;
    property<long> state;
    property<long> code;
    property<Uuid> res_uuid;
    property<long> res_type;

    template <typename Archive>
    void serialize_event(Archive& ar) {
        ar.value("uuid", uuid);
        ar.value("userName", user_name);
        ar.value("hostName", host_name);
        ar.value("createDate", create_date);
        ar.value("text", text);
        ar.value("eventType", event_type);
        ar.value("readStatus", read_status);
        ar.value("state", state);
        ar.value("code", code);
        ar.value("resUuid", res_uuid);
        ar.value("resType", res_type);
    }
};

namespace manager {

// An entry of the event journal; its uuids stay text.
struct event : event_fields<std::string> {
    property<long long> id;
    property<long> type{e_type_event};

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("type", type);
        serialize_event(ar);
    }
};

struct notify {
    property<long long> id;
    property<long> type{e_type_notify};
    property<long> severity;
    property<std::string> create_date;
    property<std::string> text;
    property<std::string> title;
    property<std::string> description;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("type", type);
        ar.value("severity", severity);
        ar.value("createDate", create_date);
        ar.value("text", text);
        ar.value("title", title);
        ar.value("description", description);
    }
};

}  // namespace manager

namespace agent {

// An event reported by an agent; both uuids are parsed.
struct event : event_fields<qx::uuid> {
    template <typename Archive>
    void serialize(Archive& ar) {
        serialize_event(ar);
    }
};

}  // namespace agent

}  // namespace qx
