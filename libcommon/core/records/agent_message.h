// The one message shape of the agent channel: an agent's request, the server's reply to it and
// the server's mail to a workstation.
#pragma once

#include <memory>
#include <utility>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/records/message_parts.h"

namespace qx {

namespace agent {

struct message {
    field_status status;
    field_error error;
    field_data data;
    field_system system;
    property<long> action;

    message&& statuscode(int code) {
        status.code = static_cast<long>(code);
        return std::move(*this);
    }

    template <typename R>
    message&& records(R&& list) {
        data.records << std::forward<R>(list);
        return std::move(*this);
    }

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("action", action);
        detail::serialize_part(ar, "status", status);
        detail::serialize_part(ar, "error", error);
        detail::serialize_part(ar, "data", data);
        detail::serialize_part(ar, "system", system);
    }
};
using message_ptr = std::shared_ptr<message>;

}  // namespace agent

}  // namespace qx
