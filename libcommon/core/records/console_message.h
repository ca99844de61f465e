// The console channel's request and the server's reply that echoes it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "libcommon/core/columns_type.h"
#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/records/message_parts.h"

namespace qx {

namespace manager {

struct request {
    property<long> action;
    property<std::string> actionId;
    field_data data;
    field_log log;

    bool get_dirty() const {
        return action.get_dirty() || actionId.get_dirty() || data.get_dirty() || log.get_dirty();
    }

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("action", action);
        ar.value("actionId", actionId);
        detail::serialize_part(ar, "data", data);
        detail::serialize_part(ar, "log", log);
    }
};
using request_ptr = std::shared_ptr<request>;

struct response {
    field_status status;
    field_error error;
    field_data data;
    // Shares the request that the dispatch read; it is echoed, not copied.
    request_ptr request;

    response&& statuscode(int code) {
        status.code = static_cast<long>(code);
        return std::move(*this);
    }

    // A list appends each record, one record one map, a null pointer nothing.
    template <typename R>
    response&& records(R&& list) {
        data.records << std::forward<R>(list);
        return std::move(*this);
    }

    // totalCount of the data part from the first row's "totalCount" column, which must hold a
    // long long (std::bad_variant_access otherwise). No rows or no such column: nothing changes.
    response&& count(const rows_type& rows) {
        if (rows.empty()) return std::move(*this);
        const auto& first = rows.front();
        auto it = first.find("totalCount");
        if (it != first.end()) data.totalCount = std::get<long long>(it->second);
        return std::move(*this);
    }

    // A failed request: the failure's code and text; info stays unset.
    response&& failure(long code, std::string text) {
        error.code = code;
        error.from = std::move(text);
        return std::move(*this);
    }

    // Every reply echoes its request: action and actionId into the data part (set in any case,
    // 0 and empty text when no request could be read) and the request itself.
    response&& reply_to(const request_ptr& req) {
        data.action = req ? req->action.get() : 0L;
        data.actionId = req ? req->actionId.get() : std::string();
        request = req;
        return std::move(*this);
    }

    template <typename Archive>
    void serialize(Archive& ar) {
        detail::serialize_part(ar, "status", status);
        detail::serialize_part(ar, "error", error);
        detail::serialize_part(ar, "data", data);
        if (ar.get_inout()) {
            if (request) detail::serialize_part(ar, "request", *request);
        } else {
            auto echoed = std::make_shared<manager::request>();
            detail::serialize_part(ar, "request", *echoed);
            if (echoed->get_dirty()) request = std::move(echoed);
        }
    }
};
using response_ptr = std::shared_ptr<response>;

}  // namespace manager

}  // namespace qx
