// The message model: the parts of console requests and replies and of agent messages, the
// messages themselves, and every record that travels in a records array. Each record has one
// serialize field list that serves JSON, record maps and database rows with the same names.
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
#include "libcommon/core/columns_type.h"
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

// ---------------------------------------------------------------- message parts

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

// ---------------------------------------------------------------- agent message

namespace agent {

// An agent's request, the server's reply to it, and the server's mail to a workstation.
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

// ---------------------------------------------------------------- console request and reply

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

// ---------------------------------------------------------------- console records

// The record type tag that every console record presets in its type member.
enum object_types : long {
    e_type_user = 0,
    e_type_server_config = 1,
    e_type_template = 2,
    e_type_resource = 3,
    e_type_auth = 4,
    e_type_aw = 5,
    e_type_dictionary = 6,
    e_type_admin = 7,
    e_type_main_secret = 8,
    e_type_event = 9,
    e_type_res_journal = 10,
    e_type_access_list = 11,
    e_type_aws_resource = 12,
    e_type_aws_config = 13,
    e_type_resource_key = 14,
    e_type_fs_agent = 15,
    e_type_notify = 16,
};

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

struct aw {
    property<long long> id;
    property<long> type{e_type_aw};
    property<std::string> hostname;
    property<std::string> ip;
    property<std::string> description;
    property<std::string> create_date;
    property<std::string> change_date;
    property<bool> blocked;
    property<long> live_status;
    property<long> rec_type;
    property<std::string> diag_status;
    property<std::string> diag_listing;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("type", type);
        ar.value("hostName", hostname);
        ar.value("ip", ip);
        ar.value("description", description);
        ar.value("createDate", create_date);
        ar.value("changeDate", change_date);
        ar.value("isBlocked", blocked);
        ar.value("liveStatus", live_status);
        ar.value("recType", rec_type);
        ar.value("diagStatus", diag_status);
        ar.value("diagListing", diag_listing);
    }
};

// The workstations that hold one resource.
struct aws_resources {
    property<long long> id;
    property<long> type{e_type_aws_resource};
    property<any_list> aws;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("type", type);
        ar.value("aws", aws);
    }
};

struct user {
    property<long> type{e_type_user};
    property<long long> id;
    property<std::string> user_name;
    property<std::string> create_date;
    property<std::string> change_date;
    property<std::string> last_session_date;
    property<long> live_status;
    property<bool> blocked;
    property<long long> awId;
    property<long> rec_type;
    property<std::string> expiresKKPDate;
    property<std::string> createKKPDate;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("type", type);
        ar.value("id", id);
        ar.value("userName", user_name);
        ar.value("createDate", create_date);
        ar.value("changeDate", change_date);
        ar.value("lastSessionDate", last_session_date);
        ar.value("liveStatus", live_status);
        ar.value("isBlocked", blocked);
        ar.value("awId", awId);
        ar.value("recType", rec_type);
        ar.value("expiresKKPDate", expiresKKPDate);
        ar.value("createKKPDate", createKKPDate);
    }
};

struct admin {
    property<long> type{e_type_admin};
    property<long long> id;
    property<std::string> user_name;
    property<std::string> create_date;
    property<std::string> change_date;
    property<std::string> last_session_date;
    property<long> live_status;
    property<bool> blocked;
    property<bytes> publicKey;
    property<bytes> secretKey;
    property<bytes> publicSecretKey;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("type", type);
        ar.value("id", id);
        ar.value("userName", user_name);
        ar.value("createDate", create_date);
        ar.value("changeDate", change_date);
        ar.value("lastSessionDate", last_session_date);
        ar.value("liveStatus", live_status);
        ar.value("isBlocked", blocked);
        ar.value("publicKey", publicKey);
        ar.value("mainSecret", secretKey);
        ar.value("publicMainSecret", publicSecretKey);
    }
};

// A workstation's key container; its type tag is never written.
struct auth {
    property<long> type{e_type_auth};
    property<long long> id;
    property<long long> awId;
    property<bytes> kkp;
    property<bytes> kkpid;
    property<bytes> kparam;
    property<bytes> key;
    property<bytes> kpublic;
    property<std::string> create_date;
    property<std::string> change_date;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("awId", awId);
        ar.value("authKKP", kkp);
        ar.value("authKKPId", kkpid);
        ar.value("authKParam", kparam);
        ar.value("authSymmKey", key);
        ar.value("authPublicKey", kpublic);
        ar.value("createDate", create_date);
        ar.value("changeDate", change_date);
    }
};

