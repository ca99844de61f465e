// Console access-list actions: granting workstations resource keys wrapped for them, revoking
// single entries and every entry of whole workstations. Each affected workstation is mailed its
// list (1293) after the commit.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libcommon/core/records/action_exeid.h"
#include "libcommon/core/records/keys.h"
#include "qxlinuxserver/core/manager_console.h"
#include "qxlinuxserver/core/manager_console_checks.h"

namespace qx {

namespace {

namespace checks = console_checks;

constexpr long livestatus_delete = 2;

// One changed entry, with the names its audit record shows, read from the store.
struct entry_change {
    long long res_id;
    long long aw_id;
    std::string res_name;
    std::string host_name;
};

// The workstations to tell, ascending; an empty station id is one without a key container,
// which no agent can hold a list for.
using aw_targets = std::map<long long, bytes>;

agent::message_ptr access_mail() {
    auto lMessage = std::make_shared<agent::message>();
    lMessage->action = static_cast<long>(e_action_agent_res_aw_access_list);
    return lMessage;
}

std::string resource_name(entities_db& Store, long long ResId) {
    auto lRow = Store.select(db_select::resource().state_id(ResId));
    return lRow ? lRow->get<std::string>("name") : std::string("???");
}

std::string host_name(entities_db& Store, long long AwId) {
    auto lRow = Store.select(db_select::aw(AwId));
    return lRow ? lRow->get<std::string>("hostName") : std::string("???");
}

void audit_changes(const std::vector<entry_change>& Changes, const char* Verb) {
    for (const entry_change& c : Changes)
        checks::audit(log::qxacl, "Access " + manager_console::audit_value(c.res_name) + " [" +
                                      std::to_string(c.res_id) + "] to workstation " +
                                      manager_console::audit_value(c.host_name) + " [" + std::to_string(c.aw_id) +
                                      "] resource " + Verb);
}

// Removes every key row and every link row of the pair.
void remove_pair(entities_db& Store, long long AwId, long long ResId) {
    for (const auto& lRow : Store.select(db_select::access_lists().awid_resid(AwId, ResId)))
        Store.remove(db_remove::resource().aw_key(checks::number(*lRow, "id")));
    Store.remove(db_remove::resource().aw_disconnect(AwId, ResId));
}

}  // namespace

manager::response_ptr manager_console::exe_access_list_add(manager::request_ptr Request) {
    const auto lRecords = checks::records<manager::access_list>(Request->data);
    auto lStore = entities();
    std::vector<entry_change> lChanges;
    aw_targets lTargets;
    if (lRecords.empty()) return smart_builder::shared(manager::response().statuscode(0));
    qx::lock_guard lLock(lock_access_mail_);
    {
        trans_guard lGuard(lStore);
        // The whole request is checked before anything is written: a live resource, a workstation
        // that is not blocked or deleted and has a key container, a wrapped key.
        for (const auto& r : lRecords) {
            if (!r->resId.get_dirty() || !r->awId.get_dirty() || !r->kkp.get_dirty() || r->kkp.get().empty())
                checks::invalid(QX_FILE, __LINE__);
            auto lRes = lStore->select(db_select::resource().state_id(r->resId.get()));
            auto lAw = lStore->select(db_select::aw(r->awId.get()));
            if (!lRes || checks::number(*lRes, "state") != 0 || checks::number(*lRes, "liveStatus") == livestatus_delete ||
                !lAw || checks::number(*lAw, "isBlocked") != 0 || checks::number(*lAw, "liveStatus") == livestatus_delete)
                checks::invalid(QX_FILE, __LINE__);
            if (lTargets.count(r->awId.get()) == 0) lTargets[r->awId.get()] = mail_station_aw(r->awId.get());
            lChanges.push_back({r->resId.get(), r->awId.get(), lRes->get<std::string>("name"),
                                lAw->get<std::string>("hostName")});
        }
        // A pair granted again gets its new key in place of the old one, not beside it.
        for (const auto& r : lRecords) {
            remove_pair(*lStore, r->awId.get(), r->resId.get());
            lStore->insert(db_insert::access_list().create_awid(
                storage_row::access_list().resid(r->resId.get()).awid(r->awId.get()).publickey(r->kkp.get())));
            lStore->insert(db_insert::resource().awconnect(r->awId.get(), r->resId.get()));
        }
        checks::commit(lGuard);
    }
    audit_changes(lChanges, "granted");
    checks::mail_batch lMail;
    for (const auto& [lAwId, lStation] : lTargets)
        lMail.add("workstation " + std::to_string(lAwId), [this, lAwId = lAwId, lStation = lStation] {
            auto lMessage = access_mail();
            lMessage->data.records << storage_row::transform::to_messages<agent::access_list>(
                entities()->select(db_select::access_lists().awid(lAwId)));
            send_mail_aw(lStation, lMessage);
        });
    lMail.run_all();
    return smart_builder::shared(manager::response().statuscode(0));
}

manager::response_ptr manager_console::exe_access_list_delete(manager::request_ptr Request) {
    const auto lRecords = checks::records<manager::access_list>(Request->data);
    auto lStore = entities();
    std::vector<entry_change> lChanges;
    aw_targets lTargets;
    if (lRecords.empty()) return smart_builder::shared(manager::response().statuscode(0));
    qx::lock_guard lLock(lock_access_mail_);
    {
        trans_guard lGuard(lStore);
        // The workstations to tell are resolved before anything is removed. One without a key
        // container is still revoked: it has no agent that could hold a key.
        for (const auto& r : lRecords) {
            const long long lAwId = r->awId.get_dirty() ? r->awId.get() : 0;
            const long long lResId = r->resId.get_dirty() ? r->resId.get() : 0;
            if (lStore->select(db_select::access_lists().awid_resid(lAwId, lResId)).empty()) continue;
            if (lTargets.count(lAwId) == 0) {
                bytes lStation;
                try {
                    lStation = mail_station_aw(lAwId);
                } catch (const qxls_exception& e) {
                    if (e.code() != exception_codes::user_not_found) throw;
                }
                lTargets[lAwId] = lStation;
            }
        }
        // Every key row and link row of a granted pair goes, so that no access remains; a pair
        // without a key row (a workstation's own resource) keeps its link.
        for (const auto& r : lRecords) {
            const long long lAwId = r->awId.get_dirty() ? r->awId.get() : 0;
            const long long lResId = r->resId.get_dirty() ? r->resId.get() : 0;
            if (lStore->select(db_select::access_lists().awid_resid(lAwId, lResId)).empty()) continue;
            remove_pair(*lStore, lAwId, lResId);
            lChanges.push_back({lResId, lAwId, resource_name(*lStore, lResId), host_name(*lStore, lAwId)});
        }
        checks::commit(lGuard);
    }
    audit_changes(lChanges, "denied");
    checks::mail_batch lMail;
    for (const auto& [lAwId, lStation] : lTargets) {
        if (lStation.empty()) continue;
        lMail.add("workstation " + std::to_string(lAwId), [this, lAwId = lAwId, lStation = lStation] {
            auto lMessage = access_mail();
            lMessage->data.records << storage_row::transform::to_messages<agent::access_list>(
                entities()->select(db_select::access_lists().awid(lAwId)));
            send_mail_aw(lStation, lMessage);
        });
    }
    lMail.run_all();
    return smart_builder::shared(manager::response().statuscode(0));
}

manager::response_ptr manager_console::exe_access_list_clean(manager::request_ptr Request) {
    const std::vector<long long> lIds = checks::ids(Request->data);
    auto lStore = entities();
    std::vector<entry_change> lChanges;
    aw_targets lTargets;
    qx::lock_guard lLock(lock_access_mail_);
    {
        trans_guard lGuard(lStore);
        for (long long lAwId : lIds) {
            const auto lRows = lStore->select(db_select::access_lists().awid_all(lAwId));
            if (lRows.empty() || lTargets.count(lAwId) != 0) continue;
            bytes lStation;
            try {
                lStation = mail_station_aw(lAwId);
            } catch (const qxls_exception& e) {
                if (e.code() != exception_codes::user_not_found) throw;
            }
            lTargets[lAwId] = lStation;
            const std::string lHost = host_name(*lStore, lAwId);
            for (const auto& lRow : lRows) {
                const long long lResId = checks::number(*lRow, "resId");
                lStore->remove(db_remove::resource().aw_disconnect(lAwId, lResId));
                lStore->remove(db_remove::resource().aw_key(checks::number(*lRow, "id")));
                lChanges.push_back({lResId, lAwId, std::string(), lHost});
            }
        }
        if (lChanges.empty()) return smart_builder::shared(manager::response().statuscode(0));
        checks::commit(lGuard);
    }
    for (const entry_change& c : lChanges)
        checks::audit(log::qxacl, "Access clean to workstation " + audit_value(c.host_name) + " [" +
                                      std::to_string(c.aw_id) + "] resources denied");
    checks::mail_batch lMail;
    for (const auto& [lAwId, lStation] : lTargets) {
        if (lStation.empty()) continue;
        lMail.add("workstation " + std::to_string(lAwId),
                  [this, lStation = lStation] { send_mail_aw(lStation, access_mail()); });
    }
    lMail.run_all();
    return smart_builder::shared(manager::response().statuscode(0));
}

}  // namespace qx
