// Statement texts of both dialects, the filter fields of the filtered statements and the typed
// defaults of the result aliases.
//
// The PostgreSQL texts keep the columns, conditions and row counts of their SQLite twins:
// - a filtered statement wraps its query as a common table expression, so that the filter's
//   field names (the result aliases) resolve as columns, and counts the rows after the filter;
// - aliases inside such expressions stay unquoted (the server folds them to lower case, as it
//   folds the filter's names); the back end matches result names without regard to case;
// - LIMIT and OFFSET take negative values as SQLite does: no limit, no offset;
// - a spliced filter always stands in parentheses so that an OR in it cannot widen the fixed
//   conditions of the statement.
#include "qxlinuxserver/core/db/entities_sql_index.h"

#include <algorithm>
#include <string_view>


namespace qx {
namespace {

// Local time stamp "%Y-%m-%dT%H:%M:%S" in SQLite; PostgreSQL stores NOW() in timestamp columns.
#define QX_SQ_NOW "strftime('%Y-%m-%dT%H:%M:%S', 'now', 'localtime')"
// SQLite binds both values by name. A negative limit means no limit there and a negative offset
// counts as 0, so -1 and 0 fetch everything. A NULL limit is an error, so a statement that ends in
// this must get both parameters. The paged statements compute COUNT(*) OVER() before the limit
// cuts the rows, so every row of a page carries the full total. A page past the end has no rows
// and therefore carries no total either.
#define QX_SQ_PAGE "LIMIT :limit OFFSET :offset"
// PostgreSQL refuses a negative LIMIT or OFFSET, so the values are folded first. A limit of -5
// becomes -1 through GREATEST, then NULL through NULLIF, and LIMIT NULL means no limit; 20 stays
// 20, and 0 stays 0 and returns no row. An offset of -3 becomes 0. GREATEST ignores NULL
// arguments, so a NULL limit also ends as no limit and a NULL offset as 0. The casts give each
// parameter a definite type.
#define QX_PQ_PAGE "LIMIT NULLIF(GREATEST(CAST(#limit# AS bigint), -1), -1) OFFSET GREATEST(CAST(#offset# AS bigint), 0)"
// The workstation of a key container.
#define QX_STATION(p) "(SELECT aws.AwID FROM aws INNER JOIN auth ON aws.AuthID = auth.AuthID WHERE auth.AuthKKPId = " p ")"

// Shared by the selects on messages_mail and messages_agent, so both tables must have all of these
// columns. They carry no aliases: the column names themselves are the result names, and each needs
// an entry in default_columns_list, which types them. The attempts counter of messages_agent is
// left out on purpose of this list, because it occurs only in conditions and updates and has no
// default to be read with.
#define QX_MSG_COLS "id, station_id, message_id, message_size, message_iv, message_hash, message"
// Start-up replays of one inbox row before it is set aside (attempts above this are never read).
#define QX_MSG_REPLAYS "5"
// The names have no table prefix, so this list fits only a query that reads from users alone. The
// select that joins aws and auth spells its columns out with prefixes, because AwId and AuthID
// exist in more than one of those tables and would be ambiguous. Each alias must have a default in
// default_columns_list, and an alias added here can be filtered on only once it is also in
// QX_USER_FIELDS.
#define QX_USER_COLS                                                                              \
    "UserID AS id, UserName AS userName, UserLiveStatus AS liveStatus, UserRecType AS recType, "  \
    "UserBlocked AS isBlocked, UserCreateDate AS createDate, AwId AS awId, UserCreateKKPDate AS " \
    "createKKPDate, UserExpiresKKPDate AS expiresKKPDate, UserChangeDate AS changeDate, "         \
    "UserLastSessionDate AS lastSessionDate"
// The workstation columns without any id, so that a statement can put its own id columns in front.
// select_aw_liveStatus adds only the row id, while QX_AW_COLS adds the authId too. The list does
// not end in a comma, so whatever follows it in a statement has to bring its own separator.
#define QX_AW_BASE_COLS                                                                          \
    "AwName AS hostName, AwLiveStatus AS liveStatus, AwRecType AS recType, AwIP AS ip, "         \
    "AwBlocked AS isBlocked, AwDiagStatus AS diagStatus, AwDiagListing AS diagListing, "         \
    "AwDescription AS description, AwCreateDate AS createDate, AwChangeDate AS changeDate"
// AwId and AuthId are the columns that other statements write as AwID and AuthID: unquoted SQL
// identifiers are matched without regard to case in both dialects. The comma and blank at the end
// of the first literal are needed, because adjacent literals are joined with nothing between them.
// The aliases produced here are exactly the names in QX_AW_FIELDS, so the two lists change
// together.
#define QX_AW_COLS "AwId AS id, AuthId AS authId, " QX_AW_BASE_COLS
// File-system agents share the aws table with workstations, and this list does not tell them
// apart. Each statement that uses it adds AwAfs = TRUE itself; without that condition ordinary
// workstations would appear among the agents. Columns such as isBlocked and recType are not
// returned here, although the table has them, so a filter on agents cannot name them either.
#define QX_AFS_COLS                                                                              \
    "AwID AS id, AwName AS hostName, AwLiveStatus AS liveStatus, AwIP AS ip, AwCreateDate AS "   \
    "createDate, AwChangeDate AS changeDate"
// The table prefix lets the same list serve the plain selects and the join with aws_templates in
// select_template_awid. Several aliases, such as resType, size, fsType, algId, mountPoint and
// preprequired, are the ones the resource selects use, so both kinds of row are typed by the same
// defaults. Changing the type of such a default changes how templates and resources are read
// alike.
#define QX_TEMP_COLS                                                                             \
    "templates.TempID AS id, templates.TempName AS name, templates.TempType AS resType, "        \
    "templates.TempRecType AS recType, templates.TempSize AS size, templates.TempFSType AS "     \
    "fsType, templates.TempAlgID AS algId, templates.TempMountPoint AS mountPoint, "             \
    "templates.TempDescription AS description, templates.TempLiveStatus AS liveStatus, "         \
    "templates.TempCreateDate AS createDate, templates.TempChangeDate AS changeDate, "           \
    "templates.TempAccess AS access, templates.TempFolder AS folder, templates.TempUUID AS "     \
    "uuid, templates.TempPrepRequired AS preprequired"
// The columns every resource select returns besides its id and link columns.
#define QX_RES_COLS                                                                              \
    "resources.ResTemplateID AS templateId, resources.ResAlgID AS algId, resources.ResType AS "  \
    "resType, resources.ResSize AS size, resources.ResFSType AS fsType, resources.ResMountPoint " \
    "AS mountPoint, resources.ResDescription AS description, resources.ResUUID AS uuid, "        \
    "resources.ResCreateDate AS createDate, resources.ResChangeDate AS changeDate, "             \
    "resources.ResLiveStatus AS liveStatus, resources.ResName AS name, resources.ResAccess AS "  \
    "access, resources.ResFolder AS folder, resources.ResInitStatus AS initStatus, "             \
    "resources.ResPrepRequired AS preprequired, resource_keys.ResKeyExported AS exported"
// Only the current key of a resource is joined; a resource without one is still returned.
#define QX_KEY_JOIN                                                                              \
    "LEFT JOIN resource_keys ON resource_keys.ResID = resources.ResID AND "                      \
    "resource_keys.ResCurrent = TRUE"
// userId, awId and afsId come from outer joins and are NULL for a resource without that kind of
// link. A row read through get_row then lacks the column altogether instead of holding 0, so a
// reader has to test for its presence. After the rows are reduced to one per resource, the three
// ids describe a single combination of links, not all the owners.
#define QX_ALL_RES_COLS                                                                          \
    "resources.ResID AS id, users_resources.UsersResUserID AS userId, aws_resources.AwsResAwID " \
    "AS awId, afs_resources.AfsResAfsID AS afsId, " QX_RES_COLS
// Outer joins keep a resource that nobody holds, and they also multiply rows: two workstation
// links and three user links give 2 x 3 = 6 rows for one resource. The statements built on this
// therefore reduce them by GROUP BY or DISTINCT ON. PostgreSQL evaluates window functions before
// DISTINCT, so a COUNT(*) OVER() beside DISTINCT ON would count 6; that is why its total is taken
// in an outer SELECT.
#define QX_ALL_RES_FROM                                                                          \
    "FROM resources LEFT JOIN aws_resources ON resources.ResID = aws_resources.AwsResResID "     \
    "LEFT JOIN users_resources ON resources.ResID = users_resources.UsersResResID LEFT JOIN "    \
    "afs_resources ON resources.ResID = afs_resources.AfsResResID LEFT JOIN users ON "           \
    "users.UserID = users_resources.UsersResUserID " QX_KEY_JOIN
// A resource held by two agents gives two joined rows, and the paged statements keep one of them.
// The afsId returned is then that of one holder, with no rule in the statement about which.
// select_resource_afs_holders is the statement that returns every holder of a resource.
#define QX_AFS_RES_COLS                                                                          \
    "resources.ResID AS id, afs_resources.AfsResAfsID AS afsId, " QX_RES_COLS
// The inner join limits the result to resources with at least one agent link, in contrast to
// QX_ALL_RES_FROM, which keeps resources without links. The key join stays an outer one, so an
// agent's resource without a current key is still listed, with exported NULL.
#define QX_AFS_RES_FROM                                                                          \
    "FROM resources INNER JOIN afs_resources ON resources.ResID = afs_resources.AfsResResID "    \
    QX_KEY_JOIN
// The order of the first two columns matters: select_resource_userid_livestatus sorts by ORDER BY
// 1, 2, which means id and then userId by position. A column inserted in front of them would
// silently change that order. userName is taken from the joined users row and is, like userId,
// appended to the filter fields of the filtered select.
#define QX_USERS_RES_COLS                                                                        \
    "resources.ResID AS id, users_resources.UsersResUserID AS userId, users.UserName AS "        \
    "userName, " QX_RES_COLS
// Gives one row per link between a resource and a user, so a resource shared by two users appears
// twice and counts twice in totalCount. This is intended for the user lists, which do not group
// the rows. Sorting by resource id alone would leave those two rows in no fixed order between
// pages, so the paged statements add a second sort key. A link whose user row is absent is dropped
// by the inner join.
#define QX_USERS_RES_FROM                                                                        \
    "FROM resources INNER JOIN users_resources ON resources.ResID = "                            \
    "users_resources.UsersResResID INNER JOIN users ON users.UserID = "                          \
    "users_resources.UsersResUserID " QX_KEY_JOIN
// As with the user columns, id and awId have to stay first and second, because
// select_resource_awsid_livestatus sorts by ORDER BY 1, 2. awId is read from the link row, so aws
// itself need not be joined to return it.
#define QX_AWS_RES_COLS "resources.ResID AS id, aws_resources.AwsResAwID AS awId, " QX_RES_COLS
// Gives one row per link between a resource and a workstation, so a resource on three workstations
// comes back three times. The paged workstation list avoids this by testing the resource id with
// IN (SELECT ...) instead of joining through this macro: each resource then counts once in
// totalCount, whatever its number of links.
#define QX_AWS_RES_FROM                                                                          \
    "FROM resources INNER JOIN aws_resources ON resources.ResID = aws_resources.AwsResResID "    \
    QX_KEY_JOIN
// A resource with every link that can own it: a user (and the user's workstation), a
// workstation, a file-system agent; one row per combination of links.
#define QX_OWNER_COLS                                                                            \
    "resources.ResID AS id, resources.ResIsDelete AS isDelete, users_resources.UsersResUserID "  \
    "AS userId, users.AwID AS ownerAwId, aws_resources.AwsResAwID AS awId, "                     \
    "afs_resources.AfsResAfsID AS afsId, resources.ResTemplateID AS templateId, "                \
    "resources.ResAlgID AS algId, resources.ResType AS resType, resources.ResSize AS size, "      \
    "resources.ResFSType AS fsType, resources.ResMountPoint AS mountPoint, "                     \
    "resources.ResDescription AS description, resources.ResUUID AS uuid, resources.ResCreateDate " \
    "AS createDate, resources.ResChangeDate AS changeDate, resources.ResLiveStatus AS "          \
    "liveStatus, resources.ResName AS name, resources.ResAccess AS access, resources.ResFolder " \
    "AS folder, resources.ResInitStatus AS initStatus, resources.ResPrepRequired AS preprequired"
#define QX_OWNER_FROM                                                                            \
    "FROM resources LEFT JOIN users_resources ON users_resources.UsersResResID = "               \
    "resources.ResID LEFT JOIN users ON users.UserID = users_resources.UsersResUserID LEFT JOIN " \
    "aws_resources ON aws_resources.AwsResResID = resources.ResID LEFT JOIN afs_resources ON "    \
    "afs_resources.AfsResResID = resources.ResID"
// The uuid is that of the resource and is not stored in the journal row, so these columns work
// only together with QX_JOURNAL_FROM. The id is the journal row's own and rises with insertion,
// which is what the statements sort by. QX_JOURNAL_FIELDS repeats the four aliases for the filter.
#define QX_JOURNAL_COLS                                                                          \
    "resource_journal.ResJID AS id, resource_journal.MsgID AS msgId, resources.ResUUID AS uuid, " \
    "resource_journal.ResJCreateDate AS createDate"
// The inner join drops a journal row whose ResID matches no resource, and such a row is missing
// from totalCount as well. Resources marked as deleted still have their row, so their journal
// stays readable: no condition on ResIsDelete is applied here or in the statements that use this.
#define QX_JOURNAL_FROM                                                                          \
    "FROM resource_journal INNER JOIN resources ON resource_journal.ResID = resources.ResID"
// The id is the key of the resource_pubkeys row, the value by which remove_access_lists_awid
// deletes. select_access_list_station_id does not use this list and returns ResID under the alias
// id, so the ids of the two kinds of row must not be exchanged. The stored cipher key goes out
// under the alias authKKP, whose default makes it a byte value.
#define QX_ACCESS_COLS                                                                           \
    "resource_pubkeys.ResPKeyID AS id, resource_pubkeys.ResID AS resId, resource_pubkeys.AwID "  \
    "AS awId, resources.ResUUID AS uuid, resource_pubkeys.ResPKeyCipherKey AS authKKP, "         \
    "resource_pubkeys.ResPKeyCreateDate AS createDate"
// Deleted resources are not filtered out here; each statement decides that for itself.
// select_access_lists_awid adds ResIsDelete = 0, or FALSE on PostgreSQL, while the selects for
// every entry and for one resource leave the condition out. Moving it into this macro would hide
// entries of deleted resources from the statement that collects what is to be revoked.
#define QX_ACCESS_FROM                                                                           \
    "FROM resource_pubkeys INNER JOIN resources ON resource_pubkeys.ResID = resources.ResID"
// AweMessage goes out as text and AweTitle as title, the names under which the defaults know them
// and under which insert_notify takes its parameters. A row read with this list therefore uses the
// same names as the row that was written, apart from the id, which the database assigns.
#define QX_NOTIFY_COLS                                                                           \
    "AweId AS id, AweDescription AS description, AweTitle AS title, AweMessage AS text, "        \
    "AweSeverity AS severity, AweCreateDate AS createDate"
// The aliases also set the types: state and code are read as long, readStatus as bool, and both
// uuid and resUuid as uuid values. resUuid needs an alias and a default of its own, since uuid
// already names the event itself. EventAwID is not among the columns; a reader who needs the
// reporting station gets it from select_event_uuid.
#define QX_EVENT_COLS                                                                            \
    "EventID AS id, EventUUID AS uuid, EventHostName AS hostName, EventUserName AS userName, "    \
    "EventType AS eventType, EventCode AS code, EventResType AS resType, EventResUUID AS "       \
    "resUuid, EventMessage AS text, EventReaded AS readStatus, EventState AS state, "            \
    "EventCreateDate AS createDate"
// One text for both placeholder styles, where p stands before the parameter name and q after it:
// (":", "") yields AuthKKP = :authKKP and ("#", "#") yields AuthKKP = #authKKP#. AuthSymmKey is
// emptied in the same UPDATE that writes the new container, so no row ever pairs the new container
// with the earlier AuthSymmKey. The text ends without a WHERE, which the caller must add, since
// otherwise every row of auth would be overwritten.
#define QX_AUTH_SET(p, q)                                                                        \
    "UPDATE auth SET AuthSymmKey = '', AuthKKP = " p "authKKP" q ", AuthKKPId = " p "authKKPId" q \
    ", AuthKParam = " p "authKParam" q ", AuthPublicKey = " p "authPublicKey" q

// The fields a data filter may name: every result alias of the statement but the row count.
#define QX_USER_FIELDS                                                                      \
    "id, userName, liveStatus, recType, isBlocked, createDate, awId, changeDate, "          \
    "lastSessionDate, createKKPDate, expiresKKPDate"
// These twelve names are the aliases of QX_AW_COLS. A name listed here that the statement does not
// return would be accepted for filtering and then fail in the database when the statement is
// prepared. totalCount stays out because a window result cannot be used in the WHERE clause of the
// same SELECT.
#define QX_AW_FIELDS                                                                        \
    "id, authId, hostName, liveStatus, recType, ip, isBlocked, diagStatus, "                \
    "diagListing, description, createDate, changeDate"
// Narrower than QX_AW_FIELDS although both lists concern the aws table, because the PostgreSQL
// filter runs against a common table expression that exposes only the QX_AFS_COLS aliases. A name
// such as isBlocked would resolve to nothing there.
#define QX_AFS_FIELDS "id, hostName, liveStatus, ip, createDate, changeDate"
// The sixteen names are the aliases of QX_TEMP_COLS, not the table's own column names: a filter
// says name, never TempName. The field uuid is a special case, since its filter value arrives as
// text and has to go through filter_typed_value before it can be compared with the stored uuid.
#define QX_TEMP_FIELDS                                                                      \
    "id, name, resType, recType, size, fsType, algId, mountPoint, description, "            \
    "liveStatus, createDate, changeDate, access, folder, uuid, preprequired"
// This covers id and the aliases of QX_RES_COLS, the part common to all resource selects. The link
// columns differ from statement to statement, so each filtered select appends its own by literal
// concatenation, as in QX_RES_FIELDS ", userId, userName". The appended literal has to begin with
// a comma and a blank, or its first name would run into "exported" and neither would be
// recognised.
#define QX_RES_FIELDS                                                                       \
    "id, templateId, algId, resType, size, fsType, mountPoint, description, uuid, "         \
    "createDate, changeDate, liveStatus, name, access, folder, initStatus, "                \
    "preprequired, exported"
// The separator is a comma and one blank, exactly as filter_field_table splits it. This list is
// the shortest example: it yields the four names id, msgId, uuid and createDate.
#define QX_JOURNAL_FIELDS "id, msgId, uuid, createDate"
// Notifications have no uuid field, so filter values for them pass through filter_typed_value
// unchanged, createDate among them, which is an ordinary string there.
#define QX_NOTIFY_FIELDS "id, description, title, text, severity, createDate"

// Both texts are plain pointers, so exchanging the SQLite and PostgreSQL literals in an entry
// compiles without complaint and shows only when the statement is run. They point at string
// literals and so live as long as the program, which lets the table be constexpr. Entries with
// three initialisers get the null default for filter_fields, and that null is what marks a
// statement as taking no filter.
struct statement {
    sql_index index;
    const char* sqlite;
    const char* pq;
    // A filtered statement's permitted filter fields, ", " between them; null for the others.
    const char* filter_fields = nullptr;
};

// One entry per statement, both dialects side by side.
// A time stamp that a peer sends, on PostgreSQL, from the text parameter between the two parts:
// NULL for a text that is no time stamp, a day past its month's end or year 0 among them (a cast
// of those would fail the whole statement). Each test sits in a CASE arm of its own, so planning
// with the parameter's value folds no cast that the test before it has not passed.
// The date and time, up to where the zone may follow.
#define QX_PQ_STAMP_HEAD                                                                           \
    "(SELECT CASE WHEN d ~ '^(?!0000)[0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])([ T]([01][0-9]|" \
    "2[0-3]):[0-5][0-9](:[0-5][0-9](\\.[0-9]+)?)?"
// The day within its month's length.
#define QX_PQ_DAY_FITS                                                                             \
    "CASE WHEN CAST(substr(d, 9, 2) AS integer) <= EXTRACT(DAY FROM CAST(substr(d, 1, 7) || '-01' AS " \
    "date) + INTERVAL '1 month' - INTERVAL '1 day') THEN "
// An event's time: a zone right after the time ("Z", "z" or "+HH:MM" up to 14 hours, as SQLite's
// datetime() reads them) is converted to UTC; a text without one is taken as it stands, whatever
// the session's time zone.
#define QX_PQ_CREATED                                                                              \
    QX_PQ_STAMP_HEAD "([Zz]|[+-](0[0-9]|1[0-4]):[0-5][0-9])?)?$' THEN " QX_PQ_DAY_FITS                 \
    "CASE WHEN d ~ '([Zz]|[+-][0-9]{2}:[0-9]{2})$' THEN date_trunc('second', CAST(d AS timestamptz) "  \
    "AT TIME ZONE 'UTC') ELSE date_trunc('second', CAST(d AS timestamp)) END END END FROM (SELECT CAST("
// Ends what QX_PQ_CREATED or QX_PQ_DATE opened; the parameter stands between them once and is
// named d, so the tests can read it repeatedly. For 2024-02-30 the pattern matches, but 2024-02-01
// plus a month less a day is the 29th, and 30 <= 29 fails. That CASE has no ELSE, so the result is
// NULL. With QX_PQ_CREATED, 2024-03-01T10:00:00+02:00 becomes 08:00:00 of that day. A NULL
// parameter fails the pattern and stays NULL.
#define QX_PQ_CREATED_END " AS text) AS d) AS created)"
// A date a peer sends for a column of its own (a key container's dates, a notification's): read
// as the column reads a valid text, a zone given but left out and seconds rounded. Closed by
// QX_PQ_CREATED_END.
#define QX_PQ_DATE                                                                                 \
    QX_PQ_STAMP_HEAD " ?([Zz]|[+-](0[0-9]|1[0-5])(:?[0-5][0-9])?)?)?$' THEN " QX_PQ_DAY_FITS           \
    "CAST(d AS timestamp(0)) END END FROM (SELECT CAST("

// Parameters are written :name for SQLite and #name# for PostgreSQL, and both texts of an entry
// must use the same names. Every PostgreSQL INSERT ends in RETURNING with the key column, which
// hands back the new row's id; the SQLite texts do not need it. An entry whose texts contain %s
// must give filter_fields, and an entry without %s must not. The %Y in QX_SQ_NOW is a percent sign
// too, so that macro stays out of filtered texts. Position in the table matters only for a
// repeated index.
constexpr statement statements[] = {
    // Message store.
    {sql_index::select_message_mail,
     "SELECT " QX_MSG_COLS " FROM messages_mail WHERE ( id > :id ) ORDER BY id;",
     "SELECT " QX_MSG_COLS " FROM messages_mail WHERE ( id > #id# ) ORDER BY id;"},
    // The pops read one row: the oldest after the cursor, the station's oldest mail.
    {sql_index::select_message_mail_id,
     "SELECT " QX_MSG_COLS " FROM messages_mail WHERE ( station_id = :station_id ) ORDER BY id LIMIT 1;",
     "SELECT " QX_MSG_COLS " FROM messages_mail WHERE ( station_id = #station_id# ) ORDER BY id LIMIT 1;"},
    {sql_index::select_message_mail_message_id,
     "SELECT " QX_MSG_COLS
     " FROM messages_mail WHERE station_id = :station_id AND message_id = :message_id ORDER BY id;",
     "SELECT " QX_MSG_COLS
     " FROM messages_mail WHERE station_id = #station_id# AND message_id = #message_id# ORDER BY id;"},
    {sql_index::select_message_agent,
     "SELECT " QX_MSG_COLS " FROM messages_agent WHERE ( id > :id AND attempts <= " QX_MSG_REPLAYS
     " ) ORDER BY id LIMIT 1;",
     "SELECT " QX_MSG_COLS " FROM messages_agent WHERE ( id > #id# AND attempts <= " QX_MSG_REPLAYS
     " ) ORDER BY id LIMIT 1;"},
    // A replay counts itself; no row is counted past the limit.
    {sql_index::update_message_agent_replay,
     "UPDATE messages_agent SET attempts = attempts + 1 WHERE id = :id AND attempts < " QX_MSG_REPLAYS ";",
     "UPDATE messages_agent SET attempts = attempts + 1 WHERE id = #id# AND attempts < " QX_MSG_REPLAYS ";"},
    // A row replayed that often is set aside: kept, never read again.
    {sql_index::update_message_agent_aside,
     "UPDATE messages_agent SET attempts = " QX_MSG_REPLAYS " + 1 WHERE id = :id;",
     "UPDATE messages_agent SET attempts = " QX_MSG_REPLAYS " + 1 WHERE id = #id#;"},
    {sql_index::select_message_agent_id,
     "SELECT " QX_MSG_COLS " FROM messages_agent WHERE ( station_id = :station_id ) ORDER BY id;",
     "SELECT " QX_MSG_COLS
     " FROM messages_agent WHERE ( station_id = #station_id# ) ORDER BY id;"},
    {sql_index::insert_message_mail,
     "INSERT INTO messages_mail ( station_id, message_id, message_size, message_iv, message_hash, "
     "message ) VALUES ( :station_id, :message_id, :message_size, :message_iv, :message_hash, "
     ":message );",
     "INSERT INTO messages_mail ( station_id, message_id, message_size, message_iv, message_hash, "
     "message ) VALUES ( #station_id#, #message_id#, #message_size#, #message_iv#, "
     "#message_hash#, #message# ) RETURNING id;"},
    {sql_index::insert_message_agent,
     "INSERT INTO messages_agent ( station_id, message_id, message_size, message_iv, "
     "message_hash, message ) VALUES ( :station_id, :message_id, :message_size, :message_iv, "
     ":message_hash, :message );",
     "INSERT INTO messages_agent ( station_id, message_id, message_size, message_iv, "
     "message_hash, message ) VALUES ( #station_id#, #message_id#, #message_size#, #message_iv#, "
     "#message_hash#, #message# ) RETURNING id;"},
    {sql_index::remove_message_agent, "DELETE FROM messages_agent WHERE ( id = :id );",
     "DELETE FROM messages_agent WHERE ( id = #id# );"},
    // A confirmation removes the confirming station's mail only.
    {sql_index::remove_message_mail,
     "DELETE FROM messages_mail WHERE ( station_id = :station_id AND message_id = :message_id );",
     "DELETE FROM messages_mail WHERE ( station_id = #station_id# AND message_id = #message_id# );"},
    // A confirmation removes the one row that was offered.
    {sql_index::remove_message_mail_row,
     "DELETE FROM messages_mail WHERE ( id = :id AND station_id = :station_id );",
     "DELETE FROM messages_mail WHERE ( id = #id# AND station_id = #station_id# );"},

    // Dictionaries.
    {sql_index::select_dic_event, "SELECT EvTypeID AS id, EvName AS name FROM dictionary_evtype;",
     "SELECT EvTypeID AS id, EvName AS name FROM dictionary_evtype;"},
    {sql_index::select_dic_res, "SELECT ResID AS id, ResName AS name FROM dictionary_res;",
     "SELECT ResID AS id, ResName AS name FROM dictionary_res;"},
    {sql_index::select_dic_alg, "SELECT AlgID AS id, AlgName AS name FROM dictionary_alg;",
     "SELECT AlgID AS id, AlgName AS name FROM dictionary_alg;"},
    {sql_index::select_dic_fstype,
     "SELECT FsTypeID AS id, FsTypeName AS name FROM dictionary_fstype;",
     "SELECT FsTypeID AS id, FsTypeName AS name FROM dictionary_fstype;"},
    {sql_index::select_dic_rectype, "SELECT TypeID AS id, TypeName AS name FROM dictionary_rectype;",
     "SELECT TypeID AS id, TypeName AS name FROM dictionary_rectype;"},
    {sql_index::select_dic_status,
     "SELECT StatusID AS id, StatusName AS name FROM dictionary_status;",
     "SELECT StatusID AS id, StatusName AS name FROM dictionary_status;"},
    {sql_index::select_dic_msg, "SELECT MsgID AS id, MsgMessage AS name FROM dictionary_msg;",
     "SELECT MsgID AS id, MsgMessage AS name FROM dictionary_msg;"},
    {sql_index::select_dic_cmd, "SELECT CmdID AS id, CmdName AS name FROM dictionary_cmd;",
     "SELECT CmdID AS id, CmdName AS name FROM dictionary_cmd;"},

    // Configuration, version and server key pair.
    {sql_index::select_config,
     "SELECT CfgID AS id, CfgDbVersion AS dbversion, CfgAppVersion AS appversion FROM config;",
     "SELECT CfgID AS id, CfgDbVersion AS dbversion, CfgAppVersion AS appversion FROM config;"},
    {sql_index::update_config, "UPDATE config SET CfgAppVersion = :appversion WHERE CfgID = 1;",
     "UPDATE config SET CfgAppVersion = #appversion# WHERE CfgID = 1;"},
    {sql_index::select_mainkeypair,
     "SELECT KpID AS id, KpKKP AS authKKP, KpPublicKey AS publicKey FROM main_keypair ORDER BY KpID;",
     "SELECT KpID AS id, KpKKP AS authKKP, KpPublicKey AS publicKey FROM main_keypair ORDER BY "
     "KpID;"},
    {sql_index::insert_mainkeypair,
     "INSERT INTO main_keypair (KpKKP, KpPublicKey) VALUES ( :authKKP, :publicKey );",
     "INSERT INTO main_keypair (KpKKP, KpPublicKey) VALUES ( #authKKP#, #publicKey# ) "
     "RETURNING KpID;"},

    // Administrators.
    {sql_index::select_admins_all,
     "SELECT AdminID AS id, AdminName AS userName, AdminLiveStatus AS liveStatus, AuthId AS "
     "authId, AdminBlocked AS isBlocked, AdminMainSecret AS mainSecret, AdminPublicKey AS "
     "publicKey, AdminPublicMainSecret AS publicMainSecret, AdminCreateDate AS createDate, "
     "AdminChangeDate AS changeDate FROM admins;",
     "SELECT AdminID AS id, AdminName AS userName, AdminLiveStatus AS liveStatus, AuthId AS "
     "authId, AdminBlocked AS isBlocked, AdminMainSecret AS mainSecret, AdminPublicKey AS "
     "publicKey, AdminPublicMainSecret AS publicMainSecret, AdminCreateDate AS createDate, "
     "AdminChangeDate AS changeDate FROM admins;"},
    {sql_index::insert_admins,
     "INSERT INTO admins (AdminName, AdminLiveStatus, AuthId, AdminBlocked, AdminMainSecret, "
     "AdminPublicKey, AdminPublicMainSecret, AdminCreateDate, AdminChangeDate) VALUES ( "
     ":userName, :liveStatus, :authId, :isBlocked, :mainSecret, :publicKey, :publicMainSecret, "
     QX_SQ_NOW ", " QX_SQ_NOW " );",
     "INSERT INTO admins (AdminName, AdminLiveStatus, AuthId, AdminBlocked, AdminMainSecret, "
     "AdminPublicKey, AdminPublicMainSecret, AdminCreateDate, AdminChangeDate) VALUES ( "
     "#userName#, #liveStatus#, #authId#, #isBlocked#, #mainSecret#, #publicKey#, "
     "#publicMainSecret#, NOW(), NOW() ) RETURNING AdminID;"},
    {sql_index::update_admin_secretkey,
     "UPDATE admins SET AdminMainSecret = :mainSecret WHERE AdminID = :id;",
     "UPDATE admins SET AdminMainSecret = #mainSecret# WHERE AdminID = #id#;"},
    {sql_index::select_auth_kkpid_admin,
     "SELECT auth.AuthID AS id, auth.AuthKParam AS authKParam, auth.AuthKKP AS authKKP, "
     "auth.AuthSymmKey AS authSymmKey FROM auth INNER JOIN admins ON admins.AuthID = auth.AuthID "
     "WHERE auth.AuthKKPId = :authKKPId AND admins.AdminLiveStatus = :liveStatus AND "
     "COALESCE(admins.AdminBlocked, 0) = 0;",
     "SELECT auth.AuthID AS id, auth.AuthKParam AS authKParam, auth.AuthKKP AS authKKP, "
     "auth.AuthSymmKey AS authSymmKey FROM auth INNER JOIN admins ON admins.AuthID = auth.AuthID "
     "WHERE auth.AuthKKPId = #authKKPId# AND admins.AdminLiveStatus = #liveStatus# AND "
     "NOT COALESCE(admins.AdminBlocked, FALSE);"},

    // Key containers.
    {sql_index::select_users_kkp,
     "SELECT auth.AuthId AS id, auth.AuthKKPId AS authKKPId, auth.AuthKKP AS authKKP, "
     "auth.AuthPublicKey AS authPublicKey FROM auth INNER JOIN users ON users.AuthId = "
     "auth.AuthId WHERE users.UserName = :userName;",
     "SELECT auth.AuthId AS id, auth.AuthKKPId AS authKKPId, auth.AuthKKP AS authKKP, "
     "auth.AuthPublicKey AS authPublicKey FROM auth INNER JOIN users ON users.AuthId = "
     "auth.AuthId WHERE users.UserName = #userName#;"},
    {sql_index::select_auth_kkpid,
     "SELECT AuthID AS id, AuthKParam AS authKParam, AuthSymmKey AS authSymmKey FROM auth WHERE "
     "AuthKKPId = :authKKPId;",
     "SELECT AuthID AS id, AuthKParam AS authKParam, AuthSymmKey AS authSymmKey FROM auth WHERE "
     "AuthKKPId = #authKKPId#;"},
    {sql_index::select_auth_kkpid_userid,
     "SELECT auth.AuthID AS id, auth.AuthKKPId AS authKKPId, auth.AuthCreateDate AS createDate, "
     "auth.AuthChangeDate AS changeDate FROM auth INNER JOIN users ON users.AuthID = auth.AuthID "
     "WHERE users.UserID = :userId;",
     "SELECT auth.AuthID AS id, auth.AuthKKPId AS authKKPId, auth.AuthCreateDate AS createDate, "
     "auth.AuthChangeDate AS changeDate FROM auth INNER JOIN users ON users.AuthID = auth.AuthID "
     "WHERE users.UserID = #userId#;"},
    {sql_index::select_auth_aws_kkpid_userid,
     "SELECT auth.AuthID AS id, auth.AuthKParam AS authKParam, auth.AuthKKPId AS authKKPId FROM "
     "auth INNER JOIN aws ON aws.AuthID = auth.AuthID INNER JOIN users ON users.AwID = aws.AwID "
     "WHERE users.UserID = :userId;",
     "SELECT auth.AuthID AS id, auth.AuthKParam AS authKParam, auth.AuthKKPId AS authKKPId FROM "
     "auth INNER JOIN aws ON aws.AuthID = auth.AuthID INNER JOIN users ON users.AwID = aws.AwID "
     "WHERE users.UserID = #userId#;"},
    {sql_index::select_auth_aws_kkpid,
     "SELECT aws.AwId AS id, auth.AuthKKP AS authKKP, auth.AuthCreateDate AS createDate, "
     "auth.AuthChangeDate AS changeDate FROM auth INNER JOIN aws ON aws.AuthID = auth.AuthID "
     "WHERE auth.AuthKKPId = :authKKPId;",
     "SELECT aws.AwId AS id, auth.AuthKKP AS authKKP, auth.AuthCreateDate AS createDate, "
     "auth.AuthChangeDate AS changeDate FROM auth INNER JOIN aws ON aws.AuthID = auth.AuthID "
     "WHERE auth.AuthKKPId = #authKKPId#;"},
    {sql_index::select_auth_aws_kkpid_awid,
     "SELECT auth.AuthID AS id, auth.AuthKParam AS authKParam, auth.AuthKKPId AS authKKPId FROM "
     "auth INNER JOIN aws ON aws.AuthID = auth.AuthID WHERE aws.AwID = :awId;",
     "SELECT auth.AuthID AS id, auth.AuthKParam AS authKParam, auth.AuthKKPId AS authKKPId FROM "
     "auth INNER JOIN aws ON aws.AuthID = auth.AuthID WHERE aws.AwID = #awId#;"},
    {sql_index::select_auth_aws_kkp_awid,
     "SELECT auth.AuthID AS id, aws.AwID AS awId, auth.AuthPublicKey AS authPublicKey FROM auth "
     "INNER JOIN aws ON aws.AuthID = auth.AuthID WHERE aws.AwID = :awId;",
     "SELECT auth.AuthID AS id, aws.AwID AS awId, auth.AuthPublicKey AS authPublicKey FROM auth "
     "INNER JOIN aws ON aws.AuthID = auth.AuthID WHERE aws.AwID = #awId#;"},
    {sql_index::select_auth_kkpid_agent,
     "SELECT auth.AuthID AS id, auth.AuthKParam AS authKParam, auth.AuthSymmKey AS authSymmKey "
     "FROM auth LEFT JOIN aws ON aws.AuthID = auth.AuthID AND aws.AwRecType IN (1, 3) AND "
     "aws.AwLiveStatus IN (1, 3) WHERE auth.AuthKKPId = :authKKPId;",
     "SELECT auth.AuthID AS id, auth.AuthKParam AS authKParam, auth.AuthSymmKey AS authSymmKey "
     "FROM auth LEFT JOIN aws ON aws.AuthID = auth.AuthID AND aws.AwRecType IN (1, 3) AND "
     "aws.AwLiveStatus IN (1, 3) WHERE auth.AuthKKPId = #authKKPId#;"},
    // The agents' handshake: a workstation in good standing (new or active, neither blocked nor
    // deleted).
    {sql_index::select_auth_kkpid_agent_active,
     "SELECT auth.AuthID AS id, auth.AuthKParam AS authKParam, auth.AuthSymmKey AS authSymmKey "
     "FROM auth INNER JOIN aws ON aws.AuthID = auth.AuthID WHERE auth.AuthKKPId = :authKKPId AND "
     "aws.AwRecType IN (1, 3) AND aws.AwLiveStatus IN (1, 3) AND aws.AwBlocked = 0 AND aws.AwIsDelete = 0;",
     "SELECT auth.AuthID AS id, auth.AuthKParam AS authKParam, auth.AuthSymmKey AS authSymmKey "
     "FROM auth INNER JOIN aws ON aws.AuthID = auth.AuthID WHERE auth.AuthKKPId = #authKKPId# AND "
     "aws.AwRecType IN (1, 3) AND aws.AwLiveStatus IN (1, 3) AND NOT aws.AwBlocked AND NOT aws.AwIsDelete;"},
    {sql_index::select_auth_afs_kkpid_afsid,
     "SELECT auth.AuthID AS id, auth.AuthKParam AS authKParam, auth.AuthKKPId AS authKKPId FROM "
     "auth INNER JOIN aws ON aws.AuthID = auth.AuthID WHERE aws.AwAfs = TRUE AND aws.AwID = "
     ":afsId;",
     "SELECT auth.AuthID AS id, auth.AuthKParam AS authKParam, auth.AuthKKPId AS authKKPId FROM "
     "auth INNER JOIN aws ON aws.AuthID = auth.AuthID WHERE aws.AwAfs = TRUE AND aws.AwID = "
     "#afsId#;"},
    {sql_index::insert_auth,
     "INSERT INTO auth ( AuthKKPId, AuthKKP, AuthKParam, AuthPublicKey, AuthCreateDate, "
     "AuthChangeDate ) VALUES ( :authKKPId, :authKKP, :authKParam, :authPublicKey, " QX_SQ_NOW
     ", " QX_SQ_NOW " );",
     "INSERT INTO auth ( AuthKKPId, AuthKKP, AuthKParam, AuthPublicKey, AuthCreateDate, "
     "AuthChangeDate ) VALUES ( #authKKPId#, #authKKP#, #authKParam#, #authPublicKey#, NOW(), "
     "NOW() ) RETURNING AuthID;"},
    {sql_index::update_auth_kkpid_symmkey,
     "UPDATE auth SET AuthSymmKey = :authSymmKey, AuthChangeDate = " QX_SQ_NOW
     " WHERE AuthKKPId = :authKKPId;",
     "UPDATE auth SET AuthSymmKey = #authSymmKey#, AuthChangeDate = NOW() WHERE AuthKKPId = "
     "#authKKPId#;"},
    // Empties the session key only when it is still the given one.
    {sql_index::update_auth_kkpid_symmkey_reset,
     "UPDATE auth SET AuthSymmKey = :authSymmKey, AuthChangeDate = " QX_SQ_NOW
     " WHERE AuthKKPId = :authKKPId AND AuthSymmKey = :oldSymmKey;",
     "UPDATE auth SET AuthSymmKey = #authSymmKey#, AuthChangeDate = NOW() WHERE AuthKKPId = "
     "#authKKPId# AND AuthSymmKey = #oldSymmKey#;"},
    {sql_index::update_auth_username,
     QX_AUTH_SET(":", "") ", AuthChangeDate = " QX_SQ_NOW
     " WHERE AuthID = (SELECT AuthId FROM users WHERE users.UserName = :userName);",
     QX_AUTH_SET("#", "#") ", AuthChangeDate = NOW() WHERE AuthID = (SELECT AuthId FROM users "
                           "WHERE users.UserName = #userName#);"},
    {sql_index::update_auth_id,
     QX_AUTH_SET(":", "") ", AuthChangeDate = " QX_SQ_NOW " WHERE AuthID = :id;",
     QX_AUTH_SET("#", "#") ", AuthChangeDate = NOW() WHERE AuthID = #id#;"},

    // Users.
    {sql_index::select_users_id, "SELECT " QX_USER_COLS " FROM users WHERE users.UserID = :id;",
     "SELECT " QX_USER_COLS " FROM users WHERE users.UserID = #id#;"},
    {sql_index::select_users_username,
     "SELECT " QX_USER_COLS " FROM users WHERE users.UserName = :userName;",
     "SELECT " QX_USER_COLS " FROM users WHERE users.UserName = #userName#;"},
    {sql_index::select_users_username_station_id,
     "SELECT users.UserID AS id, users.UserName AS userName, users.UserLiveStatus AS liveStatus, "
     "users.UserRecType AS recType, users.UserBlocked AS isBlocked, users.UserCreateDate AS "
     "createDate, users.AwId AS awId, users.AuthID AS authId, users.UserCreateKKPDate AS "
     "createKKPDate, users.UserExpiresKKPDate AS expiresKKPDate, users.UserChangeDate AS "
     "changeDate, users.UserLastSessionDate AS lastSessionDate FROM users INNER JOIN aws ON "
     "aws.AwId = users.AwID INNER JOIN auth ON auth.AuthID = aws.AuthID WHERE users.UserName = "
     ":userName AND users.AwID = " QX_STATION(":authKKPId") ";",
     "SELECT users.UserID AS id, users.UserName AS userName, users.UserLiveStatus AS liveStatus, "
     "users.UserRecType AS recType, users.UserBlocked AS isBlocked, users.UserCreateDate AS "
     "createDate, users.AwId AS awId, users.AuthID AS authId, users.UserCreateKKPDate AS "
     "createKKPDate, users.UserExpiresKKPDate AS expiresKKPDate, users.UserChangeDate AS "
     "changeDate, users.UserLastSessionDate AS lastSessionDate FROM users INNER JOIN aws ON "
     "aws.AwId = users.AwID INNER JOIN auth ON auth.AuthID = aws.AuthID WHERE users.UserName = "
     "#userName# AND users.AwID = " QX_STATION("#authKKPId#") ";"},
    {sql_index::select_users_all,
     "SELECT " QX_USER_COLS ", COUNT(*) OVER() AS totalCount FROM users ORDER BY UserID "
     QX_SQ_PAGE ";",
     "SELECT " QX_USER_COLS ", COUNT(*) OVER() AS totalCount FROM users ORDER BY UserID "
     QX_PQ_PAGE ";"},
    {sql_index::select_users_all_filter,
     "SELECT " QX_USER_COLS ", COUNT(*) OVER() AS totalCount FROM users WHERE ( %s ) ORDER BY "
     "UserID " QX_SQ_PAGE ";",
     "WITH cte_user AS ( SELECT " QX_USER_COLS " FROM users ) SELECT *, COUNT(*) OVER() AS "
     "totalCount FROM cte_user WHERE ( %s ) ORDER BY id " QX_PQ_PAGE ";",
     QX_USER_FIELDS},
    {sql_index::select_users_noblocked,
     "SELECT " QX_USER_COLS
     " FROM users WHERE UserBlocked = FALSE AND UserIsDelete = 0 AND UserID IN(:InList);",
     "SELECT " QX_USER_COLS
     " FROM users WHERE UserBlocked = FALSE AND UserIsDelete = FALSE AND UserID IN(#InList#);"},
    // The key-container dates as the agent sends them: SQLite keeps the text, PostgreSQL the time
    // stamp it reads or NULL (QX_PQ_DATE).
    {sql_index::insert_users,
     "INSERT INTO users (UserName, UserLiveStatus, UserRecType, AwID, AuthId, UserCreateKKPDate, "
     "UserExpiresKKPDate, UserCreateDate, UserChangeDate) VALUES ( :userName, :liveStatus, "
     ":recType, :awId, :authId, :createKKPDate, :expiresKKPDate, " QX_SQ_NOW ", " QX_SQ_NOW ");",
     "INSERT INTO users (UserName, UserLiveStatus, UserRecType, AwID, AuthId, UserCreateKKPDate, "
     "UserExpiresKKPDate, UserCreateDate, UserChangeDate) VALUES ( #userName#, #liveStatus#, "
     "#recType#, #awId#, #authId#, " QX_PQ_DATE "#createKKPDate#" QX_PQ_CREATED_END ", "
     QX_PQ_DATE "#expiresKKPDate#" QX_PQ_CREATED_END ", NOW(), NOW()) RETURNING UserID;"},
    {sql_index::insert_users_short,
     "INSERT INTO users (UserName, UserLiveStatus, UserRecType, AwID, AuthId, UserCreateDate, "
     "UserChangeDate) VALUES ( :userName, :liveStatus, :recType, :awId, :authId, " QX_SQ_NOW
     ", " QX_SQ_NOW ");",
     "INSERT INTO users (UserName, UserLiveStatus, UserRecType, AwID, AuthId, UserCreateDate, "
     "UserChangeDate) VALUES ( #userName#, #liveStatus#, #recType#, #awId#, #authId#, NOW(), "
     "NOW()) RETURNING UserID;"},
    {sql_index::update_user_set_livestatus,
     "UPDATE users SET UserLiveStatus = :liveStatus, UserChangeDate = " QX_SQ_NOW
     " WHERE UserID = :id;",
     "UPDATE users SET UserLiveStatus = #liveStatus#, UserChangeDate = NOW() WHERE UserID = "
     "#id#;"},
    {sql_index::update_user_set_blocked,
     "UPDATE users SET UserBlocked = :isBlocked, UserChangeDate = " QX_SQ_NOW
     " WHERE UserID = :id;",
     "UPDATE users SET UserBlocked = #isBlocked#, UserChangeDate = NOW() WHERE UserID = #id#;"},
    {sql_index::update_user,
     "UPDATE users SET UserCreateKKPDate = :createKKPDate, UserExpiresKKPDate = :expiresKKPDate, "
     "UserLiveStatus = :liveStatus, UserChangeDate = " QX_SQ_NOW " WHERE UserID = :id;",
     "UPDATE users SET UserCreateKKPDate = " QX_PQ_DATE "#createKKPDate#" QX_PQ_CREATED_END
     ", UserExpiresKKPDate = " QX_PQ_DATE "#expiresKKPDate#" QX_PQ_CREATED_END
     ", UserLiveStatus = #liveStatus#, UserChangeDate = LOCALTIMESTAMP WHERE UserID = #id#;"},

    // The enrolment checks of agent stations.
    {sql_index::select_aw_station,
     "SELECT aws.AwID AS id, aws.AwName AS hostName, aws.AwIP AS ip, aws.AwLiveStatus AS liveStatus, "
     "aws.AwBlocked AS isBlocked, aws.AwIsDelete AS isDelete, aws.AwAfs AS isAfs, auth.AuthKKP AS "
     "authKKP, auth.AuthKParam AS authKParam, auth.AuthPublicKey AS authPublicKey FROM aws INNER "
     "JOIN auth ON auth.AuthID = aws.AuthID WHERE auth.AuthKKPId = :authKKPId ORDER BY aws.AwID;",
     "SELECT aws.AwID AS id, aws.AwName AS hostName, aws.AwIP AS ip, aws.AwLiveStatus AS liveStatus, "
     "aws.AwBlocked AS isBlocked, aws.AwIsDelete AS isDelete, aws.AwAfs AS isAfs, auth.AuthKKP AS "
     "authKKP, auth.AuthKParam AS authKParam, auth.AuthPublicKey AS authPublicKey FROM aws INNER "
     "JOIN auth ON auth.AuthID = aws.AuthID WHERE auth.AuthKKPId = #authKKPId# ORDER BY aws.AwID;"},
    {sql_index::select_users_kkpid,
     "SELECT users.UserID AS id, users.UserName AS userName, users.AwID AS awId, users.AuthID AS "
     "authId, users.UserLiveStatus AS liveStatus, users.UserIsDelete AS isDelete, users.UserBlocked AS "
     "isBlocked, auth.AuthKKP AS "
     "authKKP, auth.AuthKParam AS authKParam, auth.AuthPublicKey AS authPublicKey FROM users INNER "
     "JOIN auth ON auth.AuthID = users.AuthID WHERE auth.AuthKKPId = "
     ":authKKPId ORDER BY users.UserID;",
     "SELECT users.UserID AS id, users.UserName AS userName, users.AwID AS awId, users.AuthID AS "
     "authId, users.UserLiveStatus AS liveStatus, users.UserIsDelete AS isDelete, users.UserBlocked AS "
     "isBlocked, auth.AuthKKP AS "
     "authKKP, auth.AuthKParam AS authKParam, auth.AuthPublicKey AS authPublicKey FROM users INNER "
     "JOIN auth ON auth.AuthID = users.AuthID WHERE auth.AuthKKPId = "
     "#authKKPId# ORDER BY users.UserID;"},
    {sql_index::select_users_username_station_live,
     "SELECT users.UserID AS id, users.UserName AS userName, users.AuthID AS authId FROM users "
     "WHERE users.UserName = :userName AND users.UserLiveStatus <> 2 AND users.UserIsDelete = 0 AND "
     "users.AwID = " QX_STATION(":authKKPId") " ORDER BY users.UserID;",
     "SELECT users.UserID AS id, users.UserName AS userName, users.AuthID AS authId FROM users "
     "WHERE users.UserName = #userName# AND users.UserLiveStatus <> 2 AND users.UserIsDelete = FALSE "
     "AND users.AwID = " QX_STATION("#authKKPId#") " ORDER BY users.UserID;"},
    {sql_index::select_reserved_name,
     "SELECT n.id AS id FROM (SELECT UserID AS id, UserName AS name, UserRecType AS recType FROM "
     "users UNION ALL SELECT AwID, AwName, AwRecType FROM aws) n WHERE n.recType = 3 AND n.name "
     "= :userName;",
     "SELECT n.id AS id FROM (SELECT UserID AS id, UserName AS name, UserRecType AS recType FROM "
     "users UNION ALL SELECT AwID, AwName, AwRecType FROM aws) n WHERE n.recType = 3 AND n.name "
     "= #userName#;"},

    // Workstations and file-system agents (aws rows with AwAfs set).
    {sql_index::select_aw_all,
     "SELECT " QX_AW_COLS ", COUNT(*) OVER() AS totalCount FROM aws WHERE AwAfs = FALSE ORDER BY "
     "AwID " QX_SQ_PAGE ";",
     "SELECT " QX_AW_COLS ", COUNT(*) OVER() AS totalCount FROM aws WHERE AwAfs = FALSE ORDER BY "
     "AwID " QX_PQ_PAGE ";"},
    {sql_index::select_aw_all_filter,
     "SELECT " QX_AW_COLS ", COUNT(*) OVER() AS totalCount FROM aws WHERE AwAfs = FALSE AND ( %s "
     ") ORDER BY AwID " QX_SQ_PAGE ";",
     "WITH cte_aws AS ( SELECT " QX_AW_COLS " FROM aws WHERE AwAfs = FALSE ) SELECT *, COUNT(*) "
     "OVER() AS totalCount FROM cte_aws WHERE ( %s ) ORDER BY id " QX_PQ_PAGE ";",
     QX_AW_FIELDS},
    {sql_index::select_aw_id,
     "SELECT " QX_AW_COLS ", AwAfs AS isAfs FROM aws WHERE (aws.AwID = :id);",
     "SELECT " QX_AW_COLS ", AwAfs AS isAfs FROM aws WHERE (aws.AwID = #id#);"},
    {sql_index::select_aw_liveStatus,
     "SELECT AwId AS id, " QX_AW_BASE_COLS " FROM aws WHERE ( aws.AwLiveStatus = :liveStatus ) AND "
     "AwAfs = FALSE AND AwIsDelete = 0 ORDER BY AwID;",
     "SELECT AwId AS id, " QX_AW_BASE_COLS " FROM aws WHERE ( aws.AwLiveStatus = #liveStatus# ) "
     "AND AwAfs = FALSE AND AwIsDelete = FALSE ORDER BY AwID;"},
    {sql_index::select_aw_noblocked,
     "SELECT " QX_AW_COLS
     " FROM aws WHERE AwBlocked = FALSE AND AwIsDelete = 0 AND AwID IN(:InList);",
     "SELECT " QX_AW_COLS
     " FROM aws WHERE AwBlocked = FALSE AND AwIsDelete = FALSE AND AwID IN(#InList#);"},
    {sql_index::select_afs_all,
     "SELECT " QX_AFS_COLS ", COUNT(*) OVER() AS totalCount FROM aws WHERE AwAfs = TRUE ORDER BY "
     "AwID " QX_SQ_PAGE ";",
     "SELECT " QX_AFS_COLS ", COUNT(*) OVER() AS totalCount FROM aws WHERE AwAfs = TRUE ORDER BY "
     "AwID " QX_PQ_PAGE ";"},
    {sql_index::select_afs_all_filter,
     "SELECT " QX_AFS_COLS ", COUNT(*) OVER() AS totalCount FROM aws WHERE AwAfs = TRUE AND ( %s "
     ") ORDER BY AwID " QX_SQ_PAGE ";",
     "WITH cte_aws AS ( SELECT " QX_AFS_COLS " FROM aws WHERE AwAfs = TRUE ) SELECT *, COUNT(*) "
     "OVER() AS totalCount FROM cte_aws WHERE ( %s ) ORDER BY id " QX_PQ_PAGE ";",
     QX_AFS_FIELDS},
    {sql_index::insert_aws,
     "INSERT INTO aws ( AuthId, AwName, AwLiveStatus, AwRecType, AwIP, AwBlocked, AwCreateDate, "
     "AwChangeDate ) VALUES ( :authId, :hostName, :liveStatus, :recType, :ip, 0, " QX_SQ_NOW
     ", " QX_SQ_NOW " );",
     "INSERT INTO aws ( AuthId, AwName, AwLiveStatus, AwRecType, AwIP, AwBlocked, AwCreateDate, "
     "AwChangeDate ) VALUES ( #authId#, #hostName#, #liveStatus#, #recType#, #ip#, FALSE, NOW(), "
     "NOW() ) RETURNING AwID;"},
    {sql_index::insert_afs,
     "INSERT INTO aws ( AuthId, AwName, AwLiveStatus, AwIP, AwCreateDate, AwChangeDate, AwAfs, "
     "AwBlocked, AwRecType ) VALUES ( :authId, :hostName, :liveStatus, :ip, " QX_SQ_NOW
     ", " QX_SQ_NOW ", TRUE, FALSE, 1 );",
     "INSERT INTO aws ( AuthId, AwName, AwLiveStatus, AwIP, AwCreateDate, AwChangeDate, AwAfs, "
     "AwBlocked, AwRecType ) VALUES ( #authId#, #hostName#, #liveStatus#, #ip#, NOW(), NOW(), "
     "TRUE, FALSE, 1 ) RETURNING AwID;"},
    {sql_index::update_aw_diagstatus,
     "UPDATE aws SET AwDiagStatus = :diagStatus, AwChangeDate = " QX_SQ_NOW
     " WHERE aws.AwID = " QX_STATION(":authKKPId") ";",
     "UPDATE aws SET AwDiagStatus = #diagStatus#, AwChangeDate = NOW() WHERE aws.AwID = "
     QX_STATION("#authKKPId#") ";"},
    {sql_index::update_aw_diaglisting,
     "UPDATE aws SET AwDiagListing = :diagListing, AwChangeDate = " QX_SQ_NOW
     " WHERE aws.AwID = " QX_STATION(":authKKPId") ";",
     "UPDATE aws SET AwDiagListing = #diagListing#, AwChangeDate = NOW() WHERE aws.AwID = "
     QX_STATION("#authKKPId#") ";"},
    {sql_index::update_aw_host,
     "UPDATE aws SET AwIP = :ip, AwName = :hostName, AwChangeDate = " QX_SQ_NOW
     " WHERE aws.AwID = " QX_STATION(":authKKPId") ";",
     "UPDATE aws SET AwIP = #ip#, AwName = #hostName#, AwChangeDate = NOW() WHERE aws.AwID = "
     QX_STATION("#authKKPId#") ";"},

    // Reading resources.
    {sql_index::select_resource_userid_livestatus,
     "SELECT " QX_USERS_RES_COLS " " QX_USERS_RES_FROM
     " WHERE resources.ResID = :id AND resources.ResLiveStatus = :liveStatus ORDER BY 1, 2;",
     "SELECT " QX_USERS_RES_COLS " " QX_USERS_RES_FROM
     " WHERE resources.ResID = #id# AND resources.ResLiveStatus = #liveStatus# ORDER BY 1, 2;"},
    {sql_index::select_resource_awsid_livestatus,
     "SELECT " QX_AWS_RES_COLS " " QX_AWS_RES_FROM
     " WHERE resources.ResID = :id AND resources.ResLiveStatus = :liveStatus ORDER BY 1, 2;",
     "SELECT " QX_AWS_RES_COLS " " QX_AWS_RES_FROM
     " WHERE resources.ResID = #id# AND resources.ResLiveStatus = #liveStatus# ORDER BY 1, 2;"},
    {sql_index::select_resources_userid,
     "SELECT " QX_USERS_RES_COLS " " QX_USERS_RES_FROM
     " WHERE resources.ResIsDelete = 0 AND users_resources.UsersResUserID = :id ORDER BY resources.ResID;",
     "SELECT " QX_USERS_RES_COLS " " QX_USERS_RES_FROM
     " WHERE resources.ResIsDelete = FALSE AND users_resources.UsersResUserID = #id# ORDER BY resources.ResID;"},
    {sql_index::select_resources_awid,
     "SELECT " QX_AWS_RES_COLS
     " FROM resources INNER JOIN aws_resources ON resources.ResID = aws_resources.AwsResResID "
     "INNER JOIN aws ON aws.AwID = aws_resources.AwsResAwID " QX_KEY_JOIN
     " WHERE resources.ResIsDelete = 0 AND aws_resources.AwsResAwID = :id ORDER BY resources.ResID;",
     "SELECT " QX_AWS_RES_COLS
     " FROM resources INNER JOIN aws_resources ON resources.ResID = aws_resources.AwsResResID "
     "INNER JOIN aws ON aws.AwID = aws_resources.AwsResAwID " QX_KEY_JOIN
     " WHERE resources.ResIsDelete = FALSE AND aws_resources.AwsResAwID = #id# ORDER BY resources.ResID;"},
    {sql_index::select_resources_awid_livestatus,
     "SELECT " QX_AWS_RES_COLS
     " FROM resources INNER JOIN aws_resources ON resources.ResID = aws_resources.AwsResResID "
     "INNER JOIN aws ON aws.AwID = aws_resources.AwsResAwID " QX_KEY_JOIN
     " WHERE resources.ResIsDelete = 0 AND aws_resources.AwsResAwID = :id AND "
     "resources.ResLiveStatus = :liveStatus ORDER BY resources.ResID;",
     "SELECT " QX_AWS_RES_COLS
     " FROM resources INNER JOIN aws_resources ON resources.ResID = aws_resources.AwsResResID "
     "INNER JOIN aws ON aws.AwID = aws_resources.AwsResAwID " QX_KEY_JOIN
     " WHERE resources.ResIsDelete = FALSE AND aws_resources.AwsResAwID = #id# AND "
     "resources.ResLiveStatus = #liveStatus# ORDER BY resources.ResID;"},
    {sql_index::select_resource_user_uuid,
     "SELECT resources.ResID AS id, users_resources.UsersResUserID AS userId, " QX_RES_COLS
     " FROM resources INNER JOIN users_resources ON resources.ResID = "
     "users_resources.UsersResResID " QX_KEY_JOIN " WHERE resources.ResUUID = :uuid;",
     "SELECT resources.ResID AS id, users_resources.UsersResUserID AS userId, " QX_RES_COLS
     " FROM resources INNER JOIN users_resources ON resources.ResID = "
     "users_resources.UsersResResID " QX_KEY_JOIN " WHERE resources.ResUUID = #uuid#;"},
    {sql_index::select_resource_aw_uuid,
     "SELECT " QX_AWS_RES_COLS " " QX_AWS_RES_FROM " WHERE resources.ResUUID = :uuid;",
     "SELECT " QX_AWS_RES_COLS " " QX_AWS_RES_FROM " WHERE resources.ResUUID = #uuid#;"},
    {sql_index::select_resource_aws_all_filter,
     "SELECT resources.ResID AS id, " QX_RES_COLS
     ", COUNT(*) OVER() AS totalCount FROM resources " QX_KEY_JOIN
     " WHERE resources.ResID IN (SELECT AwsResResID FROM aws_resources) AND ( %s ) ORDER BY resources.ResID " QX_SQ_PAGE
     ";",
     "WITH cte_aws AS ( SELECT resources.ResID AS id, " QX_RES_COLS " FROM resources " QX_KEY_JOIN
     " WHERE resources.ResID IN (SELECT aws_resources.AwsResResID FROM aws_resources) ) SELECT "
     "*, COUNT(*) OVER() AS totalCount FROM cte_aws WHERE ( %s ) ORDER BY id " QX_PQ_PAGE ";",
     QX_RES_FIELDS},
    {sql_index::select_resource_aws_all,
     "SELECT resources.ResID AS id, " QX_RES_COLS
     ", COUNT(*) OVER() AS totalCount FROM resources " QX_KEY_JOIN
     " WHERE resources.ResID IN (SELECT AwsResResID FROM aws_resources) ORDER BY resources.ResID "
     QX_SQ_PAGE ";",
     "SELECT resources.ResID AS id, " QX_RES_COLS
     ", COUNT(*) OVER() AS totalCount FROM resources " QX_KEY_JOIN
     " WHERE resources.ResID IN (SELECT aws_resources.AwsResResID FROM aws_resources) ORDER BY "
     "resources.ResID " QX_PQ_PAGE ";"},
    {sql_index::select_resource_users_all,
     "SELECT " QX_USERS_RES_COLS ", COUNT(*) OVER() AS totalCount " QX_USERS_RES_FROM
     " ORDER BY resources.ResID, users_resources.UsersResID " QX_SQ_PAGE ";",
     "SELECT " QX_USERS_RES_COLS ", COUNT(*) OVER() AS totalCount " QX_USERS_RES_FROM
     " ORDER BY resources.ResID, users_resources.UsersResID " QX_PQ_PAGE ";"},
    {sql_index::select_resource_users_all_filter,
     "SELECT " QX_USERS_RES_COLS ", COUNT(*) OVER() AS totalCount " QX_USERS_RES_FROM
     " WHERE ( %s ) ORDER BY resources.ResID, users_resources.UsersResID " QX_SQ_PAGE ";",
     "WITH cte_users_resource AS ( SELECT " QX_USERS_RES_COLS " " QX_USERS_RES_FROM
     " ) SELECT *, COUNT(*) OVER() AS totalCount FROM cte_users_resource WHERE ( %s ) ORDER BY "
     "id, userId " QX_PQ_PAGE ";",
     QX_RES_FIELDS ", userId, userName"},
    // One row per resource: SQLite groups by id, PostgreSQL keeps the first row of each id.
    // The filter applies before the rows are reduced, the count after.
    {sql_index::select_resource_all,
     "SELECT " QX_ALL_RES_COLS ", COUNT(*) OVER() AS totalCount " QX_ALL_RES_FROM
     " GROUP BY id ORDER BY id " QX_SQ_PAGE ";",
     "SELECT *, COUNT(*) OVER() AS totalCount FROM ( SELECT DISTINCT ON (resources.ResID) "
     QX_ALL_RES_COLS " " QX_ALL_RES_FROM " ORDER BY resources.ResID ) AS cte_resource ORDER BY "
     "id " QX_PQ_PAGE ";"},
    {sql_index::select_resource_all_filter,
     "SELECT " QX_ALL_RES_COLS ", COUNT(*) OVER() AS totalCount " QX_ALL_RES_FROM
     " WHERE ( %s ) GROUP BY id ORDER BY id " QX_SQ_PAGE ";",
     "WITH cte_resource AS ( SELECT " QX_ALL_RES_COLS " " QX_ALL_RES_FROM
     " ) SELECT *, COUNT(*) OVER() AS totalCount FROM ( SELECT DISTINCT ON (id) * FROM "
     "cte_resource WHERE ( %s ) ORDER BY id ) AS cte_page ORDER BY id " QX_PQ_PAGE ";",
     QX_RES_FIELDS ", userId, awId, afsId"},
    {sql_index::select_resource_aws_type,
     "SELECT " QX_AWS_RES_COLS " " QX_AWS_RES_FROM
     " WHERE resources.ResIsDelete = 0 AND resources.ResType = :resType;",
     "SELECT " QX_AWS_RES_COLS " " QX_AWS_RES_FROM
     " WHERE resources.ResIsDelete = FALSE AND resources.ResType = #resType#;"},
    {sql_index::select_resource_user_type,
     "SELECT resources.ResID AS id, users_resources.UsersResUserID AS userId, " QX_RES_COLS
     " FROM resources INNER JOIN users_resources ON resources.ResID = "
     "users_resources.UsersResResID " QX_KEY_JOIN
     " WHERE resources.ResIsDelete = 0 AND resources.ResType = :resType;",
     "SELECT resources.ResID AS id, users_resources.UsersResUserID AS userId, " QX_RES_COLS
     " FROM resources INNER JOIN users_resources ON resources.ResID = "
     "users_resources.UsersResResID " QX_KEY_JOIN
     " WHERE resources.ResIsDelete = FALSE AND resources.ResType = #resType#;"},
    {sql_index::select_resource_type,
     "SELECT resources.ResID AS id, " QX_RES_COLS " FROM resources " QX_KEY_JOIN
     " WHERE resources.ResIsDelete = 0 AND resources.ResType = :resType ORDER BY resources.ResID;",
     "SELECT resources.ResID AS id, " QX_RES_COLS " FROM resources " QX_KEY_JOIN
     " WHERE resources.ResIsDelete = FALSE AND resources.ResType = #resType# ORDER BY resources.ResID;"},
    {sql_index::select_resources_awid_type,
     "SELECT resources.ResID AS id, " QX_RES_COLS " " QX_AWS_RES_FROM
     " WHERE resources.ResIsDelete = 0 AND resources.ResType = :resType AND "
     "aws_resources.AwsResAwID = :awId ORDER BY resources.ResID;",
     "SELECT resources.ResID AS id, " QX_RES_COLS " " QX_AWS_RES_FROM
     " WHERE resources.ResIsDelete = FALSE AND resources.ResType = #resType# AND "
     "aws_resources.AwsResAwID = #awId# ORDER BY resources.ResID;"},
    {sql_index::select_resource_afs_uuid,
     "SELECT resources.ResID AS id, afs_resources.AfsResResID AS resId, " QX_RES_COLS " "
     QX_AFS_RES_FROM " WHERE resources.ResUUID = :uuid;",
     "SELECT resources.ResID AS id, afs_resources.AfsResResID AS resId, " QX_RES_COLS " "
     QX_AFS_RES_FROM " WHERE resources.ResUUID = #uuid#;"},
    {sql_index::select_afs_resources_all,
     "SELECT " QX_AFS_RES_COLS ", COUNT(*) OVER() AS totalCount " QX_AFS_RES_FROM
     " GROUP BY id ORDER BY id " QX_SQ_PAGE ";",
     "SELECT *, COUNT(*) OVER() AS totalCount FROM ( SELECT DISTINCT ON (resources.ResID) "
     QX_AFS_RES_COLS " " QX_AFS_RES_FROM " ORDER BY resources.ResID ) AS cte_afs ORDER BY id "
     QX_PQ_PAGE ";"},
    {sql_index::select_afs_resources_filter,
     "SELECT " QX_AFS_RES_COLS ", COUNT(*) OVER() AS totalCount " QX_AFS_RES_FROM
     " WHERE ( %s ) GROUP BY id ORDER BY id " QX_SQ_PAGE ";",
     "WITH cte_afs AS ( SELECT " QX_AFS_RES_COLS " " QX_AFS_RES_FROM
     " ) SELECT *, COUNT(*) OVER() AS totalCount FROM ( SELECT DISTINCT ON (id) * FROM cte_afs "
     "WHERE ( %s ) ORDER BY id ) AS cte_page ORDER BY id " QX_PQ_PAGE ";",
     QX_RES_FIELDS ", afsId"},
    {sql_index::select_aws_resources_resid,
     "SELECT AwsResID AS id, AwsResAwID AS awId, AwsResResID AS resId FROM aws_resources WHERE "
     "AwsResResID = :resId;",
     "SELECT AwsResID AS \"id\", AwsResAwID AS \"awId\", AwsResResID AS \"resId\" FROM "
     "aws_resources WHERE AwsResResID = #resId#;"},

    // Writing resources and their links.
    {sql_index::insert_resource,
     "INSERT INTO resources (ResTemplateID, ResAlgID, ResUUID, ResAccess, ResFolder, ResType, "
     "ResSize, ResFSType, ResMountPoint, ResDescription, ResLiveStatus, ResName, ResInitStatus, "
     "ResPrepRequired, ResCreateDate, ResChangeDate) VALUES (:templateId, :algId, :uuid, "
     ":access, :folder, :resType, :size, :fsType, :mountPoint, :description, :liveStatus, :name, "
     ":initStatus, :preprequired, " QX_SQ_NOW ", " QX_SQ_NOW ");",
     "INSERT INTO resources (ResTemplateID, ResAlgID, ResUUID, ResAccess, ResFolder, ResType, "
     "ResSize, ResFSType, ResMountPoint, ResDescription, ResLiveStatus, ResName, ResInitStatus, "
     "ResPrepRequired, ResCreateDate, ResChangeDate) VALUES (#templateId#, #algId#, #uuid#, "
     "#access#, #folder#, #resType#, #size#, #fsType#, #mountPoint#, #description#, "
     "#liveStatus#, #name#, #initStatus#, #preprequired#, NOW(), NOW()) RETURNING ResID;"},
    {sql_index::insert_aws_resources,
     "INSERT INTO aws_resources (AwsResResID, AwsResAwID) VALUES (:id, :awId);",
     "INSERT INTO aws_resources (AwsResResID, AwsResAwID) VALUES (#id#, #awId#) RETURNING "
     "AwsResID;"},
    {sql_index::insert_aws_resources_stationid,
     "INSERT INTO aws_resources (AwsResResID, AwsResAwID) VALUES (:resId, " QX_STATION(
         ":authKKPId") " );",
     "INSERT INTO aws_resources (AwsResResID, AwsResAwID) VALUES (#resId#, " QX_STATION(
         "#authKKPId#") " ) RETURNING AwsResID;"},
    {sql_index::insert_aws_resources_awid,
     "INSERT INTO aws_resources (AwsResResID, AwsResAwID) VALUES (:resId, :awId );",
     "INSERT INTO aws_resources (AwsResResID, AwsResAwID) VALUES (#resId#, #awId# ) RETURNING "
     "AwsResID;"},
    {sql_index::insert_users_resources,
     "INSERT INTO users_resources (UsersResResID, UsersResUserID) VALUES (:id, :userId);",
     "INSERT INTO users_resources (UsersResResID, UsersResUserID) VALUES (#id#, #userId#) "
     "RETURNING UsersResID;"},
    {sql_index::insert_afs_resources_stationid,
     "INSERT INTO afs_resources (AfsResResID, AfsResAfsID) VALUES (:resId, (SELECT aws.AwID FROM "
     "aws INNER JOIN auth ON aws.AuthID = auth.AuthID WHERE AwAfs = TRUE AND auth.AuthKKPId = "
     ":authKKPId) );",
     "INSERT INTO afs_resources (AfsResResID, AfsResAfsID) VALUES (#resId#, (SELECT aws.AwID "
     "FROM aws INNER JOIN auth ON aws.AuthID = auth.AuthID WHERE AwAfs = TRUE AND auth.AuthKKPId "
     "= #authKKPId#) ) RETURNING AfsResID;"},
    {sql_index::update_resource,
     "UPDATE resources SET ResAlgID = :algId, ResSize = :size, ResFSType = :fsType, "
     "ResMountPoint = :mountPoint, ResDescription = :description, ResAccess = :access, "
     "ResFolder = :folder, ResName = :name, ResLiveStatus = :liveStatus, ResInitStatus = "
     ":initStatus, ResChangeDate = " QX_SQ_NOW " WHERE ResUUID = :uuid;",
     "UPDATE resources SET ResAlgID = #algId#, ResSize = #size#, ResFSType = #fsType#, "
     "ResMountPoint = #mountPoint#, ResDescription = #description#, ResAccess = #access#, "
     "ResFolder = #folder#, ResName = #name#, ResLiveStatus = #liveStatus#, ResInitStatus = "
     "#initStatus#, ResChangeDate = NOW() WHERE ResUUID = #uuid#;"},
    {sql_index::update_resource_id_discard,
     "UPDATE resources SET ResIsDelete = 1, ResLiveStatus = 2, ResChangeDate = " QX_SQ_NOW
     " WHERE ResID = :id;",
     "UPDATE resources SET ResIsDelete = TRUE, ResLiveStatus = 2, ResChangeDate = NOW() WHERE "
     "ResID = #id#;"},
    {sql_index::update_resource_id_livestatus,
     "UPDATE resources SET ResLiveStatus = :liveStatus, ResChangeDate = " QX_SQ_NOW
     " WHERE ResID = :id;",
     "UPDATE resources SET ResLiveStatus = #liveStatus#, ResChangeDate = NOW() WHERE ResID = "
     "#id#;"},

    // Resource keys.
    {sql_index::select_resources_uuid_cipherkey,
     "SELECT resources.ResID AS id, resource_keys.ResKeyCipherKey AS cipherKey, resources.ResUUID "
     "AS uuid, resources.ResType AS resType FROM resources INNER JOIN resource_keys ON "
     "resource_keys.ResID = resources.ResID AND resource_keys.ResCurrent = TRUE WHERE "
     "resources.ResIsDelete = 0 AND resources.ResUUID = :uuid;",
     "SELECT resources.ResID AS id, resource_keys.ResKeyCipherKey AS cipherKey, resources.ResUUID "
     "AS uuid, resources.ResType AS resType FROM resources INNER JOIN resource_keys ON "
     "resource_keys.ResID = resources.ResID AND resource_keys.ResCurrent = TRUE WHERE "
     "resources.ResIsDelete = FALSE AND resources.ResUUID = #uuid#;"},
    {sql_index::select_resources_uuid_cipherkeykkp,
     "SELECT resources.ResID AS id, resource_keys.ResKeyCipherKeyKkp AS cipherKeyKkp, "
     "resources.ResUUID AS uuid, resources.ResType AS resType FROM resources INNER JOIN "
     "resource_keys ON resource_keys.ResID = resources.ResID AND resource_keys.ResCurrent = TRUE "
     "WHERE resources.ResIsDelete = 0 AND resources.ResUUID = :uuid;",
     "SELECT resources.ResID AS id, resource_keys.ResKeyCipherKeyKkp AS cipherKeyKkp, "
     "resources.ResUUID AS uuid, resources.ResType AS resType FROM resources INNER JOIN "
     "resource_keys ON resource_keys.ResID = resources.ResID AND resource_keys.ResCurrent = TRUE "
     "WHERE resources.ResIsDelete = FALSE AND resources.ResUUID = #uuid#;"},
    {sql_index::select_resources_id_cipherkey,
     "SELECT resources.ResID AS id, resource_keys.ResKeyCipherKey AS cipherKey, resources.ResUUID "
     "AS uuid, resources.ResType AS resType, resources.ResName AS name FROM resources INNER JOIN "
     "resource_keys ON resource_keys.ResID = resources.ResID AND resource_keys.ResCurrent = TRUE "
     "WHERE resources.ResIsDelete = 0 AND resources.ResID = :id;",
     "SELECT resources.ResID AS id, resource_keys.ResKeyCipherKey AS cipherKey, resources.ResUUID "
     "AS uuid, resources.ResType AS resType, resources.ResName AS name FROM resources INNER JOIN "
     "resource_keys ON resource_keys.ResID = resources.ResID AND resource_keys.ResCurrent = TRUE "
     "WHERE resources.ResIsDelete = FALSE AND resources.ResID = #id#;"},
    {sql_index::insert_resource_key,
     "INSERT INTO resource_keys (ResKeyCipherKey, ResID, ResKeyExported, ResCurrent, "
     "ResKeyCreateDate) VALUES(:cipherKey, (SELECT resources.ResID FROM resources WHERE "
     "resources.ResUUID = :uuid), 0, TRUE, " QX_SQ_NOW ");",
     "INSERT INTO resource_keys (ResKeyCipherKey, ResID, ResKeyExported, ResCurrent, "
     "ResKeyCreateDate) VALUES(#cipherKey#, (SELECT resources.ResID FROM resources WHERE "
     "resources.ResUUID = #uuid#), 0, TRUE, NOW()) RETURNING ResKeyID;"},
    {sql_index::insert_resource_keykkp,
     "INSERT INTO resource_keys (ResKeyCipherKeyKkp, ResID, ResKeyExported, ResCurrent, "
     "ResKeyCreateDate) VALUES(:cipherKeyKkp, (SELECT resources.ResID FROM resources WHERE "
     "resources.ResUUID = :uuid), 0, TRUE, " QX_SQ_NOW ");",
     "INSERT INTO resource_keys (ResKeyCipherKeyKkp, ResID, ResKeyExported, ResCurrent, "
     "ResKeyCreateDate) VALUES(#cipherKeyKkp#, (SELECT resources.ResID FROM resources WHERE "
     "resources.ResUUID = #uuid#), 0, TRUE, NOW()) RETURNING ResKeyID;"},
    {sql_index::update_resource_key_exported,
     "UPDATE resource_keys SET ResKeyExported = ResKeyExported + 1 WHERE ResID = (SELECT "
     "resources.ResID FROM resources WHERE ResIsDelete = 0 AND resources.ResUUID = :uuid ) AND "
     "ResCurrent = TRUE;",
     "UPDATE resource_keys SET ResKeyExported = ResKeyExported + 1 WHERE ResID = (SELECT "
     "resources.ResID FROM resources WHERE ResIsDelete = FALSE AND resources.ResUUID = #uuid# ) "
     "AND ResCurrent = TRUE;"},
    {sql_index::update_resource_keykkp,
     "UPDATE resource_keys SET ResCurrent = FALSE WHERE ResID = (SELECT resources.ResID FROM "
     "resources WHERE ResIsDelete = 0 AND resources.ResUUID = :uuid);",
     "UPDATE resource_keys SET ResCurrent = FALSE WHERE ResID = (SELECT resources.ResID FROM "
     "resources WHERE ResIsDelete = FALSE AND resources.ResUUID = #uuid#);"},

    // Resource journal.
    {sql_index::select_resources_journal_uuid,
     "SELECT " QX_JOURNAL_COLS " " QX_JOURNAL_FROM
     " WHERE resources.ResUUID = :uuid ORDER BY resource_journal.ResJID;",
     "SELECT " QX_JOURNAL_COLS " " QX_JOURNAL_FROM
     " WHERE resources.ResUUID = #uuid# ORDER BY resource_journal.ResJID;"},
    {sql_index::select_resources_journal_filter,
     "SELECT " QX_JOURNAL_COLS ", COUNT(*) OVER() AS totalCount " QX_JOURNAL_FROM
     " WHERE ( %s ) ORDER BY resource_journal.ResJID " QX_SQ_PAGE ";",
     "WITH cte_resources_journal AS ( SELECT " QX_JOURNAL_COLS " " QX_JOURNAL_FROM
     " ) SELECT *, COUNT(*) OVER() AS totalCount FROM cte_resources_journal WHERE ( %s ) ORDER BY "
     "id " QX_PQ_PAGE ";",
     QX_JOURNAL_FIELDS},
    {sql_index::insert_resource_journal,
     "INSERT INTO resource_journal ( MsgID, ResID, ResJCreateDate ) VALUES ( :msgId, (SELECT "
     "ResID FROM resources WHERE ResUUID = :uuid ), " QX_SQ_NOW " );",
     "INSERT INTO resource_journal ( MsgID, ResID, ResJCreateDate ) VALUES ( #msgId#, (SELECT "
     "ResID FROM resources WHERE ResUUID = #uuid# ), NOW() ) RETURNING ResJID;"},

    // Access lists.
    {sql_index::select_access_list_station_id,
     "SELECT ResID AS id, AwID AS awId, ResPKeyCipherKey AS authKKP, ResPKeyCreateDate AS "
     "createDate FROM resource_pubkeys WHERE ResID = :resId AND AwID = " QX_STATION(
         ":authKKPId") ";",
     "SELECT ResID AS id, AwID AS awId, ResPKeyCipherKey AS authKKP, ResPKeyCreateDate AS "
     "createDate FROM resource_pubkeys WHERE ResID = #resId# AND AwID = " QX_STATION(
         "#authKKPId#") ";"},
    // A workstation's list in key-row order: the same list reads the same each time.
    {sql_index::select_access_lists_awid,
     "SELECT " QX_ACCESS_COLS " " QX_ACCESS_FROM
     " WHERE resource_pubkeys.AwID = :awId AND resources.ResIsDelete = 0 ORDER BY "
     "resource_pubkeys.ResPKeyID;",
     "SELECT " QX_ACCESS_COLS " " QX_ACCESS_FROM
     " WHERE resource_pubkeys.AwID = #awId# AND resources.ResIsDelete = FALSE ORDER BY "
     "resource_pubkeys.ResPKeyID;"},
    // Deleted resources' entries too: what revoking every entry of a workstation removes.
    {sql_index::select_access_lists_awid_all,
     "SELECT " QX_ACCESS_COLS " " QX_ACCESS_FROM
     " WHERE resource_pubkeys.AwID = :awId ORDER BY resource_pubkeys.ResPKeyID;",
     "SELECT " QX_ACCESS_COLS " " QX_ACCESS_FROM
     " WHERE resource_pubkeys.AwID = #awId# ORDER BY resource_pubkeys.ResPKeyID;"},
    {sql_index::select_access_lists_awid_resid,
     "SELECT " QX_ACCESS_COLS " " QX_ACCESS_FROM
     " WHERE resource_pubkeys.AwID = :awId AND resources.ResID = :resId ORDER BY "
     "resource_pubkeys.ResPKeyID;",
     "SELECT " QX_ACCESS_COLS " " QX_ACCESS_FROM
     " WHERE resource_pubkeys.AwID = #awId# AND resources.ResID = #resId# ORDER BY "
     "resource_pubkeys.ResPKeyID;"},
    {sql_index::insert_access_list_stationid,
     "INSERT INTO resource_pubkeys ( ResID, AwID, ResPKeyCipherKey, ResPKeyCreateDate ) VALUES "
     "(:resId, " QX_STATION(":authKKPId") ", :authKKP, " QX_SQ_NOW ");",
     "INSERT INTO resource_pubkeys ( ResID, AwID, ResPKeyCipherKey, ResPKeyCreateDate ) VALUES "
     "(#resId#, " QX_STATION("#authKKPId#") ", #authKKP#, NOW()) RETURNING ResPKeyID;"},
    {sql_index::insert_access_list_awid,
     "INSERT INTO resource_pubkeys ( ResID, AwID, ResPKeyCipherKey, ResPKeyCreateDate ) VALUES "
     "(:resId, :awId, :authKKP, " QX_SQ_NOW ");",
     "INSERT INTO resource_pubkeys ( ResID, AwID, ResPKeyCipherKey, ResPKeyCreateDate ) VALUES "
     "(#resId#, #awId#, #authKKP#, NOW()) RETURNING ResPKeyID;"},
    {sql_index::update_access_list_stationid,
     "UPDATE resource_pubkeys SET ResPKeyCipherKey = :authKKP WHERE ResID = :resId AND AwID = "
     QX_STATION(":authKKPId") " ;",
     "UPDATE resource_pubkeys SET ResPKeyCipherKey = #authKKP# WHERE ResID = #resId# AND AwID = "
     QX_STATION("#authKKPId#") " ;"},
    {sql_index::remove_access_list_awid_resid,
     "DELETE FROM aws_resources WHERE ( AwsResAwID = :awId AND AwsResResID = :resId );",
     "DELETE FROM aws_resources WHERE ( AwsResAwID = #awId# AND AwsResResID = #resId# );"},
    {sql_index::remove_access_lists_awid,
     "DELETE FROM resource_pubkeys WHERE resource_pubkeys.ResPKeyID = :id ;",
     "DELETE FROM resource_pubkeys WHERE resource_pubkeys.ResPKeyID = #id# ;"},

    // Templates.
    {sql_index::select_template_id,
     "SELECT " QX_TEMP_COLS " FROM templates WHERE TempID = :id AND TempIsDelete = 0;",
     "SELECT " QX_TEMP_COLS " FROM templates WHERE TempID = #id# AND TempIsDelete = FALSE;"},
    {sql_index::select_template_awid,
     "SELECT " QX_TEMP_COLS
     " FROM templates INNER JOIN aws_templates ON templates.TempID = aws_templates.AwsTempTempID "
     "WHERE aws_templates.AwsTempAwID = :id AND templates.TempIsDelete = 0;",
     "SELECT " QX_TEMP_COLS
     " FROM templates INNER JOIN aws_templates ON templates.TempID = aws_templates.AwsTempTempID "
     "WHERE aws_templates.AwsTempAwID = #id# AND templates.TempIsDelete = FALSE;"},
    // Pages in id order, so that neither skips nor repeats a template.
    {sql_index::select_template_all,
     "SELECT " QX_TEMP_COLS ", COUNT(*) OVER() AS totalCount FROM templates WHERE TempIsDelete = "
     "0 ORDER BY templates.TempID " QX_SQ_PAGE ";",
     "SELECT " QX_TEMP_COLS ", COUNT(*) OVER() AS totalCount FROM templates WHERE TempIsDelete = "
     "FALSE ORDER BY templates.TempID " QX_PQ_PAGE ";"},
    {sql_index::select_template_all_filter,
     "SELECT " QX_TEMP_COLS ", COUNT(*) OVER() AS totalCount FROM templates WHERE TempIsDelete = "
     "0 AND ( %s ) ORDER BY templates.TempID " QX_SQ_PAGE ";",
     "WITH cte_template AS ( SELECT " QX_TEMP_COLS " FROM templates WHERE TempIsDelete = FALSE ) "
     "SELECT *, COUNT(*) OVER() AS totalCount FROM cte_template WHERE ( %s ) ORDER BY id "
     QX_PQ_PAGE ";",
     QX_TEMP_FIELDS},
    {sql_index::insert_template,
     "INSERT INTO templates ( TempName, TempAlgID, TempType, TempRecType, TempSize, TempFSType, "
     "TempAccess, TempFolder, TempUUID, TempMountPoint, TempDescription, TempLiveStatus, "
     "TempPrepRequired, TempCreateDate, TempChangeDate ) VALUES ( :name, :algId, :resType, "
     ":recType, :size, :fsType, :access, :folder, :uuid, :mountPoint, :description, :liveStatus, "
     ":preprequired, " QX_SQ_NOW ", " QX_SQ_NOW " );",
     "INSERT INTO templates ( TempName, TempAlgID, TempType, TempRecType, TempSize, TempFSType, "
     "TempAccess, TempFolder, TempUUID, TempMountPoint, TempDescription, TempLiveStatus, "
     "TempPrepRequired, TempCreateDate, TempChangeDate ) VALUES ( #name#, #algId#, #resType#, "
     "#recType#, #size#, #fsType#, #access#, #folder#, #uuid#, #mountPoint#, #description#, "
     "#liveStatus#, #preprequired#, NOW(), NOW() ) RETURNING TempID;"},
    // A deleted template stays as it is.
    {sql_index::update_template_set_livestatus,
     "UPDATE templates SET TempLiveStatus = :liveStatus, TempChangeDate = " QX_SQ_NOW
     " WHERE TempID = :id AND TempIsDelete = 0;",
     "UPDATE templates SET TempLiveStatus = #liveStatus#, TempChangeDate = NOW() WHERE TempID = "
     "#id# AND TempIsDelete = FALSE;"},
    {sql_index::update_template_delete,
     "UPDATE templates SET TempIsDelete = 1, TempChangeDate = " QX_SQ_NOW
     " WHERE TempRecType != 3 AND TempLiveStatus = 1 AND TempID = :id;",
     "UPDATE templates SET TempIsDelete = TRUE, TempChangeDate = NOW() WHERE TempRecType != 3 "
     "AND TempLiveStatus = 1 AND TempID = #id#;"},
    {sql_index::insert_aws_template,
     "INSERT INTO aws_templates(AwsTempAwID, AwsTempTempID) VALUES ( :awId, :templateId );",
     "INSERT INTO aws_templates(AwsTempAwID, AwsTempTempID) VALUES ( #awId#, #templateId# ) "
     "RETURNING AwsTempID;"},
    {sql_index::update_aws_template,
     "UPDATE aws_templates SET AwsTempTempID = :templateId WHERE AwsTempAwID = :awId;",
     "UPDATE aws_templates SET AwsTempTempID = #templateId# WHERE AwsTempAwID = #awId#;"},
    {sql_index::remove_template_awid, "DELETE FROM aws_templates WHERE ( AwsTempAwID = :awId );",
     "DELETE FROM aws_templates WHERE ( AwsTempAwID = #awId# );"},

    // Console templates, access lists, key copies and resource commands: the checks a change
    // or a relay makes before it writes or mails.
    {sql_index::select_template_bound,
     "SELECT AwsTempID AS id, AwsTempAwID AS awId FROM aws_templates WHERE AwsTempTempID = :id "
     "ORDER BY AwsTempID;",
     "SELECT AwsTempID AS id, AwsTempAwID AS awId FROM aws_templates WHERE AwsTempTempID = #id# "
     "ORDER BY AwsTempID;"},
    // One resource by id, deleted or not: "state" 1 when it is deleted.
    {sql_index::select_resource_state_id,
     "SELECT ResID AS id, ResUUID AS uuid, ResName AS name, ResLiveStatus AS liveStatus, CASE WHEN "
     "ResIsDelete <> 0 THEN 1 ELSE 0 END AS state FROM resources WHERE ResID = :id;",
     "SELECT ResID AS id, ResUUID AS uuid, ResName AS name, ResLiveStatus AS liveStatus, CASE WHEN "
     "ResIsDelete THEN 1 ELSE 0 END AS state FROM resources WHERE ResID = #id#;"},
    // The live resource of a uuid that the user's workstation holds or is granted, or that the
    // user holds; nothing when the user is not on that workstation.
    {sql_index::select_resource_aw_held,
     "SELECT resources.ResID AS id, resources.ResName AS name FROM resources INNER JOIN users ON "
     "users.UserID = :userId AND users.AwID = :awId WHERE resources.ResUUID = :uuid AND "
     "resources.ResIsDelete = 0 AND resources.ResLiveStatus <> 2 AND ( resources.ResID IN (SELECT "
     "AwsResResID FROM aws_resources WHERE AwsResAwID = users.AwID) OR resources.ResID IN (SELECT "
     "ResID FROM resource_pubkeys WHERE resource_pubkeys.AwID = users.AwID) OR resources.ResID IN "
     "(SELECT UsersResResID FROM users_resources WHERE UsersResUserID = users.UserID) ) ORDER BY "
     "resources.ResID;",
     "SELECT resources.ResID AS id, resources.ResName AS name FROM resources INNER JOIN users ON "
     "users.UserID = #userId# AND users.AwID = #awId# WHERE resources.ResUUID = #uuid# AND "
     "resources.ResIsDelete = FALSE AND resources.ResLiveStatus <> 2 AND ( resources.ResID IN "
     "(SELECT AwsResResID FROM aws_resources WHERE AwsResAwID = users.AwID) OR resources.ResID IN "
     "(SELECT ResID FROM resource_pubkeys WHERE resource_pubkeys.AwID = users.AwID) OR "
     "resources.ResID IN (SELECT UsersResResID FROM users_resources WHERE UsersResUserID = "
     "users.UserID) ) ORDER BY resources.ResID;"},
    // Every file-system agent station holding a resource that is not deleted; one row with
    // "afsId" NULL for a resource that none holds.
    {sql_index::select_resource_afs_holders,
     "SELECT DISTINCT resources.ResID AS id, resources.ResUUID AS uuid, afs_resources.AfsResAfsID "
     "AS afsId FROM resources LEFT JOIN afs_resources ON afs_resources.AfsResResID = "
     "resources.ResID WHERE resources.ResID = :id AND resources.ResIsDelete = 0 ORDER BY afsId;",
     "SELECT DISTINCT resources.ResID AS id, resources.ResUUID AS uuid, afs_resources.AfsResAfsID "
     "AS afsId FROM resources LEFT JOIN afs_resources ON afs_resources.AfsResResID = "
     "resources.ResID WHERE resources.ResID = #id# AND resources.ResIsDelete = FALSE ORDER BY "
     "afsId;"},

    // Agent configuration policy.
    {sql_index::select_agents_config,
     "SELECT AwcID AS id, AwcPolicy AS policy FROM aws_config ORDER BY AwcID;",
     "SELECT AwcID AS id, AwcPolicy AS policy FROM aws_config ORDER BY AwcID;"},
    {sql_index::insert_agents_config, "INSERT INTO aws_config (AwcPolicy) VALUES(:policy);",
     "INSERT INTO aws_config (AwcPolicy) VALUES(#policy#) RETURNING AwcID;"},
    {sql_index::update_agents_config, "UPDATE aws_config SET AwcPolicy = :policy WHERE AwcID = :id;",
     "UPDATE aws_config SET AwcPolicy = #policy# WHERE AwcID = #id#;"},

    // Events. SQLite's datetime() gives "YYYY-MM-DD HH:MM:SS" or NULL for a text it cannot read;
    // the PostgreSQL form (QX_PQ_CREATED) stores the same instant, and NULL for a text that is no
    // time stamp.
    {sql_index::select_events, "SELECT " QX_EVENT_COLS " FROM events ORDER BY EventID " QX_SQ_PAGE ";",
     "SELECT " QX_EVENT_COLS " FROM events ORDER BY EventID " QX_PQ_PAGE ";"},
    {sql_index::insert_event,
     "INSERT INTO events ( EventUUID, EventHostName, EventUserName, EventType, EventCode, "
     "EventResType, EventResUUID, EventMessage, EventReaded, EventState, EventCreateDate ) VALUES "
     "( :uuid, :hostName, :userName, :eventType, :code, :resType, :resUuid, :text, :readStatus, "
     ":state, datetime(:createDate) );",
     "INSERT INTO events ( EventUUID, EventHostName, EventUserName, EventType, EventCode, "
     "EventResType, EventResUUID, EventMessage, EventReaded, EventState, EventCreateDate ) VALUES "
     "( #uuid#, #hostName#, #userName#, #eventType#, #code#, #resType#, #resUuid#, #text#, "
     "#readStatus#, #state#, " QX_PQ_CREATED "#createDate#" QX_PQ_CREATED_END " ) RETURNING EventID;"},
    {sql_index::update_event_state, "UPDATE events SET EventState = :state WHERE EventUUID = :uuid;",
     "UPDATE events SET EventState = #state# WHERE EventUUID = #uuid#;"},
    {sql_index::update_event_status,
     "UPDATE events SET EventReaded = :readStatus WHERE EventUUID = :uuid;",
     "UPDATE events SET EventReaded = #readStatus# WHERE EventUUID = #uuid#;"},

    // Notifications (the event store).
    {sql_index::select_notify_filter,
     "SELECT " QX_NOTIFY_COLS ", COUNT(*) OVER() AS totalCount FROM aws_events WHERE ( %s ) ORDER BY "
     "AweId " QX_SQ_PAGE ";",
     "WITH cte_aws AS ( SELECT " QX_NOTIFY_COLS " FROM aws_events ) SELECT *, COUNT(*) OVER() AS "
     "totalCount FROM cte_aws WHERE ( %s ) ORDER BY id " QX_PQ_PAGE ";",
     QX_NOTIFY_FIELDS},
    {sql_index::select_notify,
     "SELECT " QX_NOTIFY_COLS ", COUNT(*) OVER() AS totalCount FROM aws_events ORDER BY AweId "
     QX_SQ_PAGE ";",
     "SELECT " QX_NOTIFY_COLS ", COUNT(*) OVER() AS totalCount FROM aws_events ORDER BY AweId "
     QX_PQ_PAGE ";"},
    // A console's date: kept as text on SQLite, read as QX_PQ_DATE reads it on PostgreSQL.
    {sql_index::insert_notify,
     "INSERT INTO aws_events (AweDescription, AweTitle, AweMessage, AweSeverity, AweCreateDate) "
     "VALUES(:description, :title, :text, :severity, :createDate );",
     "INSERT INTO aws_events (AweDescription, AweTitle, AweMessage, AweSeverity, AweCreateDate) "
     "VALUES(#description#, #title#, #text#, #severity#, " QX_PQ_DATE "#createDate#" QX_PQ_CREATED_END
     " ) RETURNING AweId;"},

    // What agents report: resources, their keys and events, each reached through the row that
    // the sending station holds (by id), never through every row that shares a uuid.
    {sql_index::select_resource_owner_uuid,
     "SELECT " QX_OWNER_COLS " " QX_OWNER_FROM " WHERE resources.ResUUID = :uuid ORDER BY "
     "resources.ResID;",
     "SELECT " QX_OWNER_COLS " " QX_OWNER_FROM " WHERE resources.ResUUID = #uuid# ORDER BY "
     "resources.ResID;"},
    {sql_index::update_resource_id,
     "UPDATE resources SET ResAlgID = :algId, ResSize = :size, ResFSType = :fsType, "
     "ResMountPoint = :mountPoint, ResDescription = :description, ResAccess = :access, "
     "ResFolder = :folder, ResName = :name, ResLiveStatus = :liveStatus, ResInitStatus = "
     ":initStatus, ResChangeDate = " QX_SQ_NOW " WHERE ResID = :id;",
     "UPDATE resources SET ResAlgID = #algId#, ResSize = #size#, ResFSType = #fsType#, "
     "ResMountPoint = #mountPoint#, ResDescription = #description#, ResAccess = #access#, "
     "ResFolder = #folder#, ResName = #name#, ResLiveStatus = #liveStatus#, ResInitStatus = "
     "#initStatus#, ResChangeDate = NOW() WHERE ResID = #id#;"},
    {sql_index::insert_resource_key_resid,
     "INSERT INTO resource_keys (ResKeyCipherKey, ResID, ResKeyExported, ResCurrent, "
     "ResKeyCreateDate) VALUES (:cipherKey, :resId, 0, TRUE, " QX_SQ_NOW ");",
     "INSERT INTO resource_keys (ResKeyCipherKey, ResID, ResKeyExported, ResCurrent, "
     "ResKeyCreateDate) VALUES (#cipherKey#, #resId#, 0, TRUE, NOW()) RETURNING ResKeyID;"},
    {sql_index::insert_resource_keykkp_resid,
     "INSERT INTO resource_keys (ResKeyCipherKeyKkp, ResID, ResKeyExported, ResCurrent, "
     "ResKeyCreateDate) VALUES (:cipherKeyKkp, :resId, 0, TRUE, " QX_SQ_NOW ");",
     "INSERT INTO resource_keys (ResKeyCipherKeyKkp, ResID, ResKeyExported, ResCurrent, "
     "ResKeyCreateDate) VALUES (#cipherKeyKkp#, #resId#, 0, TRUE, NOW()) RETURNING ResKeyID;"},
    {sql_index::update_resource_key_clear_resid,
     "UPDATE resource_keys SET ResCurrent = FALSE WHERE ResID = :resId AND ResCurrent = TRUE;",
     "UPDATE resource_keys SET ResCurrent = FALSE WHERE ResID = #resId# AND ResCurrent = TRUE;"},
    {sql_index::select_resource_keykkp_resid,
     "SELECT resources.ResID AS id, resource_keys.ResKeyCipherKeyKkp AS cipherKeyKkp, "
     "resources.ResUUID AS uuid, resources.ResType AS resType FROM resources INNER JOIN "
     "resource_keys ON resource_keys.ResID = resources.ResID AND resource_keys.ResCurrent = TRUE "
     "WHERE resources.ResIsDelete = 0 AND resources.ResID = :id ORDER BY resource_keys.ResKeyID "
     "DESC;",
     "SELECT resources.ResID AS id, resource_keys.ResKeyCipherKeyKkp AS cipherKeyKkp, "
     "resources.ResUUID AS uuid, resources.ResType AS resType FROM resources INNER JOIN "
     "resource_keys ON resource_keys.ResID = resources.ResID AND resource_keys.ResCurrent = TRUE "
     "WHERE resources.ResIsDelete = FALSE AND resources.ResID = #id# ORDER BY "
     "resource_keys.ResKeyID DESC;"},
    {sql_index::insert_afs_resources_afsid,
     "INSERT INTO afs_resources (AfsResResID, AfsResAfsID) VALUES (:resId, :afsId);",
     "INSERT INTO afs_resources (AfsResResID, AfsResAfsID) VALUES (#resId#, #afsId#) RETURNING "
     "AfsResID;"},
    {sql_index::select_event_uuid,
     "SELECT EventID AS id, EventAwID AS awId FROM events WHERE EventUUID = :uuid ORDER BY EventID;",
     "SELECT EventID AS id, EventAwID AS awId FROM events WHERE EventUUID = #uuid# ORDER BY "
     "EventID;"},
    {sql_index::insert_event_awid,
     "INSERT INTO events ( EventUUID, EventAwID, EventHostName, EventUserName, EventType, "
     "EventCode, EventResType, EventResUUID, EventMessage, EventReaded, EventState, "
     "EventCreateDate ) VALUES ( :uuid, :awId, :hostName, :userName, :eventType, :code, :resType, "
     ":resUuid, :text, :readStatus, :state, datetime(:createDate) );",
     "INSERT INTO events ( EventUUID, EventAwID, EventHostName, EventUserName, EventType, "
     "EventCode, EventResType, EventResUUID, EventMessage, EventReaded, EventState, "
     "EventCreateDate ) VALUES ( #uuid#, #awId#, #hostName#, #userName#, #eventType#, #code#, "
     "#resType#, #resUuid#, #text#, #readStatus#, #state#, " QX_PQ_CREATED "#createDate#" QX_PQ_CREATED_END
     " ) RETURNING EventID;"},
    {sql_index::update_event_state_awid,
     "UPDATE events SET EventState = :state WHERE EventUUID = :uuid AND EventAwID = :awId;",
     "UPDATE events SET EventState = #state# WHERE EventUUID = #uuid# AND EventAwID = #awId#;"},
    {sql_index::update_event_status_awid,
     "UPDATE events SET EventReaded = :readStatus WHERE EventUUID = :uuid AND EventAwID = :awId;",
     "UPDATE events SET EventReaded = #readStatus# WHERE EventUUID = #uuid# AND EventAwID = "
     "#awId#;"},
    // Console resource actions.
    // A status move from one given status only: concurrent requests move a resource once.
    {sql_index::update_resource_id_livestatus_from,
     "UPDATE resources SET ResLiveStatus = :liveStatus, ResChangeDate = " QX_SQ_NOW
     " WHERE ResID = :id AND ResLiveStatus = :fromStatus AND ResIsDelete = 0;",
     "UPDATE resources SET ResLiveStatus = #liveStatus#, ResChangeDate = NOW() WHERE ResID = #id# "
     "AND ResLiveStatus = #fromStatus# AND ResIsDelete = FALSE;"},
    {sql_index::select_resources_journal_all,
     "SELECT " QX_JOURNAL_COLS ", COUNT(*) OVER() AS totalCount " QX_JOURNAL_FROM
     " ORDER BY resource_journal.ResJID " QX_SQ_PAGE ";",
     "SELECT " QX_JOURNAL_COLS ", COUNT(*) OVER() AS totalCount " QX_JOURNAL_FROM
     " ORDER BY resource_journal.ResJID " QX_PQ_PAGE ";"},
    // The workstation that holds a resource, itself or through its user; the lowest id first.
    {sql_index::select_resource_holder_aw,
     "SELECT AwID AS id, AwName AS hostName FROM aws WHERE AwID IN (SELECT AwsResAwID FROM "
     "aws_resources WHERE AwsResResID = :id) OR AwID IN (SELECT users.AwID FROM users INNER JOIN "
     "users_resources ON users.UserID = users_resources.UsersResUserID WHERE "
     "users_resources.UsersResResID = :resId) ORDER BY AwID LIMIT 1;",
     "SELECT AwID AS id, AwName AS hostName FROM aws WHERE AwID IN (SELECT AwsResAwID FROM "
     "aws_resources WHERE AwsResResID = #id#) OR AwID IN (SELECT users.AwID FROM users INNER JOIN "
     "users_resources ON users.UserID = users_resources.UsersResUserID WHERE "
     "users_resources.UsersResResID = #resId#) ORDER BY AwID LIMIT 1;"},
};


// Turns the filter_fields strings into one set of names per filtered statement. The map doubles as
// the test for being filtered: an index is present exactly when its entry in statements names
// fields, and has_filter_splice and filter_fields both rely on that. The result is a reference to
// a single table that lives until the program ends, so callers may keep it.
const std::unordered_map<sql_index, sql_field_set>& filter_field_table() {
    // The lambda runs once, on the first call, and C++ makes other threads wait until the table is
    // complete. After that it is const and can be read from several threads without a lock.
    static const std::unordered_map<sql_index, sql_field_set> table = [] {
        std::unordered_map<sql_index, sql_field_set> out;
        for (const statement& s : statements) {
            // An unfiltered statement gets no entry at all. An empty entry would make
            // has_filter_splice report a place for a filter that the text does not have.
            if (s.filter_fields == nullptr) continue;
            // operator[] creates the set on first use. If a statement were listed twice with
            // fields, the names of both entries would be merged here, whereas build_table keeps
            // the first text only.
            sql_field_set& fields = out[s.index];
            // The view refers to the literal itself, so shortening it in the loop moves only a
            // start and a length and copies no text.
            std::string_view list(s.filter_fields);
            // Each pass takes the first name off the list. With "id, msgId, uuid, createDate" the
            // first comma is at 2, so "id" is stored and the list continues at 4 with "msgId,
            // uuid, createDate". The fourth pass finds no separator, stores "createDate" and
            // empties the list, which ends the loop. A field string of length 0 would leave an
            // empty set in the map.
            while (!list.empty()) {
                // The search is for the two characters together. Names divided by a comma alone
                // would be stored as one long name, and a second blank would become the first
                // character of the next name.
                std::size_t comma = list.find(", ");
                // For the last name comma is npos, and substr(0, npos) takes everything that is
                // left, so that name needs no branch of its own.
                fields.emplace(list.substr(0, comma));
                // The test for npos is essential, because npos + 2 wraps round to 1. Without it
                // the last name would be cut by one character per pass, and "createDate" would be
                // followed by "reateDate", "eateDate" and so on, each stored as a permitted field.
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 2);
            }
        }
        return out;
    }();
    return table;
}

// Collects the texts of one dialect, keyed by index, and runs once for each dialect. The literals
// are copied into strings owned by the map, so the find functions can return pointers to
// std::string. The %s of filtered statements and all parameter placeholders are copied as they
// stand; nothing is filled in here.
sql_text_map build_table(bool sqlite) {
    sql_text_map table;
    for (const statement& s : statements) {
        // The same flag picks the same member for every entry, so a map never mixes the two
        // dialects. Their placeholder styles differ, and a text of the wrong dialect would not be
        // understood by the back end.
        const char* text = sqlite ? s.sqlite : s.pq;
        // A null text means that the dialect lacks the statement. Leaving it out makes the find
        // function return null for it, and the test also has to come first because building a
        // std::string from a null pointer is undefined.
        if (text != nullptr) {
            table.emplace(s.index, text);  // the first entry of a statement counts
        }
    }
    return table;
}

// Pairs an index with its spelling in the source. The name points at a literal produced by the
// preprocessor, so it needs no storage of its own and can be handed out freely.
struct index_name {
    sql_index index;
    const char* name;
};

// QX_SQL_INDEXES applies the helper macro to each index it lists, so select_config becomes
// {sql_index::select_config, "select_config"}; the number argument is ignored here. An index added
// to that list gets its name and its place in all_sql_indexes without an edit in this table. Its
// SQL is a separate matter: until statements has an entry for it, both find functions return null.
constexpr index_name index_name_table[] = {
#define QX_SQL_NAME(name, number) {sql_index::name, #name},
    QX_SQL_INDEXES(QX_SQL_NAME)
#undef QX_SQL_NAME
};

}  // namespace