// A resource template.
struct pattern {
    property<long long> id;
    property<long> type{e_type_template};
    property<long long> alg_id;
    property<long> res_type;
    property<long> rec_type;
    property<long> live_status;
    property<long> fs_type;
    property<long> size;
    property<std::string> name;
    property<std::string> description;
    property<std::string> mount_point;
    property<std::string> create_date;
    property<std::string> change_date;
    property<long> access;
    property<std::string> folder;
    property<qx::uuid> uuid;
    property<bool> prep_required;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("type", type);
        ar.value("algId", alg_id);
        ar.value("resType", res_type);
        ar.value("recType", rec_type);
        ar.value("liveStatus", live_status);
        ar.value("fsType", fs_type);
        ar.value("size", size);
        ar.value("name", name);
        ar.value("description", description);
        ar.value("mountPoint", mount_point);
        ar.value("createDate", create_date);
        ar.value("changeDate", change_date);
        ar.value("access", access);
        ar.value("folder", folder);
        ar.value("uuid", uuid);
        ar.value("preprequired", prep_required);
    }
};

// A protected resource.
struct resource {
    property<long long> id;
    property<long long> template_id;
    property<long long> alg_id;
    property<long> type{e_type_resource};
    property<long> res_type;
    property<long> live_status;
    property<qx::uuid> uuid;
    property<long> fs_type;
    property<long> size;
    property<long long> user_id;
    property<std::string> name;
    property<std::string> description;
    property<std::string> mount_point;
    property<std::string> create_date;
    property<std::string> change_date;
    property<long> access;
    property<std::string> folder;
    property<std::string> init_status;
    property<bool> prep_required;
    property<long long> aw_id;
    property<bytes> cipher_key;
    // The resource's dynamic fields.
    property<std::string> dfield;
    property<long> exported;
    property<long long> afs_id;
    property<bytes> cipherKeyKkp;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("templateId", template_id);
        ar.value("algId", alg_id);
        ar.value("type", type);
        ar.value("resType", res_type);
        ar.value("liveStatus", live_status);
        ar.value("uuid", uuid);
        ar.value("fsType", fs_type);
        ar.value("size", size);
        ar.value("userId", user_id);
        ar.value("name", name);
        ar.value("description", description);
        ar.value("mountPoint", mount_point);
        ar.value("createDate", create_date);
        ar.value("changeDate", change_date);
        ar.value("access", access);
        ar.value("folder", folder);
        ar.value("initStatus", init_status);
        ar.value("preprequired", prep_required);
        ar.value("awId", aw_id);
        ar.value("cipherKey", cipher_key);
        ar.value("dfield", dfield);
        ar.value("exported", exported);
        ar.value("afsId", afs_id);
        ar.value("cipherKeyKkp", cipherKeyKkp);
    }
};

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

// An entry of the event journal; its uuids stay text.
struct event {
    property<long long> id;
    property<long> type{e_type_event};
    property<std::string> uuid;
    property<std::string> user_name;
    property<std::string> host_name;
    property<std::string> create_date;
    property<std::string> text;
    property<long> event_type;
    property<bool> read_status;
    property<long> state;
    property<long> code;
    property<std::string> res_uuid;
    property<long> res_type;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("type", type);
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

// The main key pair.
struct main_secret {
    property<long long> id;
    property<long> type{e_type_main_secret};
    property<bytes> kkp;
    property<bytes> publicKey;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("type", type);
        ar.value("authKKP", kkp);
        ar.value("publicKey", publicKey);
    }
};

struct resource_journal {
    property<long long> id;
    property<long> type{e_type_res_journal};
    property<long long> msgId;
    property<std::string> uuid;
    property<std::string> create_date;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("type", type);
        ar.value("msgId", msgId);
        ar.value("uuid", uuid);
        ar.value("createDate", create_date);
    }
};

