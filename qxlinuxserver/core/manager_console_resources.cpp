// Console actions on protected resources: the resource lists, the resources of workstations and
// of users (create from a template, prepare, apply), and the actions on resources by id (apply,
// discard, key export, journal, lists by type).
//
// Every change is committed before its audit record and its mail. A handler over several
// targets resolves each target's key container before it changes that target, tries every mail
// after the commit, and reports the targets it could not tell at the end, once everything else
// is done.
#include <any>
#include <cstddef>
#include <exception>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/records/resources.h"
#include "libcommon/os/qxlssyslog.h"
#include "libcommon/tools/lexical_cast.h"
#include "qxlinuxserver/core/manager_console.h"

namespace qx {

namespace {

constexpr long status_new = 1;
constexpr long status_delete = 2;
constexpr long status_active = 3;
constexpr long status_preparing = 5;
constexpr long status_prepared = 6;
constexpr long res_type_usbdisk = 3;
constexpr long rec_type_system = 3;

constexpr long agent_res_user = 1283;
constexpr long agent_res_aw = 1286;
constexpr long agent_prepare_res_aw = 1290;

// Bounds of what a request may carry.
constexpr std::size_t max_ids = 10000;
constexpr std::size_t max_name = 1024;

using resource_rows = std::vector<std::shared_ptr<storage_row::resource>>;

[[noreturn]] void invalid(int Line) {
    qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, false, QX_FILE, Line);
}

// The request's ids as 64-bit numbers: required, bounded, every element an integer.
std::vector<long long> request_ids(const manager::request& Request) {
    if (!Request.data.ids.get_dirty()) invalid(__LINE__);
    const any_list& lList = Request.data.ids.get();
    if (lList.size() > max_ids) invalid(__LINE__);
    try {
        return lexical_cast<std::vector<long long>>(lList);
    } catch (const std::bad_any_cast&) {
        invalid(__LINE__);
    }
}

// The name that replaces a template's name: empty when not given; bounded.
std::string request_name(const manager::request& Request) {
    if (!Request.data.name.get_dirty()) return {};
    if (Request.data.name.get().size() > max_name) invalid(__LINE__);
    return Request.data.name.get();
}

struct page {
    property<long long> offset;
    property<long long> limit;
};

// A negative offset is refused; the limit is clamped as every console listing clamps it.
page request_page(const field_data& Data) {
    if (Data.offset.get_dirty() && Data.offset.get() < 0) invalid(__LINE__);
    page lPage;
    lPage.offset = manager_console::paging_offset(Data);
    lPage.limit = manager_console::paging_limit(Data);
    return lPage;
}

template <typename Row>
void set_total(manager::response& Reply, const std::vector<std::shared_ptr<Row>>& Rows) {
    if (Rows.empty() || !Rows.front()->is_value("totalCount")) return;
    Reply.data.totalCount = Rows.front()->template get<long long>("totalCount");
}

// The reply with one page of resource rows as records, and the page's total when it has one.
template <typename Row>
manager::response_ptr page_reply(manager::response& Reply, const std::vector<std::shared_ptr<Row>>& Rows) {
    set_total(Reply, Rows);
    return smart_builder::shared(Reply.records(storage_row::transform::to_messages<manager::resource>(Rows)));
}

// The reply with the resource rows of each id in turn, as Select gives them.
template <typename Select>
manager::response_ptr per_id_reply(manager::response& Reply, const std::vector<long long>& Ids, Select&& Rows) {
    for (long long lId : Ids) Reply.records(storage_row::transform::to_messages<manager::resource>(Rows(lId)));
    return smart_builder::shared(std::move(Reply));
}

void commit(trans_guard& Guard) {
    if (const int lResult = Guard.commit(); lResult != 0)
        qxls_exception::throw_exception(e_database, exception_codes::db_error, false, QX_FILE, __LINE__,
                                        "The transaction is not committed", lResult);
}

// A success record naming the administrator who asked.
void audit(log::action_type Type, const std::string& Text) {
    const manager_console::caller lCaller = manager_console::current_caller();
    syslog::notice() << log::attribute_value<log::attribute::result>{true} << log::action_id{Type}
                     << log::action{Text} << log::login{lCaller.login} << log::shost{lCaller.address};
}

// A stored text as it goes into an audit record: escaped and bounded.
std::string text(const std::string& Value) { return manager_console::audit_value(Value); }

std::string uuid_text(const storage_row::resource& Row) { return static_cast<std::string>(Row.uuid()); }

template <typename Record>
agent::message_ptr agent_mail(long Action, const resource_rows& Rows) {
    auto lMessage = std::make_shared<agent::message>();
    lMessage->action = Action;
    lMessage->data.records << storage_row::transform::to_messages<Record>(Rows);
    return lMessage;
}

// The rows of each holder in the column Key, holders in the order they first appear. A row
// without a holder id names nobody.
std::vector<std::pair<long long, resource_rows>> by_holder(const resource_rows& Rows, const char* Key) {
    std::vector<std::pair<long long, resource_rows>> lGroups;
    for (const auto& lRow : Rows) {
        const long long lId = lRow->get<long long>(Key);
        if (lId == 0) continue;
        auto lIt = lGroups.begin();
        while (lIt != lGroups.end() && lIt->first != lId) ++lIt;
        if (lIt == lGroups.end()) {
            lGroups.emplace_back(lId, resource_rows{});
            lIt = std::prev(lGroups.end());
        }
        lIt->second.push_back(lRow);
    }
    return lGroups;
}

// The targets a handler could not tell, reported once the handler has done everything else.
class undelivered {
public:
    // Called from the catch that holds Error.
    void add(const std::string& Target, const std::exception& Error) {
        if (targets_.empty()) {
            const auto* lCoded = dynamic_cast<const qxls_exception*>(&Error);
            code_ = lCoded ? lCoded->code() : exception_codes::undefined;
            first_ = std::current_exception();
        }
        if (!targets_.empty()) targets_ += ", ";
        targets_ += Target;
    }
    // A target that has no key container is put off to the end; any other failure of its look-up
    // (the database's, say) ends the request as it is. Called from the catch that holds Error.
    void unreachable(const std::string& Target, const qxls_exception& Error) {
        if (Error.code() != exception_codes::user_not_found) throw;
        add(Target, Error);
    }
    // Looks the target's station up and mails it, each failure taken as above: a missing key
    // container or a mail the store refused is put off, any other look-up failure ends the request.
    template <typename Look, typename Mail>
    void tell(const std::string& Target, Look&& Find, Mail&& Send) {
        bytes lStation;
        try {
            lStation = Find();
        } catch (const qxls_exception& e) {
            unreachable(Target, e);
            return;
        }
        try {
            Send(lStation);
        } catch (const std::exception& e) {
            add(Target, e);
        }
    }
    void raise() const {
        if (targets_.empty()) return;
        if (code_ == exception_codes::user_not_found)
            qxls_exception::throw_exception(e_internal, code_, false, QX_FILE, __LINE__, targets_);
        // Any other failure (a mail the store refused, say) is reported as it was raised.
        if (first_) std::rethrow_exception(first_);
        qxls_exception::throw_exception(e_internal, code_, false, QX_FILE, __LINE__);
    }

private:
    std::string targets_;
    int code_ = exception_codes::undefined;
    std::exception_ptr first_;
};

bool is_afs(const storage_row::aw& Row) {
    return Row.get<bool>("isAfs") || Row.get<long long>("isAfs") != 0 || Row.get<long>("isAfs") != 0;
}

// Every id names a workstation: not a file-system agent station, not a system account.
void check_workstations(entities_db& Store, const std::vector<long long>& Ids) {
    for (long long lId : Ids) {
        auto lAw = Store.select(db_select::aw(lId));
        if (!lAw || is_afs(*lAw) || lAw->get<long>("recType") == rec_type_system) invalid(__LINE__);
    }
}

// Every id names a user; the system accounts hold no resources.
void check_users(entities_db& Store, const std::vector<long long>& Ids) {
    for (long long lId : Ids) {
        auto lUser = Store.select(db_select::user(lId));
        if (!lUser || lUser->get<long>("recType") == rec_type_system) invalid(__LINE__);
    }
}

std::string user_target(long long Id) { return "user " + std::to_string(Id); }
std::string aw_target(long long Id) { return "workstation " + std::to_string(Id); }

// The name of a resource type from its dictionary, or the number when it has none.
std::string res_type_name(entities_db& Store, long Type) {
    for (const auto& lRow : Store.select(db_select::dictionary_resource()))
        if (lRow->get<long long>("id") == Type) return lRow->get<std::string>("name");
    return std::to_string(Type);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Resource lists

manager::response_ptr manager_console::exe_resource_all(manager::request_ptr Request) {
    const page lPage = request_page(Request->data);
    auto lRows = storage_row::transform::uuid_dfield(
        dfield(), entities()->select(db_select::resources().all(lPage.offset, lPage.limit, Request->data.filter)));
    manager::response lReply = manager::response().statuscode(0);
    return page_reply(lReply, lRows);
}

manager::response_ptr manager_console::exe_afs_resources(manager::request_ptr Request) {
    const page lPage = request_page(Request->data);
    auto lRows = entities()->select(db_select::agentfs_resources().all(lPage.offset, lPage.limit, Request->data.filter));
    manager::response lReply = manager::response().statuscode(0);
    return page_reply(lReply, lRows);
}

// ---------------------------------------------------------------------------------------------
// Workstation resources

manager::response_ptr manager_console::exe_resource_aws(manager::request_ptr Request) {
    const long lAction = Request->action.get();
    auto lStore = entities();
    manager::response lReply = manager::response().statuscode(0);

    if (lAction == e_action_resources_aw) {
        const page lPage = request_page(Request->data);
        auto lRows = storage_row::transform::uuid_dfield(
            dfield(), lStore->select(db_select::resources().all_aws(lPage.offset, lPage.limit, Request->data.filter)));
        return page_reply(lReply, lRows);
    }

    if (lAction == e_action_resource_awid) {
        return per_id_reply(lReply, request_ids(*Request), [&](long long lId) {
            return storage_row::transform::uuid_dfield(dfield(), lStore->select(db_select::resources().awid(lId)));
        });
    }

    if (lAction == e_action_resources_access_awid) {
        if (!Request->data.ids.get_dirty()) return smart_builder::shared(std::move(lReply));
        for (long long lId : request_ids(*Request)) {
            auto lRows = lStore->select(db_select::resources().awid_type(lId, res_type_usbdisk));
            lReply.records(storage_row::transform::to_messages<manager::resource>(lRows));
        }
        return smart_builder::shared(std::move(lReply));
    }

    if (lAction == e_action_resource_create_aw) {
        const std::vector<long long> lIds = request_ids(*Request);
        if (!Request->data.templateId.get_dirty()) invalid(__LINE__);
        const long long lTemplateId = Request->data.templateId.get();
        const std::string lName = request_name(*Request);
        if (lIds.empty()) return smart_builder::shared(std::move(lReply));
        check_workstations(*lStore, lIds);
        auto lAws = lStore->select(db_select::aws().no_blocked(lIds));
        auto lTemplate = lStore->select(db_select::pattern().id(lTemplateId));
        if (!lTemplate)
            qxls_exception::throw_exception(e_internal, exception_codes::template_not_found, true, QX_FILE, __LINE__);
        for (const auto& lAw : lAws) {
            auto lRow = lTemplate->make_copy<storage_row::resource>();
            lRow->uuid(uuid::generate()).templateid(lTemplateId).livestatus(status_new).initstatus("");
            if (!lName.empty()) lRow->name(lName);
            const long long lAwId = lAw->id();
            {
                trans_guard lGuard(lStore);
                const db_row_id lResId = lStore->insert(db_insert::resource().create(lRow));
                lStore->insert(db_insert::resource().awconnect(columns_type{{"id", lResId}, {"awId", lAwId}}));
                // Deleted meanwhile: this resource is not made, the ones before it stay.
                if (lStore->update(db_update::pattern().livestatus(lTemplateId, status_active)) != 1)
                    qxls_exception::throw_exception(e_internal, exception_codes::template_not_found, true, QX_FILE, __LINE__);
                commit(lGuard);
                audit(log::qxmgr, format::format_v("Creating a resource '%s' [%s] on the template '%s' [%lld] on the "
                                                   "workstation '%s' [%lld].",
                                                   text(lRow->get<std::string>("name")), uuid_text(*lRow),
                                                   text(lTemplate->get<std::string>("name")), lTemplateId,
                                                   text(lAw->get<std::string>("hostName")), lAwId));
            }
        }
        return smart_builder::shared(std::move(lReply));
    }

    if (lAction == e_action_resource_prepere_aw) {
        qx::lock_guard lLock(lock_resource_mail_);
        const std::vector<long long> lIds = request_ids(*Request);
        check_workstations(*lStore, lIds);
        undelivered lFailed;
        for (long long lId : lIds) {
            const auto lRows = lStore->select(db_select::resources().awid(lId, status_new));
            if (lRows.empty()) continue;
            // The target first: a workstation that cannot be told keeps its resources new.
            bytes lStation;
            try {
                lStation = mail_station_aw(lId);
            } catch (const qxls_exception& e) {
                lFailed.unreachable(aw_target(lId), e);
                continue;
            }
            for (const auto& lRow : lRows) {
                int lChanged = 0;
                {
                    trans_guard lGuard(lStore);
                    lChanged = lStore->update(db_update::resource().livestatus_from(lRow->id(), status_preparing, status_new));
                    commit(lGuard);
                }
                // Another request moved it first: that request tells the workstation.
                if (lChanged == 0) continue;
                lRow->livestatus(status_preparing);
                try {
                    send_mail_aw(lStation, agent_mail<agent::aws_resource>(agent_prepare_res_aw, {lRow}));
                } catch (const std::exception& e) {
                    // Not told: the resource goes back to new, where the next request finds it.
                    trans_guard lGuard(lStore);
                    lStore->update(db_update::resource().livestatus_from(lRow->id(), status_new, status_preparing));
                    commit(lGuard);
                    lFailed.add(aw_target(lId), e);
                    continue;
                }
                audit(log::qxmgr, format::format_v("Preparing the resource '%s' [%s] on the workstation [%lld].",
                                                   text(lRow->get<std::string>("name")), uuid_text(*lRow), lId));
            }
        }
        lFailed.raise();
        return smart_builder::shared(std::move(lReply));
    }

    if (lAction == e_action_resource_apply_aw) {
        qx::lock_guard lLock(lock_resource_mail_);
        const std::vector<long long> lIds = request_ids(*Request);
        check_workstations(*lStore, lIds);
        undelivered lFailed;
        for (long long lId : lIds) {
            auto lRows = lStore->select(db_select::resources().awid(lId, status_prepared));
            if (lRows.empty()) continue;
            lFailed.tell(aw_target(lId), [&] { return mail_station_aw(lId); }, [&](const bytes& lStation) {
                send_mail_aw(lStation, agent_mail<agent::aws_resource>(agent_res_aw, lRows));
            });
        }
        lFailed.raise();
        return smart_builder::shared(std::move(lReply));
    }

    qxls_exception::throw_exception(e_internal, exception_codes::action_not_found, false, QX_FILE, __LINE__);
}

// ---------------------------------------------------------------------------------------------
// User resources

manager::response_ptr manager_console::exe_resource_user(manager::request_ptr Request) {
    const long lAction = Request->action.get();
    auto lStore = entities();
    manager::response lReply = manager::response().statuscode(0);

    if (lAction == e_action_resources_user) {
        const page lPage = request_page(Request->data);
        auto lRows = storage_row::transform::uuid_dfield(
            dfield(), lStore->select(db_select::resources().all_users(lPage.offset, lPage.limit, Request->data.filter)));
        return page_reply(lReply, lRows);
    }

    if (lAction == e_action_resource_userid) {
        return per_id_reply(lReply, request_ids(*Request), [&](long long lId) {
            return storage_row::transform::uuid_dfield(dfield(), lStore->select(db_select::resources().userid(lId)));
        });
    }

    if (lAction == e_action_resource_create_user) {
        const std::vector<long long> lIds = request_ids(*Request);
        if (!Request->data.templateId.get_dirty()) invalid(__LINE__);
        const long long lTemplateId = Request->data.templateId.get();
        const std::string lName = request_name(*Request);
        if (lIds.empty()) return smart_builder::shared(std::move(lReply));
        check_users(*lStore, lIds);
        auto lUsers = lStore->select(db_select::users().no_blocked(lIds));
        auto lTemplate = lStore->select(db_select::pattern().id(lTemplateId));
        if (!lTemplate)
            qxls_exception::throw_exception(e_internal, exception_codes::template_not_found, true, QX_FILE, __LINE__);
        const long lResType = lTemplate->get<long>("resType");
        const std::string lTypeName = res_type_name(*lStore, lResType);
        for (const auto& lUser : lUsers) {
            auto lRow = lTemplate->make_copy<storage_row::resource>();
            lRow->uuid(uuid::generate()).templateid(lTemplateId).livestatus(status_new).initstatus("");
            if (!lName.empty()) lRow->name(lName);
            const long long lUserId = lUser->id();
            auto lAw = lStore->select(db_select::aw(lUser->get<long long>("awId")));
            {
                trans_guard lGuard(lStore);
                const db_row_id lResId = lStore->insert(db_insert::resource().create(lRow));
                lStore->insert(db_insert::resource().userconnect(lResId, lUserId));
                if (lStore->update(db_update::pattern().livestatus(lTemplateId, status_active)) != 1)
                    qxls_exception::throw_exception(e_internal, exception_codes::template_not_found, true, QX_FILE, __LINE__);
                commit(lGuard);
            }
            audit(log::qxmgr,
                  format::format_v("Creating a resource on the template '%s' [%lld] with the type '%s' [%ld] on the "
                                   "workstation '%s' [%lld] for the user '%s' [%lld].",
                                   text(lTemplate->get<std::string>("name")), lTemplateId, text(lTypeName), lResType,
                                   lAw ? text(lAw->get<std::string>("hostName")) : std::string("???"),
                                   lUser->get<long long>("awId"), text(lUser->username()), lUserId));
        }
        return smart_builder::shared(std::move(lReply));
    }

    if (lAction == e_action_resource_apply_users) {
        qx::lock_guard lLock(lock_resource_mail_);
        const std::vector<long long> lIds = request_ids(*Request);
        if (lIds.empty()) return smart_builder::shared(std::move(lReply));
        check_users(*lStore, lIds);
        // Blocked and deleted users get nothing, as they get no new resources.
        std::set<long long> lActive;
        for (const auto& lUser : lStore->select(db_select::users().no_blocked(lIds))) lActive.insert(lUser->id());
        undelivered lFailed;
        for (long long lId : lIds) {
            if (lActive.count(lId) == 0) continue;
            auto lRows = lStore->select(db_select::resources().userid(lId));
            if (lRows.empty()) continue;
            bytes lStation;
            try {
                lStation = mail_station_user(lId);
            } catch (const qxls_exception& e) {
                lFailed.unreachable(user_target(lId), e);
                continue;
            }
            {
                trans_guard lGuard(lStore);
                // Blocked or deleted by another console since the list was read: nothing for it.
                if (lStore->select(db_select::users().no_blocked(std::vector<long long>{lId})).empty()) continue;
                lStore->update(db_update::user().livestatus(lId, status_active));
                commit(lGuard);
            }
            // Audited once its mail is stored: an apply nobody was told of is no success.
            try {
                send_mail_aw(lStation, agent_mail<agent::user_resource>(agent_res_user, lRows));
            } catch (const std::exception& e) {
                lFailed.add(user_target(lId), e);
                continue;
            }
            for (const auto& lRow : lRows) audit(log::qxmgr, "Applied user resources:" + uuid_text(*lRow));
        }
        lFailed.raise();
        return smart_builder::shared(std::move(lReply));
    }

    qxls_exception::throw_exception(e_internal, exception_codes::action_not_found, false, QX_FILE, __LINE__);
}

// ---------------------------------------------------------------------------------------------
// Actions on resources by id

manager::response_ptr manager_console::exe_resource_common(manager::request_ptr Request) {
    const long lAction = Request->action.get();
    auto lStore = entities();
    manager::response lReply = manager::response().statuscode(0);

    if (lAction == e_action_resource_apply) {
        qx::lock_guard lLock(lock_resource_mail_);
        const std::vector<long long> lIds = request_ids(*Request);
        undelivered lFailed;
        // Users first: each holder of a new resource becomes active and gets its own records.
        for (long long lId : lIds) {
            std::vector<std::pair<long long, bytes>> lTold;
            const auto lHolders = by_holder(lStore->select(db_select::resources().user(lId, status_new)), "userId");
            for (const auto& [lUserId, lRows] : lHolders) {
                try {
                    lTold.emplace_back(lUserId, mail_station_user(lUserId));
                } catch (const qxls_exception& e) {
                    lFailed.unreachable(user_target(lUserId), e);
                }
            }
            if (lTold.empty()) continue;
            {
                trans_guard lGuard(lStore);
                for (const auto& lUser : lTold) lStore->update(db_update::user().livestatus(lUser.first, status_active));
                commit(lGuard);
            }
            for (const auto& [lUserId, lStation] : lTold) {
                for (const auto& lHolder : lHolders) {
                    if (lHolder.first != lUserId) continue;
                    try {
                        send_mail_aw(lStation, agent_mail<agent::user_resource>(agent_res_user, lHolder.second));
                    } catch (const std::exception& e) {
                        lFailed.add(user_target(lUserId), e);
                        continue;
                    }
                    for (const auto& lRow : lHolder.second) audit(log::qxmgr, "Applied user resources:" + uuid_text(*lRow));
                }
            }
        }
        // Then every workstation that holds a new resource itself.
        for (long long lId : lIds) {
            for (const auto& lHolder : by_holder(lStore->select(db_select::resources().aw(lId, status_new)), "awId")) {
                // Named apart: a lambda may not capture a structured binding in every compiler.
                const long long lAwId = lHolder.first;
                const auto& lRows = lHolder.second;
                lFailed.tell(aw_target(lAwId), [&] { return mail_station_aw(lAwId); }, [&](const bytes& lStation) {
                    send_mail_aw(lStation, agent_mail<agent::aws_resource>(agent_res_aw, lRows));
                });
            }
        }
        lFailed.raise();
        return smart_builder::shared(std::move(lReply));
    }

    if (lAction == e_action_resource_discard) {
        qx::lock_guard lLock(lock_resource_mail_);
        const std::vector<long long> lIds = request_ids(*Request);
        {
            trans_guard lGuard(lStore);
            for (long long lId : lIds)
                if (lStore->update(db_update::resource().discard(lId)) == 0) invalid(__LINE__);
            commit(lGuard);
        }
        for (long long lId : lIds) audit(log::qxmgr, format::format_v("Discard resources id:%lld", lId));
        // Every holder is told, each with its own records; one that cannot be told does not
        // keep the others from it.
        undelivered lFailed;
        for (long long lId : lIds) {
            for (const auto& lHolder : by_holder(lStore->select(db_select::resources().user(lId, status_delete)), "userId")) {
                const long long lUserId = lHolder.first;
                const auto& lRows = lHolder.second;
                lFailed.tell(user_target(lUserId), [&] { return mail_station_user(lUserId); }, [&](const bytes& lStation) {
                    send_mail_aw(lStation, agent_mail<agent::user_resource>(agent_res_user, lRows));
                });
            }
            for (const auto& lHolder : by_holder(lStore->select(db_select::resources().aw(lId, status_delete)), "awId")) {
                const long long lAwId = lHolder.first;
                const auto& lRows = lHolder.second;
                lFailed.tell(aw_target(lAwId), [&] { return mail_station_aw(lAwId); }, [&](const bytes& lStation) {
                    send_mail_aw(lStation, agent_mail<agent::aws_resource>(agent_res_aw, lRows));
                });
            }
        }
        lFailed.raise();
        return smart_builder::shared(std::move(lReply));
    }

    if (lAction == e_action_resources_key) {
        const std::vector<long long> lIds = request_ids(*Request);
        std::vector<std::shared_ptr<storage_row::resource>> lKeys;
        std::vector<std::string> lTexts;
        {
            trans_guard lGuard(lStore);
            for (long long lId : lIds) {
                auto lRow = lStore->select(db_select::resource().residcipherkey(lId));
                if (!lRow) invalid(__LINE__);
                const long lType = lRow->resType();
                if (lType != res_type_usbdisk && lStore->update(db_update::resourcekey().exported(lRow->uuid())) == 0)
                    invalid(__LINE__);
                auto lAw = lStore->select(db_select::aw().holder_of(lId));
                lTexts.push_back(format::format_v(
                    "Resource '%s' with the type '%s' on the workstation '%s'[%lld] encryption key exported.",
                    text(lRow->get<std::string>("name")), text(res_type_name(*lStore, lType)),
                    lAw ? text(lAw->get<std::string>("hostName")) : std::string("???"), lAw ? lAw->id() : 0LL));
                lKeys.push_back(std::move(lRow));
            }
            // The keys leave only once their export is counted.
            commit(lGuard);
        }
        for (const auto& lText : lTexts) audit(log::qxkey, lText);
        return smart_builder::shared(lReply.records(storage_row::transform::to_messages<manager::resource>(lKeys)));
    }

    if (lAction == e_action_resources_journal) {
        if (Request->data.uuid.get_dirty()) {
            if (Request->data.uuid.get().is_null()) invalid(__LINE__);
            auto lRows = lStore->select(db_select::resources_journal().all_uuid(Request->data.uuid.get()));
            return smart_builder::shared(
                lReply.records(storage_row::transform::to_messages<manager::resource_journal>(lRows)));
        }
        if (!Request->data.filter.get_dirty()) invalid(__LINE__);
        const page lPage = request_page(Request->data);
        auto lRows =
            lStore->select(db_select::resources_journal().all_journal(lPage.offset, lPage.limit, Request->data.filter));
        set_total(lReply, lRows);
        return smart_builder::shared(lReply.records(storage_row::transform::to_messages<manager::resource_journal>(lRows)));
    }

    if (lAction == e_action_resources_restype) {
        if (!Request->data.resType.get_dirty()) invalid(__LINE__);
        auto lRows = lStore->select(db_select::resources().restype(Request->data.resType.get()));
        return smart_builder::shared(lReply.records(storage_row::transform::to_messages<manager::resource>(lRows)));
    }

    qxls_exception::throw_exception(e_internal, exception_codes::action_not_found, false, QX_FILE, __LINE__);
}

}  // namespace qx
