// The parts every message is made of: status, error, system, audit log, the records array and
// the data part; and how a part is written as a nested object only when something in it is set.
#pragma once

#include <any>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "libcommon/core/array_archive.h"
#include "libcommon/core/datafilter.h"
#include "libcommon/core/qxbasetypes.h"
#include "libcommon/os/qxuuid.h"

namespace qx {

// The composite shapes of a data part (the JSON archive names them the same way).
using record_map = array_archive::map_type;
using records_array = std::vector<record_map>;
using numbered_log = std::map<long long, record_map>;

namespace detail {

// A part is a nested object: written through a second archive only when something in it is set,
// read from the named member only when that member is an object.
template <typename Archive, typename Part>
void serialize_part(Archive& ar, const std::string& name, Part& part) {
    if (ar.get_inout()) {
        if (!part.get_dirty()) return;
        Archive inner;
        inner.begin();
        part.serialize(inner);
        inner.end();
        ar.in_value(name, inner);
        return;
    }
    // Entering is undone on every path so that the members after this one still read.
    if (ar.begin_read_object(name) && ar.is_object()) part.serialize(ar);
    ar.end_read_object();
}

}  // namespace detail

// Moves a finished value (a reply built by chained calls) into a new shared pointer.
struct smart_builder {
    template <typename T>
    static std::shared_ptr<std::remove_cvref_t<T>> shared(T&& value) {
        return std::make_shared<std::remove_cvref_t<T>>(std::forward<T>(value));
    }
};

struct field_status {
    property<long> code;
    property<std::string> info;

    bool get_dirty() const { return code.get_dirty() || info.get_dirty(); }

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("code", code);
        ar.value("info", info);
    }
};

struct field_error {
    property<long> code;
    property<std::string> info;
    property<std::string> from;

    bool get_dirty() const { return code.get_dirty() || info.get_dirty() || from.get_dirty(); }

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("code", code);
        ar.value("info", info);
        ar.value("from", from);
    }
};

struct field_system {
    property<long> version;

    bool get_dirty() const { return version.get_dirty(); }

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("version", version);
    }
};

// Per record id a console request touches, display values for the audit trail.
struct field_log {
    numbered_log array;

    bool get_dirty() const { return !array.empty(); }

    // The value as audit text: "???" when the id or the name is absent, "no support type" for a
    // value that is not a number, text, flag or uuid.
    std::string get(long long id, const std::string& name) const;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.array(array);
    }
};

// The records array: one record map (the array_archive image of a record) per element.
struct field_array_object {
    records_array array;

    bool get_dirty() const { return !array.empty(); }

    // Appends one map per record in list order; null pointers are skipped.
    template <typename T>
    field_array_object& operator<<(const std::vector<std::shared_ptr<T>>& records) {
        for (const auto& record : records) *this << record;
        return *this;
    }
    template <typename T>
    field_array_object& operator<<(std::vector<std::shared_ptr<T>>&& records) {
        return *this << static_cast<const std::vector<std::shared_ptr<T>>&>(records);
    }
    template <typename T>
    field_array_object& operator<<(const std::shared_ptr<T>& record) {
        if (!record) return *this;
        array_archive ar;
        record->serialize(ar);
        array.push_back(std::move(ar.array));
        return *this;
    }

    // One new record per map, appended in array order to what the target already holds.
    template <typename T>
    const field_array_object& operator>>(std::vector<std::shared_ptr<T>>& records) const {
        for (const auto& map : array) records.push_back(make_record<T>(map));
        return *this;
    }
    template <typename T>
    const field_array_object& operator>>(std::list<std::shared_ptr<T>>& records) const {
        for (const auto& map : array) records.push_back(make_record<T>(map));
        return *this;
    }
    // Only the first map; an empty array leaves the pointer as it was.
    template <typename T>
    const field_array_object& operator>>(std::shared_ptr<T>& record) const {
        if (!array.empty()) record = make_record<T>(array.front());
        return *this;
    }

private:
    template <typename T>
    static std::shared_ptr<T> make_record(const record_map& map) {
        auto record = std::make_shared<T>();
        array_archive ar{record_map(map)};
        record->serialize(ar);
        return record;
    }
};

// The data part of every request, reply and agent message.
struct field_data {
    property<any_list> ids;
    property<std::string> name;
    property<std::string> description;
    property<long long> templateId;
    property<long long> awId;
    property<long> liveStatus;
    // The record type tag; it has no JSON name.
    property<long> type;
    property<bool> isBlocked;
    property<long> action;
    property<long long> offset;
    property<long long> limit;
    property<qx::uuid> uuid;
    property<long> resType;
    property<long long> totalCount;
    property<std::string> actionId;
    property<long long> id;
    property<long> cmd;
    field_array_object records;
    datafilter filter;

    // templateId, totalCount and cmd alone do not make the part worth writing.
    bool get_dirty() const {
        return ids.get_dirty() || name.get_dirty() || description.get_dirty() || awId.get_dirty() ||
               liveStatus.get_dirty() || type.get_dirty() || isBlocked.get_dirty() || action.get_dirty() ||
               offset.get_dirty() || limit.get_dirty() || uuid.get_dirty() || resType.get_dirty() ||
               actionId.get_dirty() || id.get_dirty() || filter.get_dirty() || records.get_dirty();
    }

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("records", records.array);
        ar.value("filter", filter);
        ar.value("name", name);
        ar.value("liveStatus", liveStatus);
        ar.value("ids", ids);
        ar.value("isBlocked", isBlocked);
        ar.value("action", action);
        ar.value("templateId", templateId);
        ar.value("awId", awId);
        ar.value("offset", offset);
        ar.value("limit", limit);
        ar.value("uuid", uuid);
        ar.value("resType", resType);
        ar.value("totalCount", totalCount);
        ar.value("actionId", actionId);
        ar.value("id", id);
        ar.value("cmd", cmd);
        ar.value("description", description);
    }
};

}  // namespace qx