// The table is built on the first call and kept until the program ends. Other source files that
// need a text during their own static initialisation should come through this function, since it
// builds the table on demand whatever the order of initialisation.
const sql_text_map& sqlite_statements() {
    static const sql_text_map table = build_table(true);
    return table;
}

// The PostgreSQL counterpart, with a table of its own, so the same index gives a different text
// from each function. The texts still contain the #name# placeholders and, where filtered, the %s;
// whoever sends them has to replace both first.
const sql_text_map& pq_statements() {
    static const sql_text_map table = build_table(false);
    return table;
}

// A shorthand for code that runs after start-up. The reference is bound by a function call during
// dynamic initialisation, and the order of that across source files is unspecified, so static
// initialisers elsewhere must call sqlite_statements() instead. Both this and the next line
// normally cause their table to be built at program start, even when only one back end is used.
const sql_text_map& sqlite_sql_index = sqlite_statements();
// The same limits apply as for the SQLite reference: it is usable once this source file's own
// variables have been initialised.
const sql_text_map& pq_sql_index = pq_statements();

// Returns null for an index without a SQLite text, so the result has to be tested before use.
// Otherwise the pointer refers into the static table, stays valid for the rest of the program and
// must not be freed. Two calls for one index return the same pointer.
const std::string* find_sqlite_sql(sql_index index) {
    const auto& table = sqlite_statements();
    auto it = table.find(index);
    // Taking the address of the stored string is sound because the map is never changed after it
    // was built, so no later insertion or removal can invalidate it.
    return it == table.end() ? nullptr : &it->second;
}

