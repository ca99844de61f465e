// Agent actions of file-system agents: enrolment through the default station, reports of the
// agent's own resources, and the resources' current keys wrapped for a key container. A file-system
// agent acts only on the resources linked to it (or, for reading a key, granted to it).
#include <string>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/records/resources.h"
#include "libcommon/core/records/stations.h"
#include "libcommon/os/qxlssyslog.h"
#include "libcommon/tools/format.h"
#include "libcommon/tools/lexical_cast.h"
#include "qxlinuxserver/core/agent_station.h"
#include "qxlinuxserver/core/agent_station_checks.h"

namespace qx {

using namespace station_checks;

// Action 1000: enrols a file-system agent with its own key container.
agent::message_ptr agent_station::exe_fs_registration(const agent::message_ptr& Request) {
    const auto lList = records_of<fsagent::registration>(Request);
    if (lList.empty()) refuse(exception_codes::invalid_argument, QX_FILE, __LINE__);
    // Later records are neither checked nor stored.
    const auto& lRecord = *lList.front();
    check_bytes(lRecord.armKkp, max_container);
    check_bytes(lRecord.armKkpId, max_id);
    check_bytes(lRecord.armKParam, max_container);
    check_bytes(lRecord.armPublicKey, max_container);
    auto lEntities = entities();
    {
        trans_guard lGuard(lEntities);
        if (lEntities->select(db_select::auth().kkpid(lRecord.armKkpId.get()))) {
            // The same enrolment again (its reply was lost) answers as the first did, while the
            // console has not blocked or deleted the agent.
            auto lAgent = lEntities->select(db_select::aw().station(lRecord.armKkpId.get()));
            if (lAgent && lAgent->isAfs() && in_good_standing(*lAgent) &&
                lAgent->get<bytes>("authKKP") == lRecord.armKkp.get() &&
                lAgent->get<bytes>("authKParam") == lRecord.armKParam.get() &&
                lAgent->get<bytes>("authPublicKey") == lRecord.armPublicKey.get())
                return smart_builder::shared(agent::message().statuscode(0));
            refuse(exception_codes::workstation_reg, QX_FILE, __LINE__);
        }
        check_text(lRecord.ip, max_name, true);
        check_text(lRecord.domainName, max_name);
        // The built-in accounts are found by name: an agent may not take one.
        if (lEntities->select(db_select::aw().reserved_name(lRecord.domainName.get())))
            refuse(exception_codes::workstation_reg, QX_FILE, __LINE__);
        const db_row_id lAuthId = lEntities->insert(db_insert::auth()
                                                        .kkpid(lRecord.armKkpId.get())
                                                        .kkp(lRecord.armKkp.get())
                                                        .kparam(lRecord.armKParam.get())
                                                        .publickey(lRecord.armPublicKey.get()));
        lEntities->insert(db_insert::afs().create(storage_row::afs()
                                                      .hostname(lRecord.domainName.get())
                                                      .ip(lRecord.ip.get())
                                                      .livestatus(1)
                                                      .authid(lAuthId)));
        lGuard.commit();
    }
    syslog::notice() << log::attribute_value<log::attribute::result>{true} << log::action_id{log::qxmgr}
                     << log::action{format::format_v("New file-system agent(%s) registered in the system",
                                                     audit_text(lRecord.domainName.get()).c_str())}
                     << log::login{make_hex_string(lRecord.armKkpId.get().begin(), lRecord.armKkpId.get().end())};
    return smart_builder::shared(agent::message().statuscode(0));
}

// Action 1001: creates or updates the file-system agent's resources.
agent::message_ptr agent_station::exe_fs_res(const agent::message_ptr& Request) {
    const db_row_id lAfsId = own_station(station_aw(), station_kind::fs_agent);
    const auto lList = records_of<fsagent::afs_resource>(Request);
    auto lEntities = entities();
    {
        trans_guard lGuard(lEntities);
        for (const auto& lRecord : lList) {
            check_uuid(lRecord->uuid.get());
            check_size(lRecord->name, max_name);
            check_size(lRecord->description, max_text);
            check_size(lRecord->folder, max_text);
            check_size(lRecord->init_status, max_text);
            const auto lRows = resource_owners(*lEntities, lRecord->uuid.get());
            if (!lRows.empty()) {
                auto lOwn = first_of(lRows, [&](const storage_row::resource& R) { return afs_resource_of(R, lAfsId); });
                if (!lOwn) refuse(exception_codes::access_denied, QX_FILE, __LINE__);
                update_reported(*lEntities, *lOwn, lRecord);
                continue;
            }
            auto lRow = storage_row::transform::to_row<storage_row::resource>(lRecord);
            if (lRecord->template_id.get() == 0) lRow->templateid(1);
            lRow->mountpoint("").preprequired(false);
            const db_row_id lResId = lEntities->insert(db_insert::resource().create(*lRow));
            lEntities->insert(db_insert::resource().afsconnect_id(lAfsId, lResId));
        }
        lGuard.commit();
    }
    return smart_builder::shared(agent::message().statuscode(0));
}

// Action 1299: the current wrapped key of a resource that the agent holds or is granted.
agent::message_ptr agent_station::exe_reskeykkp(const agent::message_ptr& Request) {
    const db_row_id lAfsId = own_station(station_aw(), station_kind::fs_agent);
    auto lReply = smart_builder::shared(agent::message().statuscode(0));
    if (!Request->data.uuid.get_dirty()) refuse(exception_codes::invalid_argument, QX_FILE, __LINE__);
    check_uuid(Request->data.uuid.get());
    auto lEntities = entities();
    {
        trans_guard lGuard(lEntities);
        const auto lRows = resource_owners(*lEntities, Request->data.uuid.get());
        if (!lRows.empty()) {
            auto lOwn = first_of(lRows, [&](const storage_row::resource& R) {
                return afs_resource_of(R, lAfsId) || granted(*lEntities, lAfsId, R.get<long long>("id"));
            });
            if (!lOwn) refuse(exception_codes::access_denied, QX_FILE, __LINE__);
            // A deleted resource or one without a current key has nothing to give.
            if (auto lKey = lEntities->select(db_select::resourcekey().residcipherkeykkp(lOwn->id())))
                lReply->data.records << storage_row::transform::to_message<fsagent::afs_resource>(lKey);
        }
        lGuard.commit();
    }
    return lReply;
}

// Action 1300: new wrapped keys as the current keys of the agent's resources.
agent::message_ptr agent_station::exe_upd_reskeykkp(const agent::message_ptr& Request) {
    const db_row_id lAfsId = own_station(station_aw(), station_kind::fs_agent);
    const auto lList = records_of<fsagent::afs_resource>(Request);
    auto lEntities = entities();
    {
        trans_guard lGuard(lEntities);
        for (const auto& lRecord : lList) {
            check_uuid(lRecord->uuid.get());
            if (lRecord->cipherKeyKkp.get().empty()) refuse(exception_codes::invalid_argument, QX_FILE, __LINE__);
            check_size(lRecord->cipherKeyKkp, max_container);
            const auto lRows = resource_owners(*lEntities, lRecord->uuid.get());
            if (lRows.empty()) refuse(exception_codes::invalid_argument, QX_FILE, __LINE__);
            auto lOwn = first_of(lRows, [&](const storage_row::resource& R) { return afs_resource_of(R, lAfsId); });
            if (!lOwn || discarded(*lOwn)) refuse(exception_codes::access_denied, QX_FILE, __LINE__);
            lEntities->update(db_update::resourcekey().clear_current(lOwn->id()));
            lEntities->insert(db_insert::resourcekey().createkkp_resid(lOwn->id(), lRecord->cipherKeyKkp.get()));
        }
        lGuard.commit();
    }
    return smart_builder::shared(agent::message().statuscode(0));
}

}  // namespace qx
