// Console actions 306 and 307: the agents' configuration policy, stored once and mailed to every
// workstation agent of record type 1, and the stored policy rows.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/records/settings.h"
#include "libcommon/core/log/attrs.h"
#include "qxlinuxserver/core/manager_console.h"
#include "qxlinuxserver/core/manager_console_support.h"

namespace qx {

namespace {

// The agent action that carries the policy.
constexpr long agent_config = 1295;
constexpr long long push_page = 100;

// Workstations of record type 1 after the id Last, in id order.
datafilter workstations_after(long long Last) {
    filter_token lType;
    lType.set_index(0).set_next(1).set_relation(e_rel_equal).set_filed("recType").set_value(1L);
    filter_token lAfter;
    lAfter.set_index(1).set_next(1).set_relation(e_rel_greater).set_condition(e_cond_and).set_filed("id").set_value(
        static_cast<long>(Last));
    datafilter lFilter;
    lFilter.add_where(0, std::move(lType));
    lFilter.add_where(1, std::move(lAfter));
    return lFilter;
}

}  // namespace

manager::response_ptr manager_console::exe_agents_config(manager::request_ptr Request) {
    std::vector<std::shared_ptr<manager::agents_config>> lRecords;
    Request->data.records >> lRecords;
    // Only the first record counts; without a policy there is nothing to store or send.
    if (lRecords.empty() || !lRecords.front()->policy.get_dirty() || lRecords.front()->policy.get().empty() ||
        lRecords.front()->policy.get().size() > max_policy)
        qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, false, QX_FILE, __LINE__);
    const std::string& lPolicy = lRecords.front()->policy.get();

    // One store-and-push at a time: the last policy stored is the last one every agent gets.
    qx::lock_guard lock(lock_policy_);
    auto lStore = entities();
    // Read back inside the transaction: after the commit only the record and the mail are left.
    decltype(lStore->select(db_select::agents_config().single())) lStored;
    {
        trans_guard lGuard(lStore);
        if (auto lRow = lStore->select(db_select::agents_config().single()))
            lStore->update(db_update::agents_config().policy(lRow->id(), lPolicy));
        else
            lStore->insert(db_insert::agents_config().policy(lPolicy));
        lStored = lStore->select(db_select::agents_config().single());
        console_support::commit(lGuard);
    }
    if (!lStored) return smart_builder::shared(manager::response().statuscode(0));
    console_support::audit(log::qxconf, format::format_v("Agents configuration policy changed: id %lld, %lld bytes",
                                                         lStored->id(),
                                                         static_cast<long long>(lStored->get<std::string>("policy").size())));

    auto lMessage = std::make_shared<agent::message>();
    lMessage->action = agent_config;
    auto lConfig = std::make_shared<agent::agents_config>();
    lConfig->policy = lStored->get<std::string>("policy");
    lMessage->data.records << lConfig;

    // Pages by id: a workstation enrolled meanwhile neither shifts nor repeats the others.
    std::vector<long long> lFailed;
    long long lLast = 0;
    const property<long long> lOffset(0LL);
    const property<long long> lLimit(push_page);
    for (;;) {
        const auto lPage = lStore->select(db_select::aws().all_aws(lOffset, lLimit, workstations_after(lLast)));
        if (lPage.empty()) break;
        for (const auto& lRow : lPage) {
            lLast = lRow->id();
            try {
                send_mail_aw(lLast, lMessage);
            } catch (const qxls_exception& e) {
                // Only a workstation without a key container is passed over; any other failure
                // (the outbox's, the database's) ends the request with its own error.
                if (e.code() != exception_codes::user_not_found) throw;
                lFailed.push_back(lLast);
            }
        }
    }
    if (!lFailed.empty()) {
        std::string lIds;
        for (long long lId : lFailed) {
            if (lIds.size() > 512) {
                lIds += ",...";
                break;
            }
            lIds += (lIds.empty() ? "" : ",") + std::to_string(lId);
        }
        qxls_exception::throw_exception(e_internal, exception_codes::user_not_found, false, QX_FILE, __LINE__, lIds);
    }
    return smart_builder::shared(manager::response().statuscode(0));
}

manager::response_ptr manager_console::exe_agents_config_all(manager::request_ptr) {
    const auto lRows = entities()->select(db_select::agents_configs().all());
    return smart_builder::shared(
        manager::response().statuscode(0).records(storage_row::transform::to_messages<manager::agents_config>(lRows)));
}

}  // namespace qx