// Follows the same contract as the SQLite lookup: null for an unknown index, otherwise a pointer
// that stays valid and belongs to the table. The two lookups are independent, so finding a
// statement in one dialect does not prove that the other has it.
const std::string* find_pq_sql(sql_index index) {
    const auto& table = pq_statements();
    auto it = table.find(index);
    return it == table.end() ? nullptr : &it->second;
}

// Answers from the table of filter fields and never looks for %s in the text itself. The two
// therefore have to agree in each entry of statements: a text with %s but no fields would be
// reported as unfiltered, and its %s would go to the database as it is. The answer is the same for
// both dialects.
bool has_filter_splice(sql_index index) {
    return filter_field_table().count(index) != 0;
}

// Returns the names a filter on this statement may use, as result aliases such as hostName. An
// index that takes no filter gives an empty set rather than an error, so a caller that accepts
// only listed names refuses every name for it. The names are the same for both dialects, since the
// PostgreSQL texts expose them through their common table expression.
const sql_field_set& filter_fields(sql_index index) {
    // Static, because the function returns a reference: an ordinary local set would be gone by the
    // time the caller read it.
    static const sql_field_set empty;
    const auto& table = filter_field_table();
    auto it = table.find(index);
    // Both branches are const objects of the same type, so the conditional yields a reference to
    // one of them. If the types differed, it would create a temporary copy and the function would
    // return a reference to something already destroyed.
    return it == table.end() ? empty : it->second;
}

