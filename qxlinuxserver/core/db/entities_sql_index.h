// The catalogue of every SQL statement the server runs, in the SQLite and the PostgreSQL dialect,
// the permitted filter fields of the statements that splice a filter, and the typed defaults of
// every result column alias. All tables are built once and only read afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "libcommon/core/columns_type.h"

namespace qx {

// Every statement with its number, the key of both dialect tables. A statement is added with
// one line here and one entry of the catalogue (entities_sql_index.cpp) holding its two dialect
// texts side by side and, for a filtered one, the fields its filter may name; the enumeration
// and the name table are derived from this list.
#define QX_SQL_INDEXES(X)                      \
    X(none, 0)                                 \
    X(select_message_mail, 1)                  \
    X(select_message_mail_id, 2)               \
    X(select_message_mail_message_id, 3)       \
    X(select_message_agent, 4)                 \
    X(select_message_agent_id, 5)              \
    X(select_dic_event, 6)                     \
    X(select_dic_res, 7)                       \
    X(select_dic_alg, 8)                       \
    X(select_dic_fstype, 9)                    \
    X(select_dic_rectype, 10)                  \
    X(select_dic_status, 11)                   \
    X(select_dic_msg, 12)                      \
    X(select_dic_cmd, 13)                      \
    X(select_users_id, 14)                     \
    X(select_users_username, 15)               \
    X(select_users_username_station_id, 16)    \
    X(select_users_all, 17)                    \
    X(select_users_all_filter, 18)             \
    X(select_users_noblocked, 19)              \
    X(select_users_kkp, 20)                    \
    X(select_auth_kkpid, 21)                   \
    X(select_auth_kkpid_userid, 22)            \
    X(select_auth_aws_kkpid_userid, 23)        \
    X(select_auth_aws_kkpid, 24)               \
    X(select_auth_aws_kkpid_awid, 25)          \
    X(select_auth_aws_kkp_awid, 26)            \
    X(select_auth_kkpid_admin, 27)             \
    X(select_auth_kkpid_agent, 28)             \
    X(select_auth_kkpid_agent_active, 70)      \
    X(select_template_id, 29)                  \
    X(select_template_awid, 30)                \
    X(select_template_all, 31)                 \
    X(select_template_all_filter, 32)          \
    X(select_aw_all, 33)                       \
    X(select_aw_all_filter, 34)                \
    X(select_aw_id, 35)                        \
    X(select_aw_liveStatus, 36)                \
    X(select_aw_noblocked, 37)                 \
    X(select_aws_resources_resid, 38)          \
    X(select_admins_all, 39)                   \
    X(select_mainkeypair, 40)                  \
    X(select_config, 41)                       \
    X(select_events, 42)                       \
    X(select_resource_userid_livestatus, 43)   \
    X(select_resource_awsid_livestatus, 44)    \
    X(select_resources_userid, 45)             \
    X(select_resources_awid, 46)               \
    X(select_resources_awid_livestatus, 47)    \
    X(select_resources_uuid_cipherkey, 48)     \
    X(select_resources_uuid_cipherkeykkp, 49)  \
    X(select_resources_id_cipherkey, 50)       \
    X(select_resource_user_uuid, 51)           \
    X(select_resource_aw_uuid, 52)             \
    X(select_resources_journal_uuid, 53)       \
    X(select_resources_journal_filter, 54)     \
    X(select_resource_aws_all_filter, 55)      \
    X(select_resource_aws_all, 56)             \
    X(select_resource_users_all, 57)           \
    X(select_resource_users_all_filter, 58)    \
    X(select_resource_all, 59)                 \
    X(select_resource_all_filter, 60)          \
    X(select_resource_aws_type, 61)            \
    X(select_resource_user_type, 62)           \
    X(select_resource_type, 63)                \
    X(select_resources_awid_type, 64)          \
    X(select_access_list_station_id, 65)       \
    X(select_access_lists_awid, 66)            \
    X(select_access_lists_awid_resid, 67)      \
    X(select_agents_config, 68)                \
    X(select_agents_config_all, 69)            \
    X(select_resource_afs_uuid, 90)            \
    X(select_afs_all, 91)                      \
    X(select_afs_all_filter, 92)               \
    X(select_afs_resources_all, 93)            \
    X(select_afs_resources_filter, 94)         \
    X(select_auth_afs_kkpid_afsid, 95)         \
    X(select_notify_filter, 96)                \
    X(select_notify, 97)                       \
    X(insert_message_mail, 99)                 \
    X(insert_message_agent, 100)               \
    X(insert_aws, 101)                         \
    X(insert_aws_template, 102)                \
    X(insert_auth, 103)                        \
    X(insert_auth_full, 104)                   \
    X(insert_users, 105)                       \
    X(insert_users_short, 106)                 \
    X(insert_template, 107)                    \
    X(insert_resource, 108)                    \
    X(insert_aws_resources, 109)               \
    X(insert_aws_resources_stationid, 110)     \
    X(insert_aws_resources_awid, 111)          \
    X(insert_users_resources, 112)             \
    X(insert_resource_key, 113)                \
    X(insert_resource_keykkp, 114)             \
    X(insert_admins, 115)                      \
    X(insert_mainkeypair, 116)                 \
    X(insert_event, 117)                       \
    X(insert_resource_journal, 118)            \
    X(insert_access_list_stationid, 119)       \
    X(insert_access_list_awid, 120)            \
    X(insert_agents_config, 121)               \
    X(insert_afs, 127)                         \
    X(insert_afs_resources_stationid, 128)     \
    X(insert_notify, 129)                      \
    X(update_template_set_livestatus, 130)     \
    X(update_template_delete, 131)             \
    X(update_auth_kkpid_symmkey, 132)          \
    X(update_auth_kkpid_symmkey_reset, 152)    \
    X(update_message_agent_replay, 190)        \
    X(update_message_agent_aside, 191)         \
    X(update_auth_username, 133)               \
    X(update_auth_id, 134)                     \
    X(update_user_set_livestatus, 135)         \
    X(update_user_set_blocked, 136)            \
    X(update_user, 137)                        \
    X(update_event_state, 138)                 \
    X(update_event_status, 139)                \
    X(update_resource, 140)                    \
    X(update_resource_id_discard, 141)         \
    X(update_resource_id_livestatus, 142)      \
    X(update_aw_diagstatus, 143)               \
    X(update_aw_diaglisting, 144)              \
    X(update_aw_host, 145)                     \
    X(update_config, 146)                      \
    X(update_resource_key_exported, 147)       \
    X(update_aws_template, 148)                \
    X(update_access_list_stationid, 149)       \
    X(update_admin_secretkey, 150)             \
    X(update_agents_config, 151)               \
    X(update_resource_keykkp, 160)             \
    X(remove_message_agent, 161)               \
    X(remove_message_mail, 162)                \
    X(remove_message_mail_row, 166)            \
    X(remove_template_awid, 163)               \
    X(remove_access_list_awid_resid, 164)      \
    X(remove_access_lists_awid, 165)           \
    X(select_aw_station, 200)                  \
    X(select_users_kkpid, 201)                 \
    X(select_users_username_station_live, 202) \
    X(select_reserved_name, 203)               \
    X(select_resource_owner_uuid, 220)         \
    X(update_resource_id, 221)                 \
    X(insert_resource_key_resid, 222)          \
    X(insert_resource_keykkp_resid, 223)       \
    X(update_resource_key_clear_resid, 224)    \
    X(select_resource_keykkp_resid, 225)       \
    X(insert_afs_resources_afsid, 226)         \
    X(select_event_uuid, 227)                  \
    X(insert_event_awid, 228)                  \
    X(update_event_state_awid, 229)            \
    X(update_event_status_awid, 230)           \
    /* Console resource actions. */            \
    X(update_resource_id_livestatus_from, 401) \
    X(select_resources_journal_all, 402)       \
    X(select_resource_holder_aw, 403)          \
    X(select_template_bound, 410)              \
    X(select_resource_state_id, 411)           \
    X(select_resource_aw_held, 412)            \
    X(select_resource_afs_holders, 413)        \
    X(select_access_lists_awid_all, 414)

enum class sql_index : std::int32_t {
#define QX_SQL_ENUMERATOR(name, number) name = number,
    QX_SQL_INDEXES(QX_SQL_ENUMERATOR)
#undef QX_SQL_ENUMERATOR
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
// A value a data filter compares with `field`, in that column's own type: a uuid field takes the
// canonical text of a uuid and binds the uuid itself (SQLite keeps it as 16 bytes, so its text
// would match nothing there). None for a value the field cannot hold.
std::optional<columns_value> filter_typed_value(std::string_view field, columns_value value);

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
