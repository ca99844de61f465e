// The message factory: payload bytes to a message or record and back, for agent messages,
// console requests and replies, records and the stored agent message of the inbox and outbox
// (message_storage.h).
#pragma once

#include <memory>

#include "libcommon/core/json_serializer.h"
#include "libcommon/core/message_storage.h"
#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/qxls_exception.h"

namespace qx {

struct message_factory {
    // Empty or malformed JSON fails with code 1, a bad uuid with code 1, a bad filter with 21.
    template <typename T>
    static std::shared_ptr<T> deserialize(const bytes& payload) {
        json_serializer serializer;
        auto record = std::make_shared<T>();
        serializer.load(payload);
        serializer.archive_.inout_ = false;
        record->serialize(serializer.archive_);
        return record;
    }

    // The record's JSON document, pretty-printed unless Pretty is false.
    template <typename T, bool Pretty = true>
    static bytes serialize(const std::shared_ptr<T>& record) {
        if (!record) qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, true, QX_FILE, __LINE__);
        json_archive ar;
        ar.builder_reset();
        ar.begin();
        record->serialize(ar);
        ar.end();
        if constexpr (Pretty) {
            return ar.get_data();
        } else {
            const std::string text = ar.get_bytes(false);
            return bytes(text.begin(), text.end());
        }
    }
};

}  // namespace qx
