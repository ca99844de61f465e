// Database requests: each names one catalogued statement and carries its named parameters (and,
// for selects, the console's filter). Handlers build them with the fluent builders below and hand
// them by move to the entity store.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "libcommon/core/columns_type.h"
#include "libcommon/core/datafilter.h"
#include "libcommon/core/qxbasetypes.h"
#include "libcommon/os/qxuuid.h"
#include "qxlinuxserver/core/db/entities_sql_index.h"

namespace qx {

namespace db_request_detail {

// A row object, a shared pointer to one, or a bare column map.
template <typename Row>
concept row_like = std::is_same_v<Row, columns_type> || requires(const Row& r) { r.get_row(); } ||
                   requires(const Row& r) { r->get_row(); };

// The column map of a row.
template <row_like Row>
sql_param row_params(const Row& row) {
    if constexpr (std::is_same_v<Row, columns_type>)
        return row;
    else if constexpr (requires { row->get_row(); })
        return row ? row->get_row() : sql_param{};
    else
        return row.get_row();
}

// Decimal ids joined by "," without blanks.
std::string join_ids(const std::vector<db_row_id>& ids);
// The integral elements of a record's id list (int, long, long long); others are skipped.
std::vector<db_row_id> any_ids(const std::vector<std::any>& ids);

// What every request carries: the statement and its named parameters.
class request_core {
public:
    request_core() = default;
    request_core(const request_core&) = default;
    request_core(request_core&&) = default;
    request_core& operator=(const request_core&) = default;
    request_core& operator=(request_core&&) = default;
    virtual ~request_core() = default;

    sql_index sql() const { return sql_; }
    sql_index& sql() { return sql_; }
    const sql_param& params() const { return params_; }
    sql_param& params() { return params_; }

protected:
    template <row_like Row>
    void from_row(sql_index statement, const Row& row) {
        sql_ = statement;
        params_ = row_params(row);
    }

    sql_index sql_ = sql_index::none;
    sql_param params_;
};

}  // namespace db_request_detail

// ---------------------------------------------------------------------------------------------
namespace db_select {

class base_select : public db_request_detail::request_core {
public:
    const datafilter& filter() const { return filter_; }
    datafilter& filter() { return filter_; }

protected:
    // A paged listing: offset (default 0) and limit (default 100), and the filtered form of
    // the statement only when the filter has a where element.
    void paged(const property<long long>& offset, const property<long long>& limit, const datafilter& filter,
               sql_index plain, sql_index filtered);
    void id_list(const std::vector<db_row_id>& ids, sql_index statement);

    datafilter filter_;
};

class users : public base_select {
public:
    users& all_users(const property<long long>& offset, const property<long long>& limit, const datafilter& filter) {
        paged(offset, limit, filter, sql_index::select_users_all, sql_index::select_users_all_filter);
        return *this;
    }
    users& no_blocked(const std::vector<db_row_id>& ids) {
        id_list(ids, sql_index::select_users_noblocked);
        return *this;
    }
    users& no_blocked(const std::vector<std::any>& ids) { return no_blocked(db_request_detail::any_ids(ids)); }
};

class aws : public base_select {
public:
    aws& all_aws(const property<long long>& offset, const property<long long>& limit, const datafilter& filter) {
        paged(offset, limit, filter, sql_index::select_aw_all, sql_index::select_aw_all_filter);
        return *this;
    }
    aws& no_blocked(const std::vector<db_row_id>& ids) {
        id_list(ids, sql_index::select_aw_noblocked);
        return *this;
    }
    aws& no_blocked(const std::vector<std::any>& ids) { return no_blocked(db_request_detail::any_ids(ids)); }
    aws& livestatus(long status) {
        sql_ = sql_index::select_aw_liveStatus;
        params_["liveStatus"] = status;
        return *this;
    }
};

class aw : public base_select {
public:
    aw() = default;
    explicit aw(db_row_id aw_id) { id(aw_id); }
    aw& id(db_row_id aw_id) {
        sql_ = sql_index::select_aw_id;
        params_["id"] = aw_id;
        return *this;
    }
    // The workstation whose key container has that id, with its state and container.
    aw& station(bytes station_id) {
        sql_ = sql_index::select_aw_station;
        params_["authKKPId"] = std::move(station_id);
        return *this;
    }
    // A record-type-3 account (user or workstation) of that name.
    aw& reserved_name(std::string name) {
        sql_ = sql_index::select_reserved_name;
        params_["userName"] = std::move(name);
        return *this;
    }
    // The workstation that holds a resource ("id", "hostName").
    aw& holder_of(db_row_id res_id) {
        sql_ = sql_index::select_resource_holder_aw;
        params_["id"] = res_id;
        params_["resId"] = res_id;
        return *this;
    }
};

class user : public base_select {
public:
    user() = default;
    explicit user(db_row_id user_id) { id(user_id); }
    explicit user(std::string name) { username(std::move(name)); }
    user(std::string name, bytes station_id) { username_station(std::move(name), std::move(station_id)); }

