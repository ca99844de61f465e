// One agent message as the persistent inbox and outbox keep it.
#pragma once

#include <memory>
#include <utility>

#include "libcommon/core/columns_type.h"
#include "libcommon/core/qxbasetypes.h"

namespace qx {

// Byte identifiers of the messaging layer.
using station_id = bytes;
using message_id = bytes;
using auth_iv = bytes;

struct message_storage {
    property<db_row_id> id;        // row id; unset until stored
    property<bytes> station;       // key-container id of the sending or receiving agent
    property<bytes> message_hash;  // hash of the plain message
    property<long> message_size;   // length of the plain message
    property<bytes> message_id;    // id of the exchange; a reply carries its request's id
    property<bytes> message;       // the plain message
    property<bytes> message_iv;    // IV of the message on the wire

    message_storage() : message_size(0L) {}
    message_storage(const ::qx::station_id& Station, const ::qx::message_id& MessageId, const ::qx::auth_iv& Iv,
                    bytes&& Message, const bytes& Hash)
        : station(Station),
          message_hash(Hash),
          message_size(static_cast<long>(Message.size())),
          message_id(MessageId),
          message(std::move(Message)),
          message_iv(Iv) {}

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("station_id", station);
        ar.value("message", message);
        ar.value("message_iv", message_iv);
        ar.value("message_hash", message_hash);
        ar.value("message_size", message_size);
        ar.value("message_id", message_id);
    }
};

using message_storage_ptr = std::shared_ptr<message_storage>;

}  // namespace qx
