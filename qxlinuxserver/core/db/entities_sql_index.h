// The catalogue of every SQL statement the server runs, in the SQLite and the PostgreSQL dialect,
// the permitted filter fields of the statements that splice a filter, and the typed defaults of
// every result column alias. All tables are built once and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "libcommon/core/columns_type.h"

namespace qx {

// Statement numbers: the key of both dialect tables.
enum class sql_index : std::int32_t {
    none = 0,
    select_message_mail = 1,
    select_message_mail_id = 2,
    select_message_mail_message_id = 3,
    select_message_agent = 4,
    select_message_agent_id = 5,
    select_dic_event = 6,
    select_dic_res = 7,
    select_dic_alg = 8,
    select_dic_fstype = 9,
    select_dic_rectype = 10,
    select_dic_status = 11,
    select_dic_msg = 12,
    select_dic_cmd = 13,
    select_users_id = 14,
    select_users_username = 15,
    select_users_username_station_id = 16,
    select_users_all = 17,
    select_users_all_filter = 18,
    select_users_noblocked = 19,
    select_users_kkp = 20,
    select_auth_kkpid = 21,
    select_auth_kkpid_userid = 22,
    select_auth_aws_kkpid_userid = 23,
    select_auth_aws_kkpid = 24,
    select_auth_aws_kkpid_awid = 25,
    select_auth_aws_kkp_awid = 26,
    select_auth_kkpid_admin = 27,
    select_auth_kkpid_agent = 28,
    select_template_id = 29,
    select_template_awid = 30,
    select_template_all = 31,
    select_template_all_filter = 32,
    select_aw_all = 33,
    select_aw_all_filter = 34,
    select_aw_id = 35,
    select_aw_liveStatus = 36,
    select_aw_noblocked = 37,
    select_aws_resources_resid = 38,
    select_admins_all = 39,
    select_mainkeypair = 40,
    select_config = 41,
    select_events = 42,
    select_resource_userid_livestatus = 43,
    select_resource_awsid_livestatus = 44,
    select_resources_userid = 45,
    select_resources_awid = 46,
    select_resources_awid_livestatus = 47,
    select_resources_uuid_cipherkey = 48,
    select_resources_uuid_cipherkeykkp = 49,
    select_resources_id_cipherkey = 50,
    select_resource_user_uuid = 51,
    select_resource_aw_uuid = 52,
    select_resources_journal_uuid = 53,
    select_resources_journal_filter = 54,
    select_resource_aws_all_filter = 55,
    select_resource_aws_all = 56,
    select_resource_users_all = 57,
    select_resource_users_all_filter = 58,
    select_resource_all = 59,
    select_resource_all_filter = 60,
    select_resource_aws_type = 61,
    select_resource_user_type = 62,
    select_resource_type = 63,
    select_resources_awid_type = 64,
    select_access_list_station_id = 65,
    select_access_lists_awid = 66,
    select_access_lists_awid_resid = 67,
    select_agents_config = 68,
    select_agents_config_all = 69,
    select_resource_afs_uuid = 90,
    select_afs_all = 91,
    select_afs_all_filter = 92,
    select_afs_resources_all = 93,
    select_afs_resources_filter = 94,
    select_auth_afs_kkpid_afsid = 95,
    select_notify_filter = 96,
    select_notify = 97,
    insert_message_mail = 99,
    insert_message_agent = 100,
    insert_aws = 101,
    insert_aws_template = 102,
    insert_auth = 103,
    insert_auth_full = 104,
    insert_users = 105,
    insert_users_short = 106,
    insert_template = 107,
    insert_resource = 108,
    insert_aws_resources = 109,
    insert_aws_resources_stationid = 110,
    insert_aws_resources_awid = 111,
    insert_users_resources = 112,
    insert_resource_key = 113,
    insert_resource_keykkp = 114,
    insert_admins = 115,
    insert_mainkeypair = 116,
    insert_event = 117,
    insert_resource_journal = 118,
    insert_access_list_stationid = 119,
    insert_access_list_awid = 120,
    insert_agents_config = 121,
    insert_afs = 127,
    insert_afs_resources_stationid = 128,
    insert_notify = 129,
    update_template_set_livestatus = 130,
    update_template_delete = 131,
    update_auth_kkpid_symmkey = 132,
    update_auth_username = 133,
    update_auth_id = 134,
    update_user_set_livestatus = 135,
    update_user_set_blocked = 136,
    update_user = 137,
    update_event_state = 138,
    update_event_status = 139,
    update_resource = 140,
    update_resource_id_discard = 141,
    update_resource_id_livestatus = 142,
    update_aw_diagstatus = 143,
    update_aw_diaglisting = 144,
    update_aw_host = 145,
    update_config = 146,
    update_resource_key_exported = 147,
    update_aws_template = 148,
    update_access_list_stationid = 149,
    update_admin_secretkey = 150,
    update_agents_config = 151,
    update_resource_keykkp = 160,
    remove_message_agent = 161,
    remove_message_mail = 162,
    remove_template_awid = 163,
    remove_access_list_awid_resid = 164,
    remove_access_lists_awid = 165,
    // Templates, access lists, key copies and resource commands of the console.
    select_template_bound = 190,
    select_resource_state_id = 191,
    select_resource_aw_held = 192,
    select_resource_afs_holders = 193,
};

using sql_text_map = std::unordered_map<sql_index, std::string>;
using sql_field_set = std::unordered_set<std::string>;

// The dialect tables. Placeholders are `:name` (SQLite) and `#name#` (PostgreSQL); a statement
// that takes a data filter holds one `%s` where the filter's WHERE text goes.
const sql_text_map& sqlite_statements();
const sql_text_map& pq_statements();
// The same tables under their catalogue names (references to the above).
extern const sql_text_map& sqlite_sql_index;
extern const sql_text_map& pq_sql_index;

// The text of a statement in one dialect, or nullptr when that dialect has none.
const std::string* find_sqlite_sql(sql_index index);
const std::string* find_pq_sql(sql_index index);

// Whether the statement takes a data filter (`%s`).
bool has_filter_splice(sql_index index);
// The field names a data filter may use on the statement: its result aliases, which name the
// same values in both dialects. Empty for a statement that takes no filter.
const sql_field_set& filter_fields(sql_index index);

// Every enumerator of sql_index, in rising order (none included).
const std::vector<sql_index>& all_sql_indexes();
// The enumerator's name as written in the catalogue ("select_aw_all"); empty for an unknown value.
const char* sql_index_name(sql_index index);

namespace storage_row {

using default_columns_map = std::unordered_map<std::string, columns_value>;

// Column alias to typed default, in initialiser order; where an alias stands twice the first
// entry counts.
const std::vector<std::pair<std::string, columns_value>>& default_columns_list();
const default_columns_map& default_columns_table();
extern const default_columns_map& default_columns;

}  // namespace storage_row
}  // namespace qx