// Lists the indexes that have a name, whether or not statements has a text for them. Walking this
// list and calling the find functions is therefore a way to notice an index without SQL, which
// walking a text table could not show. The vector is built once and shared by all callers.
const std::vector<sql_index>& all_sql_indexes() {
    static const std::vector<sql_index> list = [] {
        std::vector<sql_index> out;
        for (const index_name& entry : index_name_table) {
            out.push_back(entry.index);
        }
        // Sorting by the enumeration's value makes the order independent of how QX_SQL_INDEXES
        // happens to be arranged. Equal values are not removed, so an index listed twice would
        // appear twice in succession.
        std::sort(out.begin(), out.end());
        return out;
    }();
    return list;
}

// Finds the name by walking the whole table, at a cost that grows with the number of statements;
// that suits messages and logs better than a path run for each row. The pointer returned refers to
// a literal and is valid for the life of the program.
const char* sql_index_name(sql_index index) {
    for (const index_name& entry : index_name_table) {
        if (entry.index == index) {
            return entry.name;
        }
    }
    // A value that matches no entry, such as a number cast to sql_index, gives a zero-length text
    // and not a null pointer, so the result can be printed or put into a std::string without a
    // test.
    return "";
}

namespace storage_row {

// Maps every result alias to a value whose type tells the back ends how to read that column; the
// value itself is only a neutral one. An alias used in a statement but absent here makes
// get_default_row raise its error, so a new alias needs an entry first. Aliases are shared by all
// statements: id is a long long in each of them, and changing an entry affects every select that
// returns the name.
const std::vector<std::pair<std::string, columns_value>>& default_columns_list() {
    // The exact type of each initialiser chooses the alternative of columns_value, so the suffixes
    // matter: 0L and 0LL are distinct types even where both have 64 bits, and a reader expecting
    // long would not find it in a long long. The strings are written as std::string() for the same
    // reason, so that no conversion from a character pointer takes part in the choice. As a
    // vector, the list keeps its order and its repeated names.
    static const std::vector<std::pair<std::string, columns_value>> list = {
        {"id", 0LL},
        {"templateId", 0LL},
        {"algId", 0LL},
        {"keyId", 0LL},
        {"resId", 0LL},
        {"afsId", 0LL},
        {"resType", 0L},
        {"liveStatus", 0L},
        {"uuid", uuid()},
        {"fsType", 0L},
        {"size", 0L},
        {"userId", 0LL},
        {"awId", 0LL},
        {"name", std::string()},
        {"userName", std::string()},
        {"createDate", std::string()},
        {"changeDate", std::string()},
        {"description", std::string()},
        {"mountPoint", std::string()},
        {"dbversion", std::string()},
        {"appversion", std::string()},
        {"access", 0L},
        {"authKKPId", bytes()},
        {"authKKP", bytes()},
        {"authKParam", bytes()},
        {"authPublicKey", bytes()},
        {"readyReq", false},
        {"cipherKey", bytes()},
        {"initStatus", std::string()},
        {"recType", 0L},
        {"size", 0L},  // listed twice; the first entry counts
        {"isBlocked", false},
        {"authId", 0LL},
        {"lastSessionDate", std::string()},
        {"authSymmKey", bytes()},
        {"hostName", std::string()},
        {"diagStatus", std::string()},
        {"diagListing", std::string()},
        {"ip", std::string()},
        {"eventType", 0L},
        {"readStatus", false},
        {"preprequired", false},
        {"exported", 0L},
        {"state", 0L},
        {"code", 0L},
        {"msgId", 0LL},
        {"text", std::string()},
        {"resUuid", uuid()},
        {"mainSecret", bytes()},
        {"publicMainSecret", bytes()},
        {"kkpKey", bytes()},
        {"publicKey", bytes()},
        {"folder", std::string()},
        {"message", bytes()},
        {"message_hash", bytes()},
        {"message_iv", bytes()},
        {"message_id", bytes()},
        {"station_id", bytes()},
        {"message_size", 0L},
        {"totalCount", 0LL},
        {"policy", std::string()},
        {"expiresKKPDate", std::string()},
        {"createKKPDate", std::string()},
        {"isAfs", false},
        {"severity", 0L},
        {"title", std::string()},
        {"text", std::string()},  // listed twice; the first entry counts
        {"cipherKeyKkp", bytes()},
        // Keys of the row records that no statement returns but a record may store into a row.
        {"dfield", std::string()},
        {"donline", 0L},
        {"bindingRevision", 0LL},
        {"kkpId", bytes()},
        {"kkp", bytes()},
        {"kParam", bytes()},
        {"kPublic", bytes()},
        // The enrolment checks' workstation standing.
        {"isDelete", false},
        // The owners of an agent's resource.
        {"ownerAwId", 0LL},
    };
    return list;
}

// Offers the list as a table for lookup by name, built on the first call and then constant.
// Repeated names collapse, so it holds fewer entries than the list. filter_typed_value uses this
// form, which means that filter values and result columns are typed from the same source.
const default_columns_map& default_columns_table() {
    static const default_columns_map table = [] {
        default_columns_map out;
        // The list is itself a function-local static, so it is complete before this loop starts,
        // however early in the program the table is first asked for.
        for (const auto& [name, value] : default_columns_list()) {
            // emplace leaves an existing name alone, so the first of two entries wins. For size
            // and text the repeated entries have the same type, and the choice makes no
            // difference; giving the later one another type would have no effect at all.
            out.emplace(name, value);
        }
        return out;
    }();
    return table;
}

// Bound during dynamic initialisation like the two statement references, and with the same
// restriction: an initialiser in another source file has to call default_columns_table(), because
// this reference may not be bound yet.
const default_columns_map& default_columns = default_columns_table();

}  // namespace storage_row

