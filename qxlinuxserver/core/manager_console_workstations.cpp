// Console actions 16, 17, 18, 20 and 350: pages of workstations, workstations in one live status,
// the holders of resources, workstations' public keys, and pages of file-system agent stations
// with their agents' online state. They only read.
#include <any>
#include <string>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/records/keys.h"
#include "libcommon/core/records/resources.h"
#include "libcommon/core/records/stations.h"
#include "qxlinuxserver/core/manager_console.h"
#include "qxlinuxserver/core/manager_console_support.h"

namespace qx {

namespace {

[[noreturn]] void invalid() {
    qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, false, QX_FILE, __LINE__);
}

}  // namespace

manager::response_ptr manager_console::exe_aw(manager::request_ptr Request) {
    const field_data& lData = Request->data;
    manager::response lReply = manager::response().statuscode(0);
    auto lStore = entities();
    switch (Request->action.get()) {
    case e_action_aws: {
        const console_support::page lPage = console_support::page_of(lData);
        const auto lRows = lStore->select(db_select::aws().all_aws(lPage.offset, lPage.limit, lData.filter));
        console_support::count(lReply, lRows);
        lReply.records(storage_row::transform::to_messages<manager::aw>(lRows));
        break;
    }
    case e_action_aws_livestatus: {
        if (!lData.liveStatus.get_dirty()) invalid();
        lReply.records(storage_row::transform::to_messages<manager::aw>(
            lStore->select(db_select::aws().livestatus(lData.liveStatus.get()))));
        break;
    }
    case e_action_aws_resource: {
        if (!lData.ids.get_dirty()) invalid();
        for (long long lResId : console_support::ids_of(lData)) {
            auto lRecord = std::make_shared<manager::aws_resources>();
            lRecord->id = lResId;
            any_list lAws;
            for (const auto& lRow : lStore->select(db_select::aws_resources().resid(lResId)))
                lAws.emplace_back(lRow->get<long long>("awId"));
            lRecord->aws = std::move(lAws);
            lReply.records(lRecord);
        }
        break;
    }
    case e_action_aws_kkp: {
        if (!lData.ids.get_dirty()) invalid();
        for (long long lAwId : console_support::ids_of(lData)) {
            auto lRow = lStore->select(db_select::auth().aw_kkp_by_id(lAwId));
            if (!lRow) continue;
            auto lRecord = std::make_shared<manager::auth>();
            lRecord->id = lRow->get<long long>("id");
            lRecord->awId = lRow->get<long long>("awId");
            lRecord->kpublic = lRow->get<bytes>("authPublicKey");
            lReply.records(lRecord);
        }
        break;
    }
    default:
        break;
    }
    return smart_builder::shared(std::move(lReply));
}

manager::response_ptr manager_console::exe_afs(manager::request_ptr Request) {
    const console_support::page lPage = console_support::page_of(Request->data);
    auto lStore = entities();
    const auto lRows = lStore->select(db_select::agentfs().all_afs(lPage.offset, lPage.limit, Request->data.filter));
    auto lRecords = storage_row::transform::to_messages<manager::afs>(lRows);
    for (auto& lRecord : lRecords) {
        auto lAuth = lStore->select(db_select::auth().afs_by_id(lRecord->id.get()));
        lRecord->donline = lAuth && !lAuth->kkpid().empty() && station_online(lAuth->kkpid()) ? 1L : 0L;
    }
    manager::response lReply = manager::response().statuscode(0);
    console_support::count(lReply, lRows);
    lReply.records(lRecords);
    return smart_builder::shared(std::move(lReply));
}

}  // namespace qx