// An access-list entry sent by a console.
struct access_list {
    property<long long> id;
    property<long> type{e_type_access_list};
    property<long long> resId;
    property<long long> awId;
    property<bytes> kkp;
    property<std::string> create_date;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("type", type);
        ar.value("resId", resId);
        ar.value("awId", awId);
        ar.value("authKKP", kkp);
        ar.value("createDate", create_date);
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

// A crypto copy of a resource key for one user of one workstation.
struct resource_key {
    property<long long> id;
    property<long> type{e_type_resource_key};
    property<qx::uuid> uuid;
    property<long long> aw_id;
    property<long long> user_id;
    property<bytes> key_copy;
    property<bytes> container;
    property<bytes> meta;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("type", type);
        ar.value("uuid", uuid);
        ar.value("awId", aw_id);
        ar.value("userId", user_id);
        ar.value("keyCopy", key_copy);
        ar.value("containerBytes", container);
        ar.value("meta", meta);
    }
};

// A file-system agent's station; its type tag is never written.
struct afs {
    property<long> type{e_type_fs_agent};
    property<long long> id;
    property<std::string> hostName;
    property<long> liveStatus;
    property<std::string> ip;
    property<std::string> description;
    property<std::string> createDate;
    property<std::string> changeDate;
    property<std::string> dfield;
    property<long> donline;

    // Any member set, the preset type tag included.
    bool get_dirty() const {
        return type.get_dirty() || id.get_dirty() || hostName.get_dirty() || liveStatus.get_dirty() ||
               ip.get_dirty() || description.get_dirty() || createDate.get_dirty() || changeDate.get_dirty() ||
               dfield.get_dirty() || donline.get_dirty();
    }

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("hostName", hostName);
        ar.value("liveStatus", liveStatus);
        ar.value("ip", ip);
        ar.value("description", description);
        ar.value("createDate", createDate);
        ar.value("changeDate", changeDate);
        ar.value("dfield", dfield);
        ar.value("donline", donline);
    }
};

}  // namespace manager

// ---------------------------------------------------------------- agent records

namespace agent {

// An agent's enrolment request.
struct registration {
    property<std::string> domainName;
    property<std::string> ip;
    property<bytes> armKkpId;
    property<bytes> armKkp;
    property<bytes> armKParam;
    property<bytes> armPublicKey;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("domainName", domainName);
        ar.value("ip", ip);
        ar.value("armKkpId", armKkpId);
        ar.value("armKkp", armKkp);
        ar.value("armKParam", armKParam);
        ar.value("armPublicKey", armPublicKey);
    }
};

struct user {
    property<std::string> userName;
    property<bytes> kkpId;
    property<bytes> kkp;
    property<bytes> kParam;
    property<bytes> kPublic;
    property<long> liveStatus;
    property<bool> blocked;
    property<std::string> expiresKKPDate;
    property<std::string> createKKPDate;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("userName", userName);
        ar.value("kkpId", kkpId);
        ar.value("kkp", kkp);
        ar.value("kParam", kParam);
        ar.value("kPublic", kPublic);
        ar.value("liveStatus", liveStatus);
        ar.value("isBlocked", blocked);
        ar.value("expiresKKPDate", expiresKKPDate);
        ar.value("createKKPDate", createKKPDate);
    }
};

// A protected resource of one user.
struct user_resource {
    property<qx::uuid> uuid;
    property<std::string> user_name;
    property<std::string> mount_point;
    property<std::string> name;
    property<std::string> description;
    property<long long> alg_id;
    property<long> res_type;
    property<long> live_status;
    property<long> fs_type;
    property<long> size;
    property<long> access;
    property<std::string> folder;
    property<bytes> cipher_key;
    property<std::string> init_status;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("uuid", uuid);
        ar.value("userName", user_name);
        ar.value("mountPoint", mount_point);
        ar.value("name", name);
        ar.value("description", description);
        ar.value("algId", alg_id);
        ar.value("resType", res_type);
        ar.value("liveStatus", live_status);
        ar.value("fsType", fs_type);
        ar.value("size", size);
        ar.value("access", access);
        ar.value("folder", folder);
        ar.value("cipherKey", cipher_key);
        ar.value("initStatus", init_status);
    }
};

// A protected resource of the workstation itself.
struct aws_resource {
    property<qx::uuid> uuid;
    property<std::string> name;
    property<std::string> description;
    property<long long> alg_id;
    property<long> res_type;
    property<long> live_status;
    property<long> fs_type;
    property<long> size;
    property<long> access;
    property<std::string> folder;
    property<bytes> cipher_key;
    property<std::string> init_status;
    property<long long> template_id;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("uuid", uuid);
        ar.value("name", name);
        ar.value("description", description);
        ar.value("algId", alg_id);
        ar.value("resType", res_type);
        ar.value("liveStatus", live_status);
        ar.value("fsType", fs_type);
        ar.value("size", size);
        ar.value("access", access);
        ar.value("folder", folder);
        ar.value("cipherKey", cipher_key);
        ar.value("initStatus", init_status);
        ar.value("templateId", template_id);
    }
};

