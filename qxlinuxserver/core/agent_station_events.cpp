// Agent actions that report what happens on a workstation and read the dictionaries: events and
// their later changes, diagnostics with host name and address, the key copies of the resources
// that the workstation holds, and the rows of one dictionary.
#include <string>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/records/dictionary.h"
#include "libcommon/core/records/events.h"
#include "libcommon/core/records/keys.h"
#include "libcommon/core/records/stations.h"
#include "qxlinuxserver/core/agent_station.h"
#include "qxlinuxserver/core/agent_station_checks.h"

namespace qx {

using namespace station_checks;

namespace {

[[noreturn]] void refuse_plain(int Code, int Line) {
    qxls_exception::throw_exception(e_internal, Code, false, QX_FILE, Line);
}

}  // namespace

// Actions 1287 (new events of the workstation) and 1288 (their state and read flag).
agent::message_ptr agent_station::exe_event(const agent::message_ptr& Request) {
    const db_row_id lAwId = own_station(station_aw(), station_kind::workstation);
    auto lReply = std::make_shared<agent::message>();
    const long lAction = Request->action.get();
    if (lAction != e_action_agent_add_event && lAction != e_action_agent_upd_event) return lReply;
    const auto lList = records_of<agent::event>(Request);
    auto lEntities = entities();
    trans_guard lGuard(lEntities);
    for (const auto& lRecord : lList) {
        check_uuid(lRecord->uuid.get());
        const auto lStored = lEntities->select(db_select::event().uuid(lRecord->uuid.get()));
        bool lOwn = false;
        for (const auto& lRow : lStored) lOwn = lOwn || lRow->get<long long>("awId") == lAwId;
        if (lAction == e_action_agent_add_event) {
            check_size(lRecord->user_name, max_name);
            check_size(lRecord->host_name, max_name);
            check_size(lRecord->create_date, max_date);
            check_size(lRecord->text, max_text);
            // An event is stored once, as the workstation's own.
            if (!lStored.empty())
                refuse(lOwn ? exception_codes::invalid_argument : exception_codes::access_denied, QX_FILE, __LINE__);
            columns_type lRow = storage_row::transform::to_row<storage_row::event>(lRecord)->get_row();
            lRow["awId"] = lAwId;
            lEntities->insert(db_insert::event().create_awid(lRow));
            continue;
        }
        if (!lStored.empty() && !lOwn) refuse(exception_codes::access_denied, QX_FILE, __LINE__);
        if (lRecord->state.get_dirty())
            lEntities->update(db_update::event().state_awid(lRecord->uuid.get(), lAwId, lRecord->state.get()));
        if (lRecord->read_status.get_dirty())
            lEntities->update(db_update::event().status_awid(lRecord->uuid.get(), lAwId, lRecord->read_status.get()));
    }
    lGuard.commit();
    return lReply;
}

// Action 1289: the workstation's diagnostics, and its host name with its address.
agent::message_ptr agent_station::exe_diag(const agent::message_ptr& Request) {
    own_station(station_aw(), station_kind::workstation);
    std::shared_ptr<agent::awdiag> lRecord;
    if (Request->action.get() == e_action_agent_upd_diag) Request->data.records >> lRecord;
    if (!lRecord) return std::make_shared<agent::message>();
    check_size(lRecord->status, max_text);
    check_size(lRecord->listing, max_listing);
    check_size(lRecord->hostname, max_name);
    check_size(lRecord->ip, max_name);
    auto lEntities = entities();
    {
        trans_guard lGuard(lEntities);
        if (lRecord->status.get_dirty() &&
            lEntities->update(db_update::aw().diagstatus(get_id(), lRecord->status.get())) == 0)
            refuse_plain(exception_codes::invalid_argument, __LINE__);
        if (lRecord->listing.get_dirty()) lEntities->update(db_update::aw().diaglisting(get_id(), lRecord->listing.get()));
        if (lRecord->ip.get_dirty() && lRecord->hostname.get_dirty()) {
            // The built-in accounts are found by name: a workstation may not take one.
            if (lEntities->select(db_select::aw().reserved_name(lRecord->hostname.get())))
                refuse(exception_codes::access_denied, QX_FILE, __LINE__);
            if (lEntities->update(db_update::aw().host(get_id(), lRecord->ip.get(), lRecord->hostname.get())) == 0)
                refuse_plain(exception_codes::invalid_argument, __LINE__);
        }
        lGuard.commit();
    }
    return std::make_shared<agent::message>();
}

// Action 1293: the workstation's key copies of the resources it holds.
agent::message_ptr agent_station::exe_access_list(const agent::message_ptr& Request) {
    const db_row_id lAwId = own_station(station_aw(), station_kind::workstation);
    if (Request->action.get() != e_action_agent_res_aw_access_list) return std::make_shared<agent::message>();
    const auto lList = records_of<agent::access_list>(Request);
    auto lEntities = entities();
    {
        trans_guard lGuard(lEntities);
        for (const auto& lRecord : lList) {
            check_uuid(lRecord->uuid.get());
            if (lRecord->kkp.get().empty()) refuse(exception_codes::invalid_argument, QX_FILE, __LINE__);
            check_size(lRecord->kkp, max_container);
            const auto lRows = resource_owners(*lEntities, lRecord->uuid.get());
            if (!first_of(lRows, [](const storage_row::resource& R) { return R.awid() != 0; }))
                refuse_plain(exception_codes::invalid_argument, __LINE__);
            // The key of an entry that the console granted, or a first one for a resource linked
            // to this workstation: the agent grants itself nothing.
            std::shared_ptr<storage_row::resource> lOwn;
            bool lGranted = false;
            for (const auto& lRow : lRows) {
                if (lRow->awid() == 0) continue;
                if (granted(*lEntities, lAwId, lRow->id())) {
                    lOwn = lRow;
                    lGranted = true;
                    break;
                }
                if (!lOwn && aw_resource_of(*lRow, lAwId)) lOwn = lRow;
            }
            // A discarded resource takes no new key copy either.
            if (!lOwn || discarded(*lOwn)) refuse(exception_codes::access_denied, QX_FILE, __LINE__);
            storage_row::access_list lEntry;
            lEntry.resid(lOwn->id()).awid(lAwId).station_id(get_id()).publickey(lRecord->kkp.get());
            if (lGranted)
                lEntities->update(db_update::access_list().update(lEntry));
            else
                lEntities->insert(db_insert::access_list().create_awid(lEntry));
        }
        lGuard.commit();
    }
    return std::make_shared<agent::message>();
}

// Actions 1 to 7: every row of one dictionary.
agent::message_ptr agent_station::exe_dictionary(const agent::message_ptr& Request) {
    auto lEntities = entities();
    std::vector<std::shared_ptr<storage_row::dictionary>> lRows;
    switch (Request->action.get()) {
        case e_action_dic_rec_type: lRows = lEntities->select(db_select::dictionary_rectype()); break;
        case e_action_dic_fs_type: lRows = lEntities->select(db_select::dictionary_fstype()); break;
        case e_action_dic_status: lRows = lEntities->select(db_select::dictionary_status()); break;
        case e_action_dic_resource_type: lRows = lEntities->select(db_select::dictionary_resource()); break;
        case e_action_dic_alg: lRows = lEntities->select(db_select::dictionary_algorithm()); break;
        case e_action_dic_evtype: lRows = lEntities->select(db_select::dictionary_event()); break;
        case e_action_dic_msg: lRows = lEntities->select(db_select::dictionary_message()); break;
        default: break;
    }
    return smart_builder::shared(
        agent::message().statuscode(0).records(storage_row::transform::to_messages<manager::dictionary>(lRows)));
}

}  // namespace qx
