// Console actions 256 to 260: pages of users, the administrators, users' status and blocked flag
// (mailed to their workstations once committed), administrators' main secrets, and the key
// containers of users.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/records/keys.h"
#include "libcommon/core/records/users.h"
#include "libcommon/core/log/attrs.h"
#include "libcommon/os/qxlssyslog.h"
#include "qxlinuxserver/core/manager_console.h"
#include "qxlinuxserver/core/manager_console_checks.h"
#include "qxlinuxserver/core/manager_console_support.h"

namespace qx {

namespace {

// The agent action that carries a user's new record to its workstation.
constexpr long agent_upd_user = 1285;

[[noreturn]] void invalid() {
    qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, true, QX_FILE, __LINE__);
}

std::string joined(const std::vector<long long>& Ids) {
    std::string out;
    for (long long lId : Ids) {
        if (!out.empty()) out += ",";
        if (out.size() > 512) return out + "...";
        out += std::to_string(lId);
    }
    return out;
}

}  // namespace

manager::response_ptr manager_console::exe_users(manager::request_ptr Request) {
    const console_support::page lPage = console_support::page_of(Request->data);
    const auto lRows = entities()->select(db_select::users().all_users(lPage.offset, lPage.limit, Request->data.filter));
    manager::response lReply = manager::response().statuscode(0);
    console_support::count(lReply, lRows);
    lReply.records(storage_row::transform::to_messages<manager::user>(lRows));
    return smart_builder::shared(std::move(lReply));
}

manager::response_ptr manager_console::exe_admins(manager::request_ptr) {
    // No administrator is an empty list, not a failure.
    const auto lRows = entities()->select(db_select::admins());
    return smart_builder::shared(
        manager::response().statuscode(0).records(storage_row::transform::to_messages<manager::admin>(lRows)));
}

manager::response_ptr manager_console::exe_user_set_status(manager::request_ptr Request) {
    const field_data& lData = Request->data;
    if (!lData.ids.get_dirty()) invalid();
    const std::vector<long long> lIds = console_support::ids_of(lData);
    auto lStore = entities();
    if (lData.liveStatus.get_dirty()) {
        const auto lStatuses = lStore->select(db_select::dictionary_status());
        const bool lKnown = std::any_of(lStatuses.begin(), lStatuses.end(), [&](const auto& lRow) {
            return console_checks::number(*lRow, "id") == lData.liveStatus.get();
        });
        if (!lKnown) invalid();
    }
    std::vector<std::string> lRecords;
    {
        trans_guard lGuard(lStore);
        // Every id names exactly one user, or nothing of the request is kept.
        if (lData.liveStatus.get_dirty())
            for (long long lId : lIds)
                if (lStore->update(db_update::user().livestatus(lId, lData.liveStatus.get())) != 1) invalid();
        if (lData.isBlocked.get_dirty())
            for (long long lId : lIds)
                if (lStore->update(db_update::user().blocked(lId, lData.isBlocked.get())) != 1) invalid();
        // The records are read inside the transaction: they hold this command's values, not those
        // of another one committed meanwhile, and a failed read keeps nothing.
        if (lData.liveStatus.get_dirty() || lData.isBlocked.get_dirty()) {
            for (long long lId : std::set<long long>(lIds.begin(), lIds.end())) {
                auto lRow = lStore->select(db_select::user(lId));
                if (!lRow) continue;
                lRecords.push_back(format::format_v("User status changed: id %lld, name \"%s\", liveStatus %ld, blocked %d",
                                                    lId, audit_value(lRow->get<std::string>("userName")),
                                                    lRow->get<long>("liveStatus"), lRow->get<bool>("isBlocked") ? 1 : 0));
            }
        }
        console_support::commit(lGuard);
    }
    for (const std::string& lRecord : lRecords) console_support::audit(log::qxmgr, lRecord);
    if (!lIds.empty()) post([this, lIds, lCaller = current_caller()] { post_users_set_status(lIds, lCaller); });
    return smart_builder::shared(manager::response().statuscode(0));
}

void manager_console::post_users_set_status(const std::vector<long long>& Ids, const caller& Caller) {
    // One pass at a time: each reads the committed rows and mails them, so the last mail a
    // workstation gets holds the last committed state.
    qx::lock_guard lock(lock_user_mail_);
    auto lStore = entities();
    std::vector<long long> lFailed;
    std::string lOther;  // the first failure that is not a missing workstation, as raised
    for (long long lId : Ids) {
        try {
            auto lMessage = std::make_shared<agent::message>();
            lMessage->action = agent_upd_user;
            if (auto lRow = lStore->select(db_select::user(lId)))
                lMessage->data.records << storage_row::transform::to_message<agent::user>(lRow);
            send_mail_user(lId, lMessage);
        } catch (const std::exception& e) {
            // The other users are still told; the failures are reported together.
            log_server::get_client()->write("%s", std::string(e.what()));
            lFailed.push_back(lId);
            const auto* lCoded = dynamic_cast<const qxls_exception*>(&e);
            if (lOther.empty() && (!lCoded || lCoded->code() != exception_codes::user_not_found))
                lOther = lCoded ? std::string(lCoded->std::runtime_error::what()) : std::string(e.what());
        }
    }
    if (!lFailed.empty())
        syslog::error() << log::action{lOther.empty()
                                           ? format::format_v(exception_codes::get_message(exception_codes::user_not_found),
                                                              joined(lFailed))
                                           : lOther + " (mail not stored for users " + joined(lFailed) + ")"}
                        << log::login{Caller.login} << log::shost{Caller.address};
}

manager::response_ptr manager_console::exe_admin_secretkey(manager::request_ptr Request) {
    console_support::bound_records(Request->data);
    std::vector<std::shared_ptr<manager::admin>> lRecords;
    Request->data.records >> lRecords;
    // A record without its administrator or its secret would wipe a stored secret.
    for (const auto& lRecord : lRecords)
        if (!lRecord->id.get_dirty() || lRecord->secretKey.get().empty()) invalid();
    auto lStore = entities();
    // The records are built inside the transaction: nothing that can fail runs after the commit.
    std::vector<std::string> lAudit;
    {
        trans_guard lGuard(lStore);
        for (const auto& lRecord : lRecords)
            if (lStore->update(db_update::admin().secretkey(lRecord->id.get(), lRecord->secretKey.get())) != 1)
                invalid();
        if (!lRecords.empty()) {
            const auto lAdmins = lStore->select(db_select::admins());
            for (const auto& lRecord : lRecords)
                for (const auto& lRow : lAdmins)
                    if (lRow->get<long long>("id") == lRecord->id.get())
                        lAudit.push_back(format::format_v("Administrator main secret stored: id %lld, name \"%s\"",
                                                          lRecord->id.get(), audit_value(lRow->get<std::string>("userName"))));
        }
        console_support::commit(lGuard);
    }
    for (const std::string& lText : lAudit) console_support::audit(log::qxkey, lText);
    return smart_builder::shared(manager::response().statuscode(0));
}

manager::response_ptr manager_console::exe_user_kkpid_userid(manager::request_ptr Request) {
    manager::response lReply = manager::response().statuscode(0);
    if (!Request->data.ids.get_dirty()) return smart_builder::shared(std::move(lReply));
    const std::vector<long long> lIds = console_support::ids_of(Request->data);
    auto lStore = entities();
    for (long long lId : lIds)
        if (auto lRow = lStore->select(db_select::auth().user_kkpid_by_userid(lId)))
            lReply.records(storage_row::transform::to_message<manager::auth>(lRow));
    return smart_builder::shared(std::move(lReply));
}

}  // namespace qx