    user& id(db_row_id user_id) {
        sql_ = sql_index::select_users_id;
        params_["id"] = user_id;
        return *this;
    }
    user& username(std::string name) {
        sql_ = sql_index::select_users_username;
        params_["userName"] = std::move(name);
        return *this;
    }
    user& username_station(std::string name, bytes station_id) {
        sql_ = sql_index::select_users_username_station_id;
        params_["userName"] = std::move(name);
        params_["authKKPId"] = std::move(station_id);
        return *this;
    }
    // The user of that name on the station's workstation that is not deleted.
    user& username_station_live(std::string name, bytes station_id) {
        sql_ = sql_index::select_users_username_station_live;
        params_["userName"] = std::move(name);
        params_["authKKPId"] = std::move(station_id);
        return *this;
    }
    // The user whose key container has that id, with the container.
    user& kkpid(bytes kkp_id) {
        sql_ = sql_index::select_users_kkpid;
        params_["authKKPId"] = std::move(kkp_id);
        return *this;
    }
};

class auth : public base_select {
public:
    auth& kkpid(bytes kkp_id) { return by(sql_index::select_auth_kkpid, "authKKPId", std::move(kkp_id)); }
    auth& username(std::string name) { return by(sql_index::select_users_kkp, "userName", std::move(name)); }
    auth& user_kkpid_by_userid(db_row_id user_id) { return by(sql_index::select_auth_kkpid_userid, "userId", user_id); }
    auth& aw_by_userid(db_row_id user_id) { return by(sql_index::select_auth_aws_kkpid_userid, "userId", user_id); }
    auth& aw_by_kkpid(bytes kkp_id) { return by(sql_index::select_auth_aws_kkpid, "authKKPId", std::move(kkp_id)); }
    auth& aw_by_id(db_row_id aw_id) { return by(sql_index::select_auth_aws_kkpid_awid, "awId", aw_id); }
    auth& aw_kkp_by_id(db_row_id aw_id) { return by(sql_index::select_auth_aws_kkp_awid, "awId", aw_id); }
    auth& admin_by_kkpid(bytes kkp_id, long status) {
        params_["liveStatus"] = status;
        return by(sql_index::select_auth_kkpid_admin, "authKKPId", std::move(kkp_id));
    }
    auth& agent_by_kkpid(bytes kkp_id) {
        return by(sql_index::select_auth_kkpid_agent, "authKKPId", std::move(kkp_id));
    }
    // Only a workstation in good standing: new or active, neither blocked nor deleted.
    auth& agent_active_by_kkpid(bytes kkp_id) {
        return by(sql_index::select_auth_kkpid_agent_active, "authKKPId", std::move(kkp_id));
    }
    auth& afs_by_id(db_row_id afs_id) { return by(sql_index::select_auth_afs_kkpid_afsid, "afsId", afs_id); }

private:
    auth& by(sql_index statement, const char* name, columns_value value) {
        sql_ = statement;
        params_[name] = std::move(value);
        return *this;
    }
};

class resource : public base_select {
public:
    resource& useruuid(const uuid& id) { return by(sql_index::select_resource_user_uuid, id); }
    resource& awuuid(const uuid& id) { return by(sql_index::select_resource_aw_uuid, id); }
    resource& afsuuid(const uuid& id) { return by(sql_index::select_resource_afs_uuid, id); }
    resource& residcipherkey(db_row_id res_id) {
        sql_ = sql_index::select_resources_id_cipherkey;
        params_["id"] = res_id;
        return *this;
    }
    // Every row of that uuid with the user, workstation and file-system agent links that own it.
    resource& owners(const uuid& id) { return by(sql_index::select_resource_owner_uuid, id); }
    // One resource by id, with "state" 1 when it is deleted.
    resource& state_id(db_row_id res_id) {
        sql_ = sql_index::select_resource_state_id;
        params_["id"] = res_id;
        return *this;
    }
    // The live resource of a uuid linked to or granted to the workstation, or held by the user.
    resource& aw_held(const uuid& id, db_row_id aw_id, db_row_id user_id) {
        sql_ = sql_index::select_resource_aw_held;
        params_["uuid"] = id;
        params_["awId"] = aw_id;
        params_["userId"] = user_id;
        return *this;
    }

private:
    resource& by(sql_index statement, const uuid& id) {
        sql_ = statement;
        params_["uuid"] = id;
        return *this;
    }
};

class resources : public base_select {
public:
    resources& all(const property<long long>& offset, const property<long long>& limit, const datafilter& filter) {
        paged(offset, limit, filter, sql_index::select_resource_all, sql_index::select_resource_all_filter);
        return *this;
    }
    resources& all_aws(const property<long long>& offset, const property<long long>& limit, const datafilter& filter) {
        paged(offset, limit, filter, sql_index::select_resource_aws_all, sql_index::select_resource_aws_all_filter);
        return *this;
    }
    resources& all_users(const property<long long>& offset, const property<long long>& limit,
                         const datafilter& filter) {
        paged(offset, limit, filter, sql_index::select_resource_users_all,
              sql_index::select_resource_users_all_filter);
        return *this;
    }
    // Resources of a user.
    resources& userid(db_row_id user_id) { return id_status(sql_index::select_resources_userid, user_id); }
    // Resources of a workstation, all or those in one live status.
    resources& awid(db_row_id aw_id) { return id_status(sql_index::select_resources_awid, aw_id); }
    resources& awid(db_row_id aw_id, long status) {
        return id_status(sql_index::select_resources_awid_livestatus, aw_id, status);
    }
    // One resource in one live status, a row per linked user or workstation.
    resources& user(db_row_id res_id, long status) {
        return id_status(sql_index::select_resource_userid_livestatus, res_id, status);
    }
    resources& aw(db_row_id res_id, long status) {
        return id_status(sql_index::select_resource_awsid_livestatus, res_id, status);
    }
    resources& awid_type(db_row_id aw_id, long type) {
        sql_ = sql_index::select_resources_awid_type;
        params_["awId"] = aw_id;
        params_["resType"] = type;
        return *this;
    }
    // The file-system agent stations holding a resource that is not deleted.
    resources& afs_holders(db_row_id res_id) {
        sql_ = sql_index::select_resource_afs_holders;
        params_["id"] = res_id;
        return *this;
    }
    resources& restype(long type) { return by_type(sql_index::select_resource_type, type); }
    resources& aws_restype(long type) { return by_type(sql_index::select_resource_aws_type, type); }
    resources& user_restype(long type) { return by_type(sql_index::select_resource_user_type, type); }

private:
    resources& id_status(sql_index statement, db_row_id id) {
        sql_ = statement;
        params_["id"] = id;
        return *this;
    }
    resources& id_status(sql_index statement, db_row_id id, long status) {
        params_["liveStatus"] = status;
        return id_status(statement, id);
    }
    resources& by_type(sql_index statement, long type) {
        sql_ = statement;
        params_["resType"] = type;
        return *this;
    }
};

class resourcekey : public base_select {
public:
    resourcekey& uuidcipherkey(const uuid& id) { return by(sql_index::select_resources_uuid_cipherkey, id); }
    resourcekey& uuidcipherkeykkp(const uuid& id) { return by(sql_index::select_resources_uuid_cipherkeykkp, id); }
    // The current wrapped key of the resource with that id, when it is not deleted.
    resourcekey& residcipherkeykkp(db_row_id res_id) {
        sql_ = sql_index::select_resource_keykkp_resid;
        params_["id"] = res_id;
        return *this;
    }

private:
    resourcekey& by(sql_index statement, const uuid& id) {
        sql_ = statement;
        params_["uuid"] = id;
        return *this;
    }
};

class resources_journal : public base_select {
public:
    resources_journal& all_uuid(const uuid& id) {
        sql_ = sql_index::select_resources_journal_uuid;
        params_["uuid"] = id;
        return *this;
    }
    // One page of the journal: the filtered form only when the filter has a where element.
    resources_journal& all_journal(const property<long long>& offset, const property<long long>& limit,
                                   const datafilter& filter) {
        paged(offset, limit, filter, sql_index::select_resources_journal_all,
              sql_index::select_resources_journal_filter);
        return *this;
    }
};

class aws_resources : public base_select {
public:
    aws_resources& resid(db_row_id res_id) {
        sql_ = sql_index::select_aws_resources_resid;
        params_["resId"] = res_id;
        return *this;
    }
};

class access_list : public base_select {
public:
    access_list& stationid(db_row_id res_id, bytes station_id) {
        sql_ = sql_index::select_access_list_station_id;
        params_["resId"] = res_id;
        params_["authKKPId"] = std::move(station_id);
        return *this;
    }
};

class access_lists : public base_select {
public:
    access_lists& awid(db_row_id aw_id) {
        sql_ = sql_index::select_access_lists_awid;
        params_["awId"] = aw_id;
        return *this;
    }
    // With the entries of deleted resources.
    access_lists& awid_all(db_row_id aw_id) {
        sql_ = sql_index::select_access_lists_awid_all;
        params_["awId"] = aw_id;
        return *this;
    }
    access_lists& awid_resid(db_row_id aw_id, db_row_id res_id) {
        sql_ = sql_index::select_access_lists_awid_resid;
        params_["awId"] = aw_id;
        params_["resId"] = res_id;
        return *this;
    }
};

class pattern : public base_select {
public:
    pattern& id(db_row_id template_id) { return by(sql_index::select_template_id, template_id); }
    // The template of a workstation.
    pattern& aw(db_row_id aw_id) { return by(sql_index::select_template_awid, aw_id); }

private:
    pattern& by(sql_index statement, db_row_id id) {
        sql_ = statement;
        params_["id"] = id;
        return *this;
    }
};

// The workstations bound to one template.
class pattern_bindings : public base_select {
public:
    pattern_bindings& tempid(db_row_id template_id) {
        sql_ = sql_index::select_template_bound;
        params_["id"] = template_id;
        return *this;
    }
};

class patterns : public base_select {
public:
    patterns& all_patterns(const property<long long>& offset, const property<long long>& limit,
                           const datafilter& filter) {
        paged(offset, limit, filter, sql_index::select_template_all, sql_index::select_template_all_filter);
        return *this;
    }
};

class agents_config : public base_select {
public:
    agents_config() { sql_ = sql_index::select_agents_config; }
    agents_config& single() {
        sql_ = sql_index::select_agents_config;
        return *this;
    }
};

class agents_configs : public base_select {
public:
    agents_configs() { sql_ = sql_index::select_agents_config; }
    agents_configs& all() {
        sql_ = sql_index::select_agents_config;
        return *this;
    }
};

class agentfs : public base_select {
public:
    agentfs& all_afs(const property<long long>& offset, const property<long long>& limit, const datafilter& filter) {
        paged(offset, limit, filter, sql_index::select_afs_all, sql_index::select_afs_all_filter);
        return *this;
    }
};

class agentfs_resources : public base_select {
public:
    agentfs_resources& all(const property<long long>& offset, const property<long long>& limit,
                           const datafilter& filter) {
        paged(offset, limit, filter, sql_index::select_afs_resources_all, sql_index::select_afs_resources_filter);
        return *this;
    }
};

class notify : public base_select {
public:
    notify& all(const property<long long>& offset, const property<long long>& limit, const datafilter& filter) {
        paged(offset, limit, filter, sql_index::select_notify, sql_index::select_notify_filter);
        return *this;
    }
};

class message_agent : public base_select {
public:
    // Inbox rows after the cursor, in rising id order.
    message_agent& id(db_row_id cursor) {
        sql_ = sql_index::select_message_agent;
        params_["id"] = cursor;
        return *this;
    }
    message_agent& station_id(bytes station) {
        sql_ = sql_index::select_message_agent_id;
        params_["station_id"] = std::move(station);
        return *this;
    }
};

class message_mail : public base_select {
public:
    // Outbox rows after the cursor, in rising id order.
    message_mail& id(db_row_id cursor) {
        sql_ = sql_index::select_message_mail;
        params_["id"] = cursor;
        return *this;
    }
    message_mail& station_id(bytes station) {
        sql_ = sql_index::select_message_mail_id;
        params_["station_id"] = std::move(station);
        return *this;
    }
    message_mail& message_id(bytes station, bytes message) {
        sql_ = sql_index::select_message_mail_message_id;
        params_["station_id"] = std::move(station);
        params_["message_id"] = std::move(message);
        return *this;
    }
};

// Requests whose constructor names their one statement.
template <sql_index Statement>
class fixed_select : public base_select {
public:
    fixed_select() { sql_ = Statement; }
};

class dictionary_event : public fixed_select<sql_index::select_dic_event> {};
class dictionary_resource : public fixed_select<sql_index::select_dic_res> {};
class dictionary_algorithm : public fixed_select<sql_index::select_dic_alg> {};
class dictionary_fstype : public fixed_select<sql_index::select_dic_fstype> {};
class dictionary_rectype : public fixed_select<sql_index::select_dic_rectype> {};
class dictionary_status : public fixed_select<sql_index::select_dic_status> {};
class dictionary_message : public fixed_select<sql_index::select_dic_msg> {};
class dictionary_cmd : public fixed_select<sql_index::select_dic_cmd> {};
class db_config : public fixed_select<sql_index::select_config> {};
class admins : public fixed_select<sql_index::select_admins_all> {};
class main_keypair : public fixed_select<sql_index::select_mainkeypair> {};
// The journal in id order: every row, or one page.
class events : public fixed_select<sql_index::select_events> {
public:
    events() { page(0, -1); }
    events& page(long long offset, long long limit) {
        params_["offset"] = offset;
        params_["limit"] = limit;
        return *this;
    }
};

class event : public base_select {
public:
    // The stored events of that uuid, with the workstation that reported each.
    event& uuid(const ::qx::uuid& id) {
        sql_ = sql_index::select_event_uuid;
        params_["uuid"] = id;
        return *this;
    }
};

}  // namespace db_select

// ---------------------------------------------------------------------------------------------
namespace db_insert {

class base_insert : public db_request_detail::request_core {};

// An insert whose constructor names its statement and whose `create` takes the row's columns.
template <typename Self, sql_index Statement>
class row_insert : public base_insert {
public:
    row_insert() { sql_ = Statement; }
    template <db_request_detail::row_like Row>
    Self& create(const Row& row) {
        from_row(Statement, row);
        return static_cast<Self&>(*this);
    }
};

class resource : public row_insert<resource, sql_index::insert_resource> {
public:
    // Links a resource row ("id", "awId") to its workstation.
    template <db_request_detail::row_like Row>
    resource& awconnect(const Row& row) {
        from_row(sql_index::insert_aws_resources, row);
        return *this;
    }
    resource& awconnect(db_row_id aw_id, db_row_id res_id) {
        sql_ = sql_index::insert_aws_resources_awid;
        params_["resId"] = res_id;
        params_["awId"] = aw_id;
        return *this;
    }
    resource& awconnect(bytes station_id, db_row_id res_id) {
        sql_ = sql_index::insert_aws_resources_stationid;
        params_["resId"] = res_id;
        params_["authKKPId"] = std::move(station_id);
        return *this;
    }
    resource& afsconnect(bytes station_id, db_row_id res_id) {
        sql_ = sql_index::insert_afs_resources_stationid;
        params_["resId"] = res_id;
        params_["authKKPId"] = std::move(station_id);
        return *this;
    }
    resource& afsconnect(db_row_id res_id, bytes station_id) { return afsconnect(std::move(station_id), res_id); }
    resource& afsconnect_id(db_row_id afs_id, db_row_id res_id) {
        sql_ = sql_index::insert_afs_resources_afsid;
        params_["resId"] = res_id;
        params_["afsId"] = afs_id;
        return *this;
    }
    // Links a resource row ("id", "userId") to its user.
    template <db_request_detail::row_like Row>
    resource& userconnect(const Row& row) {
        from_row(sql_index::insert_users_resources, row);
        return *this;
    }
    resource& userconnect(db_row_id res_id, db_row_id user_id) {
        sql_ = sql_index::insert_users_resources;
        params_["id"] = res_id;
        params_["userId"] = user_id;
        return *this;
    }
};

class resourcekey : public base_insert {
public:
    resourcekey& create(const uuid& res_uuid, bytes cipher_key) {
        sql_ = sql_index::insert_resource_key;
        params_["uuid"] = res_uuid;
        params_["cipherKey"] = std::move(cipher_key);
        return *this;
    }
    resourcekey& createkkp(const uuid& res_uuid, bytes cipher_key) {
        sql_ = sql_index::insert_resource_keykkp;
        params_["uuid"] = res_uuid;
        params_["cipherKeyKkp"] = std::move(cipher_key);
        return *this;
    }
    // A new current key of the resource with that id.
    resourcekey& create_resid(db_row_id res_id, bytes cipher_key) {
        sql_ = sql_index::insert_resource_key_resid;
        params_["resId"] = res_id;
        params_["cipherKey"] = std::move(cipher_key);
        return *this;
    }
    resourcekey& createkkp_resid(db_row_id res_id, bytes cipher_key) {
        sql_ = sql_index::insert_resource_keykkp_resid;
        params_["resId"] = res_id;
        params_["cipherKeyKkp"] = std::move(cipher_key);
        return *this;
    }
};

class pattern : public row_insert<pattern, sql_index::insert_template> {
public:
    pattern& create_aw(db_row_id aw_id, db_row_id template_id) {
        sql_ = sql_index::insert_aws_template;
        params_["awId"] = aw_id;
        params_["templateId"] = template_id;
        return *this;
    }
};

class auth : public row_insert<auth, sql_index::insert_auth> {
public:
    auth& kkpid(bytes value) { return set("authKKPId", std::move(value)); }
    auth& kkp(bytes value) { return set("authKKP", std::move(value)); }
    auth& kparam(bytes value) { return set("authKParam", std::move(value)); }
    auth& publickey(bytes value) { return set("authPublicKey", std::move(value)); }

private:
    auth& set(const char* name, bytes value) {
        sql_ = sql_index::insert_auth;
        params_[name] = std::move(value);
        return *this;
    }
};

class aw : public row_insert<aw, sql_index::insert_aws> {};
class afs : public row_insert<afs, sql_index::insert_afs> {};
class admin : public row_insert<admin, sql_index::insert_admins> {};
class main_keypair : public row_insert<main_keypair, sql_index::insert_mainkeypair> {};
class event : public row_insert<event, sql_index::insert_event> {
public:
    // The event with the workstation that reports it ("awId").
    template <db_request_detail::row_like Row>
    event& create_awid(const Row& row) {
        from_row(sql_index::insert_event_awid, row);
        return *this;
    }
};
class notify : public row_insert<notify, sql_index::insert_notify> {};
class message_agent : public row_insert<message_agent, sql_index::insert_message_agent> {};
class message_mail : public row_insert<message_mail, sql_index::insert_message_mail> {};

// The short form by default; `create_fill` adds the container dates.
class user : public row_insert<user, sql_index::insert_users_short> {
public:
    template <db_request_detail::row_like Row>
    user& create_fill(const Row& row) {
        from_row(sql_index::insert_users, row);
        return *this;
    }
};

// By workstation id by default; `create_stationid` finds the workstation by its container id.
class access_list : public row_insert<access_list, sql_index::insert_access_list_awid> {
public:
    template <db_request_detail::row_like Row>
    access_list& create_awid(const Row& row) {
        from_row(sql_index::insert_access_list_awid, row);
        return *this;
    }
    template <db_request_detail::row_like Row>
    access_list& create_stationid(const Row& row) {
        from_row(sql_index::insert_access_list_stationid, row);
        return *this;
    }
};

class agents_config : public row_insert<agents_config, sql_index::insert_agents_config> {
public:
    agents_config& policy(std::string text) {
        sql_ = sql_index::insert_agents_config;
        params_["policy"] = std::move(text);
        return *this;
    }
};

}  // namespace db_insert

// ---------------------------------------------------------------------------------------------
namespace db_update {

class base_update : public db_request_detail::request_core {};

// The start-up replay's count of an inbox row, and setting a row aside.
class message_agent : public base_update {
public:
    message_agent& replay(db_row_id row_id) {
        sql_ = sql_index::update_message_agent_replay;
        params_["id"] = row_id;
        return *this;
    }
    message_agent& aside(db_row_id row_id) {
        sql_ = sql_index::update_message_agent_aside;
        params_["id"] = row_id;
        return *this;
    }
};

class aw : public base_update {
public:
    aw& host(bytes station_id, std::string ip, std::string host_name) {
        sql_ = sql_index::update_aw_host;
        params_["ip"] = std::move(ip);
        params_["hostName"] = std::move(host_name);
        params_["authKKPId"] = std::move(station_id);
        return *this;
    }
    aw& diagstatus(bytes station_id, std::string status) {
        sql_ = sql_index::update_aw_diagstatus;
        params_["diagStatus"] = std::move(status);
        params_["authKKPId"] = std::move(station_id);
        return *this;
    }
    aw& diaglisting(bytes station_id, std::string listing) {
        sql_ = sql_index::update_aw_diaglisting;
        params_["diagListing"] = std::move(listing);
        params_["authKKPId"] = std::move(station_id);
        return *this;
    }
};

class pattern : public base_update {
public:
    // The template of a workstation.
    pattern& aw(db_row_id aw_id, db_row_id template_id) {
        sql_ = sql_index::update_aws_template;
        params_["awId"] = aw_id;
        params_["templateId"] = template_id;
        return *this;
    }
    template <db_request_detail::row_like Row>
    pattern& livestatus(const Row& row) {
        from_row(sql_index::update_template_set_livestatus, row);
        return *this;
    }
    pattern& livestatus(db_row_id template_id, long status) {
        sql_ = sql_index::update_template_set_livestatus;
        params_["liveStatus"] = status;
        params_["id"] = template_id;
        return *this;
    }
    template <db_request_detail::row_like Row>
    pattern& deleterow(const Row& row) {
        from_row(sql_index::update_template_delete, row);
        return *this;
    }
    pattern& deleterow(db_row_id template_id) {
        sql_ = sql_index::update_template_delete;
        params_["id"] = template_id;
        return *this;
    }
};

class resourcekey : public base_update {
public:
    // One more export of the current key.
    resourcekey& exported(const uuid& res_uuid) { return by(sql_index::update_resource_key_exported, res_uuid); }
    // Clears the current mark of every key of the resource.
    resourcekey& bykkp(const uuid& res_uuid) { return by(sql_index::update_resource_keykkp, res_uuid); }
    // Clears the current mark of the keys of the resource with that id.
    resourcekey& clear_current(db_row_id res_id) {
        sql_ = sql_index::update_resource_key_clear_resid;
        params_["resId"] = res_id;
        return *this;
    }

private:
    resourcekey& by(sql_index statement, const uuid& res_uuid) {
        sql_ = statement;
        params_["uuid"] = res_uuid;
        return *this;
    }
};

class agents_config : public base_update {
public:
    agents_config& policy(db_row_id id, std::string text) {
        sql_ = sql_index::update_agents_config;
        params_["policy"] = std::move(text);
        params_["id"] = id;
        return *this;
    }
};

// The container of the user named by "userName" unless a builder says otherwise.
class auth : public base_update {
public:
    auth() { sql_ = sql_index::update_auth_username; }
    template <db_request_detail::row_like Row>
    auth& update(db_row_id id, const Row& row) {
        from_row(sql_index::update_auth_id, row);
        params_["id"] = id;
        return *this;
    }
    template <db_request_detail::row_like Row>
    auth& username(const Row& row) {
        from_row(sql_index::update_auth_username, row);
        return *this;
    }
    template <db_request_detail::row_like Row>
    auth& symmkey(const Row& row) {
        from_row(sql_index::update_auth_kkpid_symmkey, row);
        return *this;
    }
    auth& symmkey(bytes kkp_id, bytes key) {
        sql_ = sql_index::update_auth_kkpid_symmkey;
        params_["authSymmKey"] = std::move(key);
        params_["authKKPId"] = std::move(kkp_id);
        return *this;
    }
    // Empties the station's session key only while it is still Key.
    auth& symmkey_reset(bytes kkp_id, bytes key) {
        sql_ = sql_index::update_auth_kkpid_symmkey_reset;
        params_["authSymmKey"] = bytes{};
        params_["oldSymmKey"] = std::move(key);
        params_["authKKPId"] = std::move(kkp_id);
        return *this;
    }
};

class user : public base_update {
public:
    user() { sql_ = sql_index::update_user; }
    template <db_request_detail::row_like Row>
    user& update(const Row& row) {
        from_row(sql_index::update_user, row);
        return *this;
    }
    template <db_request_detail::row_like Row>
    user& livestatus(const Row& row) {
        from_row(sql_index::update_user_set_livestatus, row);
        return *this;
    }
    user& livestatus(db_row_id user_id, long status) {
        sql_ = sql_index::update_user_set_livestatus;
        params_["liveStatus"] = status;
        params_["id"] = user_id;
        return *this;
    }
    template <db_request_detail::row_like Row>
    user& blocked(const Row& row) {
        from_row(sql_index::update_user_set_blocked, row);
        return *this;
    }
    user& blocked(db_row_id user_id, bool is_blocked) {
        sql_ = sql_index::update_user_set_blocked;
        params_["isBlocked"] = is_blocked;
        params_["id"] = user_id;
        return *this;
    }
};

class resource : public base_update {
public:
    resource() { sql_ = sql_index::update_resource; }
    template <db_request_detail::row_like Row>
    resource& update(const Row& row) {
        from_row(sql_index::update_resource, row);
        return *this;
    }
    template <db_request_detail::row_like Row>
    resource& livestatus(const Row& row) {
        from_row(sql_index::update_resource_id_livestatus, row);
        return *this;
    }
    resource& livestatus(db_row_id res_id, long status) {
        sql_ = sql_index::update_resource_id_livestatus;
        params_["liveStatus"] = status;
        params_["id"] = res_id;
        return *this;
    }
    // The resource with the row's "id".
    template <db_request_detail::row_like Row>
    resource& update_id(const Row& row) {
        from_row(sql_index::update_resource_id, row);
        return *this;
    }
    // The new status only while the resource is in status From (and not deleted).
    resource& livestatus_from(db_row_id res_id, long status, long from) {
        sql_ = sql_index::update_resource_id_livestatus_from;
        params_["liveStatus"] = status;
        params_["fromStatus"] = from;
        params_["id"] = res_id;
        return *this;
    }
    // Marks the resource deleted.
    resource& discard(db_row_id res_id) {
        sql_ = sql_index::update_resource_id_discard;
        params_["id"] = res_id;
        return *this;
    }
};

class event : public base_update {
public:
    event() { sql_ = sql_index::update_event_state; }
    template <db_request_detail::row_like Row>
    event& state(const Row& row) {
        from_row(sql_index::update_event_state, row);
        return *this;
    }
    event& state(const uuid& event_uuid, long value) {
        sql_ = sql_index::update_event_state;
        params_["state"] = value;
        params_["uuid"] = event_uuid;
        return *this;
    }
    template <db_request_detail::row_like Row>
    event& status(const Row& row) {
        from_row(sql_index::update_event_status, row);
        return *this;
    }
    event& status(const uuid& event_uuid, bool read) {
        sql_ = sql_index::update_event_status;
        params_["readStatus"] = read;
        params_["uuid"] = event_uuid;
        return *this;
    }
    // The same, only on the events that the workstation reported.
    event& state_awid(const uuid& event_uuid, db_row_id aw_id, long value) {
        state(event_uuid, value);
        sql_ = sql_index::update_event_state_awid;
        params_["awId"] = aw_id;
        return *this;
    }
    event& status_awid(const uuid& event_uuid, db_row_id aw_id, bool read) {
        status(event_uuid, read);
        sql_ = sql_index::update_event_status_awid;
        params_["awId"] = aw_id;
        return *this;
    }
};

class access_list : public base_update {
public:
    access_list() { sql_ = sql_index::update_access_list_stationid; }
    template <db_request_detail::row_like Row>
    access_list& update(const Row& row) {
        from_row(sql_index::update_access_list_stationid, row);
        return *this;
    }
};

class admin : public base_update {
public:
    admin() { sql_ = sql_index::update_admin_secretkey; }
    template <db_request_detail::row_like Row>
    admin& secretkey(const Row& row) {
        from_row(sql_index::update_admin_secretkey, row);
        return *this;
    }
    admin& secretkey(db_row_id admin_id, bytes secret) {
        sql_ = sql_index::update_admin_secretkey;
        params_["mainSecret"] = std::move(secret);
        params_["id"] = admin_id;
        return *this;
    }
};

class db_config : public base_update {
public:
    db_config() { sql_ = sql_index::update_config; }
    db_config& appversion(std::string version) {
        sql_ = sql_index::update_config;
        params_["appversion"] = std::move(version);
        return *this;
    }
};

}  // namespace db_update

// ---------------------------------------------------------------------------------------------
namespace db_remove {

class base_remove : public db_request_detail::request_core {};

class message_agent : public base_remove {
public:
    message_agent& id(db_row_id row_id) {
        sql_ = sql_index::remove_message_agent;
        params_["id"] = row_id;
        return *this;
    }
};

class message_mail : public base_remove {
public:
    message_mail& message_id(bytes message) {
        sql_ = sql_index::remove_message_mail;
        params_["message_id"] = std::move(message);
        return *this;
    }
    // Also names the station, for a statement that deletes only that station's rows.
    message_mail& message_id(bytes station, bytes message) {
        params_["station_id"] = std::move(station);
        return message_id(std::move(message));
    }
    // The one row Id of the station.
    message_mail& row(bytes station, db_row_id row_id) {
        sql_ = sql_index::remove_message_mail_row;
        params_["station_id"] = std::move(station);
        params_["id"] = row_id;
        return *this;
    }
};

class pattern : public base_remove {
public:
    // Unlinks every template of a workstation.
    pattern& awid(db_row_id aw_id) {
        sql_ = sql_index::remove_template_awid;
        params_["awId"] = aw_id;
        return *this;
    }
};

class resource : public base_remove {
public:
    // Unlinks a resource from a workstation.
    resource& aw_disconnect(db_row_id aw_id, db_row_id res_id) {
        sql_ = sql_index::remove_access_list_awid_resid;
        params_["awId"] = aw_id;
        params_["resId"] = res_id;
        return *this;
    }
    // Removes one access-list key row.
    resource& aw_key(db_row_id key_id) {
        sql_ = sql_index::remove_access_lists_awid;
        params_["id"] = key_id;
        return *this;
    }
};

}  // namespace db_remove

}  // namespace qx