// Brings a filter value to the type its field has in the rows. Three results are possible: a uuid
// field with readable text gives a uuid value, a uuid field with anything else gives nullopt, and
// every other field gives the value back unchanged. So name with "abc" stays a string, while uuid
// with the number 5 gives nullopt. An unchanged value does not mean that the field is permitted;
// that is for filter_fields to say.
std::optional<columns_value> filter_typed_value(std::string_view field, columns_value value) {
    const auto& columns = storage_row::default_columns_table();
    const auto it = columns.find(std::string(field));
    // The test for a missing entry has to come first, since the second test reads the entry. In
    // the table only uuid and resUuid hold a uuid, so only these two go further. A field that is
    // unknown here passes with its value as given and is not reported as an error.
    if (it == columns.end() || !std::holds_alternative<uuid>(it->second)) return value;
    // get_if returns null instead of throwing when the value holds another type.
    const auto* text = std::get_if<std::string>(&value);
    // Only text is converted. A number, a bool, bytes and also a value that already holds a uuid
    // end here with nullopt, so a caller should pass the value as it came in the filter and not
    // convert it beforehand.
    if (text == nullptr) return std::nullopt;
    // The uuid constructor reports unreadable text by an exception. It is turned into nullopt
    // here, so one malformed filter value becomes an ordinary result that the caller can test, not
    // an exception that passes through the code building the statement.
    try {
        return columns_value(uuid(*text));
    } catch (const std::exception&) {
        // The same result as for a value that is no text: the caller learns that the value does
        // not fit the field, but not why. It must not go on with the original text, which would
        // then be compared as a string with a uuid column.
        return std::nullopt;
    }
}

}  // namespace qx