// An event reported by an agent; both uuids are parsed.
struct event {
    property<qx::uuid> uuid;
    property<std::string> user_name;
    property<std::string> host_name;
    property<std::string> create_date;
    property<std::string> text;
    property<long> event_type;
    property<bool> read_status;
    property<long> state;
    property<long> code;
    property<qx::uuid> res_uuid;
    property<long> res_type;

    template <typename Archive>
    void serialize(Archive& ar) {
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

// A workstation's diagnostics report.
struct awdiag {
    property<std::string> status;
    property<std::string> listing;
    property<std::string> hostname;
    property<std::string> ip;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("diagStatus", status);
        ar.value("diagListing", listing);
        ar.value("hostName", hostname);
        ar.value("ip", ip);
    }
};

// New dynamic fields of one resource.
struct dynamic_resource {
    property<qx::uuid> uuid;
    property<std::string> dfield;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("uuid", uuid);
        ar.value("dfield", dfield);
    }
};

// A resource template as agents get it.
struct pattern {
    property<long long> id;
    property<long long> alg_id;
    property<long> res_type;
    property<long> rec_type;
    property<long> live_status;
    property<long> fs_type;
    property<long> size;
    property<std::string> name;
    property<std::string> description;
    property<std::string> mount_point;
    property<long> access;
    property<std::string> folder;
    property<qx::uuid> uuid;
    property<bool> prep_required;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("id", id);
        ar.value("algId", alg_id);
        ar.value("resType", res_type);
        ar.value("recType", rec_type);
        ar.value("liveStatus", live_status);
        ar.value("fsType", fs_type);
        ar.value("size", size);
        ar.value("name", name);
        ar.value("description", description);
        ar.value("mountPoint", mount_point);
        ar.value("access", access);
        ar.value("folder", folder);
        ar.value("uuid", uuid);
        ar.value("preprequired", prep_required);
    }
};

// A resource and the key container allowed to open it.
struct access_list {
    property<qx::uuid> uuid;
    property<bytes> kkp;
    property<long long> awId;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("uuid", uuid);
        ar.value("authKKP", kkp);
        ar.value("awId", awId);
    }
};

// A resource-key copy relayed to a workstation for one of its users.
struct resource_key {
    property<std::string> user_name;
    property<qx::uuid> uuid;
    property<bytes> key_copy;
    property<bytes> container;
    property<bytes> meta;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("userName", user_name);
        ar.value("uuid", uuid);
        ar.value("keyCopy", key_copy);
        ar.value("containerBytes", container);
        ar.value("meta", meta);
    }
};

// The configuration policy sent to workstations.
struct agents_config {
    property<std::string> policy;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("policy", policy);
    }
};

}  // namespace agent

namespace fsagent {

// A file-system agent's enrolment request: the same fields as an agent's.
struct registration : agent::registration {};

// A resource of a file-system agent.
struct afs_resource {
    property<long long> binding_revision;
    property<qx::uuid> uuid;
    property<std::string> name;
    property<std::string> description;
    property<long long> alg_id;
    property<long> res_type;
    property<long> live_status;
    property<long> fs_type;
    property<long> size;
    property<long> access;
    property<std::string> folder;
    property<bytes> cipher_key;
    property<bytes> cipherKeyKkp;
    property<std::string> init_status;
    property<long long> template_id;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("bindingRevision", binding_revision);
        ar.value("uuid", uuid);
        ar.value("name", name);
        ar.value("description", description);
        ar.value("algId", alg_id);
        ar.value("resType", res_type);
        ar.value("liveStatus", live_status);
        ar.value("fsType", fs_type);
        ar.value("size", size);
        ar.value("access", access);
        ar.value("folder", folder);
        ar.value("cipherKey", cipher_key);
        ar.value("cipherKeyKkp", cipherKeyKkp);
        ar.value("initStatus", init_status);
        ar.value("templateId", template_id);
    }
};

}  // namespace fsagent

}  // namespace qx
