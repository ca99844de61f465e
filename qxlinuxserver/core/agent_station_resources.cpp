// Agent actions on the protected resources of a workstation and of its users: reports of new and
// changed resources, their keys and dynamic fields, and the stored description of one resource.
// A station acts only on the rows that its workstation holds.
#include <string>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/records/resources.h"
#include "libcommon/os/qxlssyslog.h"
#include "libcommon/tools/format.h"
#include "libcommon/tools/lexical_cast.h"
#include "qxlinuxserver/core/agent_station.h"
#include "qxlinuxserver/core/agent_station_checks.h"
#include "qxlinuxserver/core/db_facade.h"

namespace qx {

using namespace station_checks;

std::shared_ptr<dynamic_field> agent_station::dfield() const {
    return services_.dfield ? services_.dfield : db_facade::instance()->get_dfield();
}

namespace {

// The reported members an agent may send for a resource, within their bounds.
void check_report(const station_resource_fields& Record) {
    check_uuid(Record.uuid.get());
    check_size(Record.name, agent_station::max_name);
    check_size(Record.description, max_text);
    check_size(Record.folder, max_text);
    check_size(Record.init_status, max_text);
}

}  // namespace

// Action 1283: creates or updates resources of the workstation's users.
agent::message_ptr agent_station::exe_user_res(const agent::message_ptr& Request) {
    const db_row_id lAwId = own_station(station_aw(), station_kind::workstation);
    const auto lList = records_of<agent::user_resource>(Request);
    auto lEntities = entities();
    {
        trans_guard lGuard(lEntities);
        for (const auto& lRecord : lList) {
            check_report(*lRecord);
            check_size(lRecord->user_name, max_name);
            check_size(lRecord->mount_point, max_text);
            const auto lRows = resource_owners(*lEntities, lRecord->uuid.get());
            if (!lRows.empty()) {
                // A known uuid is updated only as a resource of one of this workstation's users.
                auto lOwn = first_of(lRows, [&](const storage_row::resource& R) { return user_resource_of(R, lAwId); });
                if (!lOwn) refuse(exception_codes::access_denied, QX_FILE, __LINE__);
                update_reported(*lEntities, *lOwn, lRecord);
                continue;
            }
            if (!lRecord->user_name.get_dirty()) refuse(exception_codes::invalid_argument, QX_FILE, __LINE__);
            auto lUser = lEntities->select(db_select::user().username_station_live(lRecord->user_name.get(), get_id()));
            if (!lUser)
                qxls_exception::throw_exception(e_internal, exception_codes::user_not_found, true, QX_FILE, __LINE__,
                                                audit_text(lRecord->user_name.get()));
            auto lRow = storage_row::transform::to_row<storage_row::resource>(lRecord);
            lRow->templateid(1).preprequired(false);
            const db_row_id lResId = lEntities->insert(db_insert::resource().create(*lRow));
            lEntities->insert(db_insert::resource().userconnect(lResId, lUser->id()));
        }
        lGuard.commit();
    }
    return smart_builder::shared(agent::message().statuscode(0));
}

// Action 1286: creates or updates the workstation's own resources.
agent::message_ptr agent_station::exe_res_aw(const agent::message_ptr& Request) {
    const db_row_id lAwId = own_station(station_aw(), station_kind::workstation);
    const auto lList = records_of<agent::aws_resource>(Request);
    std::vector<std::string> lAudit;
    auto lEntities = entities();
    {
        trans_guard lGuard(lEntities);
        for (const auto& lRecord : lList) {
            check_report(*lRecord);
            const std::string lUuid = lRecord->uuid.get().to_string();
            const auto lRows = resource_owners(*lEntities, lRecord->uuid.get());
            if (!lRows.empty()) {
                auto lOwn = first_of(lRows, [&](const storage_row::resource& R) { return aw_resource_of(R, lAwId); });
                if (!lOwn) refuse(exception_codes::access_denied, QX_FILE, __LINE__);
                // The record has no mount point: the stored one stays.
                update_reported(*lEntities, *lOwn, lRecord);
                lAudit.push_back(format::format_v("Updated resource (%s) for workstation", lUuid.c_str()));
                continue;
            }
            auto lRow = storage_row::transform::to_row<storage_row::resource>(lRecord);
            if (lRecord->template_id.get() == 0) lRow->templateid(1);
            lRow->mountpoint("").preprequired(false);
            const db_row_id lResId = lEntities->insert(db_insert::resource().create(*lRow));
            lEntities->insert(db_insert::resource().awconnect(lAwId, lResId));
            lAudit.push_back(format::format_v("Created resource (%s) for workstation", lUuid.c_str()));
        }
        lGuard.commit();
    }
    for (const std::string& lText : lAudit)
        syslog::notice() << log::attribute_value<log::attribute::result>{true} << log::action_id{log::qxmgr}
                         << log::action{lText} << log::login{make_hex_string(get_id().begin(), get_id().end())};
    return smart_builder::shared(agent::message().statuscode(0));
}

// Action 1284: a new current key for resources that the workstation holds.
agent::message_ptr agent_station::exe_res_update_key(const agent::message_ptr& Request) {
    const db_row_id lAwId = own_station(station_aw(), station_kind::workstation);
    const auto lList = records_of<agent::user_resource>(Request);
    auto lEntities = entities();
    {
        trans_guard lGuard(lEntities);
        for (const auto& lRecord : lList) {
            check_uuid(lRecord->uuid.get());
            if (lRecord->cipher_key.get().empty()) refuse(exception_codes::invalid_argument, QX_FILE, __LINE__);
            check_size(lRecord->cipher_key, max_container);
            const auto lRows = resource_owners(*lEntities, lRecord->uuid.get());
            if (lRows.empty()) refuse(exception_codes::invalid_argument, QX_FILE, __LINE__);
            auto lOwn = first_of(lRows, [&](const storage_row::resource& R) {
                return held_by(R, lAwId, station_kind::workstation);
            });
            if (!lOwn || discarded(*lOwn)) refuse(exception_codes::access_denied, QX_FILE, __LINE__);
            // One current key per resource.
            lEntities->update(db_update::resourcekey().clear_current(lOwn->id()));
            lEntities->insert(db_insert::resourcekey().create_resid(lOwn->id(), lRecord->cipher_key.get()));
        }
        lGuard.commit();
    }
    return smart_builder::shared(agent::message().statuscode(0));
}

// Action 1291: the dynamic field of a resource that the workstation holds (memory only).
agent::message_ptr agent_station::exe_res_update_dfield(const agent::message_ptr& Request) {
    const db_row_id lAwId = own_station(station_aw(), station_kind::workstation);
    std::shared_ptr<agent::dynamic_resource> lRecord;
    Request->data.records >> lRecord;
    if (lRecord) {
        check_uuid(lRecord->uuid.get());
        check_size(lRecord->dfield, max_text);
        auto lEntities = entities();
        {
            trans_guard lGuard(lEntities);
            const auto lRows = resource_owners(*lEntities, lRecord->uuid.get());
            if (lRows.empty()) refuse(exception_codes::invalid_argument, QX_FILE, __LINE__);
            if (!first_of(lRows, [&](const storage_row::resource& R) {
                    return held_by(R, lAwId, station_kind::workstation);
                }))
                refuse(exception_codes::access_denied, QX_FILE, __LINE__);
            lGuard.commit();
        }
        dfield()->update(lRecord->uuid.get(), lRecord->dfield.get());
    }
    return smart_builder::shared(agent::message().statuscode(0));
}

// Action 1294: the stored description of a resource that the workstation holds or is granted.
agent::message_ptr agent_station::exe_get_res(const agent::message_ptr& Request) {
    const db_row_id lAwId = own_station(station_aw(), station_kind::workstation);
    auto lReply = smart_builder::shared(agent::message().statuscode(0));
    if (!Request->data.uuid.get_dirty()) refuse(exception_codes::invalid_argument, QX_FILE, __LINE__);
    check_uuid(Request->data.uuid.get());
    auto lEntities = entities();
    trans_guard lGuard(lEntities);
    const auto lRows = resource_owners(*lEntities, Request->data.uuid.get());
    if (lRows.empty()) return lReply;
    auto lOwn = first_of(lRows, [&](const storage_row::resource& R) {
        return held_by(R, lAwId, station_kind::workstation) || granted(*lEntities, lAwId, R.get<long long>("id"));
    });
    if (!lOwn) refuse(exception_codes::access_denied, QX_FILE, __LINE__);
    if (lOwn->userid() != 0)
        lReply->data.records << storage_row::transform::to_message<agent::user_resource>(lOwn);
    else if (lOwn->awid() != 0)
        lReply->data.records << storage_row::transform::to_message<agent::aws_resource>(lOwn);
    return lReply;
}

}  // namespace qx
