// Console template actions: the page of templates, creating and deleting templates, the template
// bound to each workstation, and binding and unbinding workstations, which are told (1292).
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "libcommon/core/records/action_exeid.h"
#include "libcommon/core/records/resources.h"
#include "libcommon/os/qxuuid.h"
#include "qxlinuxserver/core/manager_console.h"
#include "qxlinuxserver/core/manager_console_checks.h"

namespace qx {

namespace {

namespace checks = console_checks;

constexpr long livestatus_new = 1;
constexpr long rec_type_user = 1;
constexpr long rec_type_system = 3;

template <typename Select>
std::set<long long> dictionary_ids(entities_db& Store, Select&& Request) {
    std::set<long long> lIds;
    for (const auto& lRow : Store.select(std::forward<Select>(Request))) {
        lIds.insert(checks::number(*lRow, "id"));
    }
    return lIds;
}

// A new template's codes must be values of their dictionaries, and it starts as a new one:
// a template created in another state could never be deleted.
void check_new_template(const manager::pattern& Record, const std::set<long long>& Algs,
                        const std::set<long long>& ResTypes, const std::set<long long>& FsTypes) {
    const bool lOk = Record.alg_id.get_dirty() && Algs.count(Record.alg_id.get()) != 0 && Record.res_type.get_dirty() &&
                     ResTypes.count(Record.res_type.get()) != 0 && Record.fs_type.get_dirty() &&
                     FsTypes.count(Record.fs_type.get()) != 0 &&
                     (!Record.live_status.get_dirty() || Record.live_status.get() == livestatus_new);
    if (!lOk) checks::invalid(QX_FILE, __LINE__);
}

agent::message_ptr pattern_mail() {
    auto lMessage = std::make_shared<agent::message>();
    lMessage->action = static_cast<long>(e_action_agent_aw_pattern);
    return lMessage;
}

}  // namespace

manager::response_ptr manager_console::exe_template(manager::request_ptr Request) {
    const long lAction = Request->action.get();
    const field_data& lData = Request->data;
    auto lStore = entities();

    if (lAction == e_action_template) {
        if (lData.offset.get_dirty() && lData.offset.get() < 0) checks::invalid(QX_FILE, __LINE__);
        const property<long long> lOffset(paging_offset(lData));
        const property<long long> lLimit(paging_limit(lData));
        const rows_type lRows = lStore->select_columns(db_select::patterns().all_patterns(lOffset, lLimit, lData.filter));
        std::vector<std::shared_ptr<storage_row::pattern>> lTemplates;
        for (const auto& lRow : lRows) lTemplates.push_back(std::make_shared<storage_row::pattern>(columns_type(lRow)));
        return smart_builder::shared(manager::response()
                                         .statuscode(0)
                                         .records(storage_row::transform::to_messages<manager::pattern>(lTemplates))
                                         .count(lRows));
    }

    if (lAction == e_action_template_create) {
        const auto lRecords = checks::records<manager::pattern>(lData);
        if (lRecords.empty()) return smart_builder::shared(manager::response().statuscode(0));
        std::vector<long long> lNewIds;
        {
            trans_guard lGuard(lStore);
            const auto lAlgs = dictionary_ids(*lStore, db_select::dictionary_algorithm());
            const auto lResTypes = dictionary_ids(*lStore, db_select::dictionary_resource());
            const auto lFsTypes = dictionary_ids(*lStore, db_select::dictionary_fstype());
            for (const auto& lRecord : lRecords) check_new_template(*lRecord, lAlgs, lResTypes, lFsTypes);
            for (const auto& lRecord : lRecords) {
                lRecord->uuid = qx::uuid::generate();
                lRecord->rec_type = rec_type_user;
                lRecord->live_status = livestatus_new;
                storage_row::pattern lRow;
                lRow << lRecord;
                lNewIds.push_back(lStore->insert(db_insert::pattern().create(lRow)));
            }
            checks::commit(lGuard);
        }
        for (long long lId : lNewIds) checks::audit(log::qxmgr, "Created template [" + std::to_string(lId) + "]");
        return smart_builder::shared(manager::response().statuscode(0));
    }

    if (lAction == e_action_template_delete) {
        const std::vector<long long> lIds = checks::ids(lData);
        {
            trans_guard lGuard(lStore);
            // Only a new template that is no system one and no workstation is bound to; any other
            // id fails the whole request, so that nothing is reported deleted that is not.
            for (long long lId : lIds) {
                auto lRow = lStore->select(db_select::pattern().id(lId));
                if (!lRow || checks::number(*lRow, "recType") == rec_type_system ||
                    checks::number(*lRow, "liveStatus") != livestatus_new ||
                    !lStore->select(db_select::pattern_bindings().tempid(lId)).empty())
                    checks::invalid(QX_FILE, __LINE__);
            }
            for (long long lId : lIds)
                if (lStore->update(db_update::pattern().deleterow(lId)) != 1) checks::invalid(QX_FILE, __LINE__);
            checks::commit(lGuard);
        }
        for (long long lId : lIds) checks::audit(log::qxmgr, "Deleted template [" + std::to_string(lId) + "]");
        return smart_builder::shared(manager::response().statuscode(0));
    }

    if (lAction == e_action_template_aw) {
        const std::vector<long long> lIds = checks::ids(lData);
        auto lReply = smart_builder::shared(manager::response().statuscode(0));
        for (long long lId : lIds) {
            auto lRow = lStore->select(db_select::pattern().aw(lId));
            if (lRow) lReply->data.records << storage_row::transform::to_message<manager::pattern>(lRow);
        }
        return lReply;
    }

    if (lAction == e_action_template_add_aw) {
        if (!lData.awId.get_dirty()) checks::invalid(QX_FILE, __LINE__);
        const std::vector<long long> lIds = checks::ids(lData);
        if (lIds.empty()) return smart_builder::shared(manager::response().statuscode(0));
        const long long lAwId = lData.awId.get();
        std::shared_ptr<storage_row::pattern> lTemplate;
        bytes lStation;
        qx::lock_guard lLock(lock_template_mail_);
        {
            trans_guard lGuard(lStore);
            // Every id names a live template and the workstation can be told, before anything is
            // written. The workstation ends bound to the last id, by one binding row.
            for (long long lId : lIds)
                if (!(lTemplate = lStore->select(db_select::pattern().id(lId)))) checks::invalid(QX_FILE, __LINE__);
            lStation = mail_station_aw(lAwId);
            lStore->remove(db_remove::pattern().awid(lAwId));
            lStore->insert(db_insert::pattern().create_aw(lAwId, lIds.back()));
            checks::commit(lGuard);
        }
        checks::audit(log::qxmgr, "Template added to workstation [" + std::to_string(lAwId) + "]: template [" +
                                      std::to_string(lIds.back()) + "]");
        auto lMessage = pattern_mail();
        lMessage->data.records << storage_row::transform::to_message<agent::pattern>(lTemplate);
        // A refused mail is reported with the workstation it missed: the binding stays stored.
        checks::mail_batch lMail;
        lMail.add("workstation " + std::to_string(lAwId),
                  [this, lStation, lMessage] { send_mail_aw(lStation, lMessage); });
        lMail.run_all();
        return smart_builder::shared(manager::response().statuscode(0));
    }

    if (lAction == e_action_template_delete_aw) {
        const std::vector<long long> lIds = checks::ids(lData);
        std::vector<bytes> lStations;
        qx::lock_guard lLock(lock_template_mail_);
        {
            trans_guard lGuard(lStore);
            // Every workstation is bound and can be told before any binding goes.
            for (long long lId : lIds) lStations.push_back(mail_station_aw(lId));
            for (long long lId : lIds)
                if (lStore->remove(db_remove::pattern().awid(lId)) == 0) checks::invalid(QX_FILE, __LINE__);
            checks::commit(lGuard);
        }
        checks::mail_batch lMail;
        for (std::size_t i = 0; i < lIds.size(); ++i) {
            checks::audit(log::qxmgr, "Template removed from workstation [" + std::to_string(lIds[i]) + "]");
            lMail.add("workstation " + std::to_string(lIds[i]),
                      [this, lStation = lStations[i]] { send_mail_aw(lStation, pattern_mail()); });
        }
        lMail.run_all();
        return smart_builder::shared(manager::response().statuscode(0));
    }

    qxls_exception::throw_exception(e_internal, exception_codes::action_not_found, false, QX_FILE, __LINE__);
}

}  // namespace qx
