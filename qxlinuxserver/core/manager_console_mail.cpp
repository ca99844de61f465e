// Mail from console handlers to agents: the target (a user, a workstation, a file-system agent
// station) becomes the station id of its workstation's key container, and the message goes to the
// server core's mail path with a new message id.
#include <string>
#include <utility>

#include "libcommon/core/message_factory.h"
#include "libcommon/core/qxls_exception.h"
#include "libcommon/os/qxuuid.h"
#include "qxlinuxserver/core/manager_console.h"
#include "qxlinuxserver/core/server_facade.h"

namespace qx {

namespace {

constexpr long rec_type_system = 3;

bool is_afs(const storage_row::aw& Row) {
    return Row.get<bool>("isAfs") || Row.get<long long>("isAfs") != 0 || Row.get<long>("isAfs") != 0;
}

[[noreturn]] void not_found(int Code, long long Id) {
    if (Code == exception_codes::agent_not_found)
        qxls_exception::throw_exception(e_internal, Code, true, QX_FILE, __LINE__);
    qxls_exception::throw_exception(e_internal, Code, true, QX_FILE, __LINE__, std::to_string(Id));
}

}  // namespace

void manager_console::deliver(const bytes& StationId, const agent::message_ptr& Message) {
    bytes lMessageId = uuid::generate();
    bytes lBody = message_factory::serialize<agent::message, true>(Message);
    if (services_.mail)
        services_.mail(StationId, lMessageId, std::move(lBody));
    else
        server_facade::instance()->send_mail(StationId, lMessageId, std::move(lBody));
}

void manager_console::send_mail_user(long long UserId, agent::message_ptr Message) {
    deliver(mail_station_user(UserId), Message);
}

bytes manager_console::mail_station_user(long long UserId) {
    auto lStore = entities();
    auto lAuth = lStore->select(db_select::auth().aw_by_userid(UserId));
    auto lUser = lStore->select(db_select::user(UserId));
    // The shared outboxes of system accounts ("!Agents", "!Server") are no user's workstation.
    if (!lAuth || !lUser || lUser->get<long>("recType") == rec_type_system || lAuth->kkpid().empty())
        not_found(exception_codes::user_not_found, UserId);
    auto lAw = lStore->select(db_select::aw(lUser->get<long long>("awId")));
    if (!lAw || lAw->get<long>("recType") == rec_type_system || is_afs(*lAw))
        not_found(exception_codes::user_not_found, UserId);
    return lAuth->kkpid();
}

void manager_console::send_mail_aw(long long AwId, agent::message_ptr Message) {
    deliver(mail_station_aw(AwId), Message);
}

bytes manager_console::mail_station_aw(long long AwId) {
    auto lStore = entities();
    auto lAuth = lStore->select(db_select::auth().aw_by_id(AwId));
    auto lAw = lStore->select(db_select::aw(AwId));
    if (!lAuth || !lAw || lAuth->kkpid().empty() || lAw->get<long>("recType") == rec_type_system || is_afs(*lAw))
        not_found(exception_codes::user_not_found, AwId);
    return lAuth->kkpid();
}

bytes manager_console::mail_station_afs(long long AfsId) {
    auto lStore = entities();
    auto lAuth = lStore->select(db_select::auth().afs_by_id(AfsId));
    auto lAw = lStore->select(db_select::aw(AfsId));
    if (!lAuth || !lAw || lAuth->kkpid().empty() || lAw->get<long>("recType") == rec_type_system)
        not_found(exception_codes::agent_not_found, AfsId);
    return lAuth->kkpid();
}

void manager_console::send_mail_afs(long long AfsId, agent::message_ptr Message) { deliver(mail_station_afs(AfsId), Message); }

void manager_console::send_mail_aw(const bytes& Id, agent::message_ptr Message) { deliver(Id, Message); }

}  // namespace qx
