// Enrolment of workstations and their users, the users' key-container updates and the agent's
// keep-alive. Each request is one transaction; a request handled again after a restart (its
// reply was not stored) finds its own rows and answers as the first time did.
#include <memory>
#include <string>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/records/dictionary.h"
#include "libcommon/core/records/stations.h"
#include "libcommon/core/records/users.h"
#include "libcommon/os/qxlssyslog.h"
#include "libcommon/tools/format.h"
#include "libcommon/tools/lexical_cast.h"
#include "qxlinuxserver/core/agent_station.h"
#include "qxlinuxserver/core/agent_station_checks.h"

namespace qx {

namespace {

[[noreturn]] void fail(int Code, int Line) { qxls_exception::throw_exception(e_internal, Code, true, QX_FILE, Line); }

std::string hex(const bytes& Value) { return make_hex_string(Value.begin(), Value.end()); }

void audit_enrolment(const bytes& Login, const std::string& Text) {
    syslog::notice() << log::attribute_value<log::attribute::result>{true} << log::action_id{log::qxmgr}
                     << log::login{hex(Login)} << log::action{Text};
}

agent::message_ptr status_ok() { return std::make_shared<agent::message>(agent::message().statuscode(0)); }

}  // namespace

agent::message_ptr agent_station::exe_registration(const agent::message_ptr& Request) {
    const auto lList = records_of<agent::registration>(Request);
    if (lList.empty()) fail(exception_codes::invalid_argument, __LINE__);
    // Later records are neither checked nor stored.
    const agent::registration& lRecord = *lList.front();
    check_bytes(lRecord.armKkp, max_container);
    check_bytes(lRecord.armKkpId, max_id);
    check_bytes(lRecord.armKParam, max_container);
    check_bytes(lRecord.armPublicKey, max_container);

    entities_db_ptr lEntities = entities();
    {
        trans_guard lGuard(lEntities);
        if (lEntities->select(db_select::auth().kkpid(lRecord.armKkpId.get()))) {
            // Registered: only this very container of a workstation in good standing, sent again,
            // is not refused; one the console blocked or deleted is told it is registered.
            auto lAw = lEntities->select(db_select::aw().station(lRecord.armKkpId.get()));
            if (!lAw || lAw->get<bool>("isAfs") || !station_checks::in_good_standing(*lAw) ||
                lAw->get<bytes>("authKKP") != lRecord.armKkp.get() ||
                lAw->get<bytes>("authKParam") != lRecord.armKParam.get() ||
                lAw->get<bytes>("authPublicKey") != lRecord.armPublicKey.get())
                fail(exception_codes::workstation_reg, __LINE__);
            return status_ok();
        }
        check_text(lRecord.ip, max_name, true);
        check_text(lRecord.domainName, max_name);
        if (lEntities->select(db_select::aw().reserved_name(lRecord.domainName.get())))
            fail(exception_codes::workstation_reg, __LINE__);

        const db_row_id lAuthId = lEntities->insert(db_insert::auth()
                                                        .kkp(lRecord.armKkp.get())
                                                        .kkpid(lRecord.armKkpId.get())
                                                        .kparam(lRecord.armKParam.get())
                                                        .publickey(lRecord.armPublicKey.get()));
        if (lAuthId == 0) fail(exception_codes::undefined, __LINE__);
        const db_row_id lAwId = lEntities->insert(db_insert::aw().create(storage_row::aw()
                                                                             .hostname(lRecord.domainName.get())
                                                                             .ip(lRecord.ip.get())
                                                                             .livestatus(e_livestatus_new)
                                                                             .rectype(e_rec_type_user)
                                                                             .authid(lAuthId)));
        if (lAwId == 0) fail(exception_codes::undefined, __LINE__);
        lGuard.commit();
    }
    audit_enrolment(lRecord.armKkpId.get(), format::format_v("New workstation(%s) registered in the system",
                                                              audit_text(lRecord.domainName.get())));
    return status_ok();
}

agent::message_ptr agent_station::exe_add_user(const agent::message_ptr& Request) {
    // Users belong to workstations, not to file-system agents.
    station_checks::own_station(station_aw(), station_checks::station_kind::workstation);
    const auto lList = records_of<agent::user>(Request);

    entities_db_ptr lEntities = entities();
    std::vector<std::string> lAdded;
    {
        trans_guard lGuard(lEntities);
        for (const auto& lUser : lList) {
            check_bytes(lUser->kkp, max_container);
            check_bytes(lUser->kParam, max_container);
            check_bytes(lUser->kkpId, max_id);
            check_text(lUser->userName, max_name);
            check_bytes(lUser->kPublic, max_container);
            check_text(lUser->createKKPDate, max_date);
            check_text(lUser->expiresKKPDate, max_date);

            auto lAw = lEntities->select(db_select::auth().aw_by_kkpid(station_id_));
            if (lEntities->select(db_select::auth().kkpid(lUser->kkpId.get()))) {
                // Registered: only this user of this workstation with this very container, sent
                // again, is not refused.
                auto lKnown = lEntities->select(db_select::user().kkpid(lUser->kkpId.get()));
                if (lAw && lKnown && lKnown->get<long long>("awId") == lAw->id() && station_checks::in_good_standing(*lKnown) &&
                    lKnown->username() == lUser->userName.get() && lKnown->get<bytes>("authKKP") == lUser->kkp.get() &&
                    lKnown->get<bytes>("authKParam") == lUser->kParam.get() &&
                    lKnown->get<bytes>("authPublicKey") == lUser->kPublic.get())
                    continue;
                fail(exception_codes::user_reg, __LINE__);
            }
            if (!lAw) fail(exception_codes::station_id, __LINE__);
            // Names of the built-in accounts are looked up by name elsewhere; a live user of the
            // same name on this workstation would make 1285 ambiguous.
            if (lEntities->select(db_select::aw().reserved_name(lUser->userName.get())) ||
                lEntities->select(db_select::user().username_station_live(lUser->userName.get(), station_id_)))
                fail(exception_codes::user_reg, __LINE__);

            const db_row_id lAuthId = lEntities->insert(db_insert::auth()
                                                            .kkp(lUser->kkp.get())
                                                            .kkpid(lUser->kkpId.get())
                                                            .kparam(lUser->kParam.get())
                                                            .publickey(lUser->kPublic.get()));
            if (lAuthId == 0) fail(exception_codes::undefined, __LINE__);
            const db_row_id lUserId = lEntities->insert(db_insert::user().create_fill(storage_row::user()
                                                                                          .username(lUser->userName.get())
                                                                                          .livestatus(e_livestatus_new)
                                                                                          .rectype(e_rec_type_user)
                                                                                          .authid(lAuthId)
                                                                                          .awid(lAw->id())
                                                                                          .createKKPDate(lUser->createKKPDate.get())
                                                                                          .expiresKKPDate(lUser->expiresKKPDate.get())));
            if (lUserId == 0) fail(exception_codes::undefined, __LINE__);
            lAdded.push_back(lUser->userName.get());
        }
        lGuard.commit();
    }
    for (const std::string& lName : lAdded)
        audit_enrolment(station_id_, format::format_v("New user(%s) registered in the system", audit_text(lName)));
    return status_ok();
}

agent::message_ptr agent_station::exe_upd_user(const agent::message_ptr& Request) {
    station_checks::own_station(station_aw(), station_checks::station_kind::workstation);
    const auto lList = records_of<agent::user>(Request);

    entities_db_ptr lEntities = entities();
    {
        trans_guard lGuard(lEntities);
        for (const auto& lUser : lList) {
            check_bytes(lUser->kkp, max_container);
            check_bytes(lUser->kParam, max_container);
            check_bytes(lUser->kkpId, max_id);
            check_text(lUser->userName, max_name);
            check_bytes(lUser->kPublic, max_container);
            check_text(lUser->createKKPDate, max_date);
            check_text(lUser->expiresKKPDate, max_date);
            if (!lUser->liveStatus.get_dirty() || lUser->liveStatus.get() < e_livestatus_new ||
                lUser->liveStatus.get() > e_livestatus_prepared)
                fail(exception_codes::invalid_argument, __LINE__);

            // A user that the console deleted is not found: it stays deleted.
            auto lKnown = lEntities->select(db_select::user().username_station_live(lUser->userName.get(), station_id_));
            if (!lKnown)
                qxls_exception::throw_exception(e_internal, exception_codes::user_not_found, true, QX_FILE, __LINE__,
                                                audit_text(lUser->userName.get()));
            const db_row_id lAuthId = lKnown->authid();
            // The new container may be the user's own current one, never another's.
            if (auto lOwner = lEntities->select(db_select::auth().kkpid(lUser->kkpId.get()));
                lOwner && lOwner->id() != lAuthId)
                fail(exception_codes::user_reg, __LINE__);

            if (lEntities->update(db_update::auth().update(lAuthId, storage_row::auth()
                                                                        .kkpid(lUser->kkpId.get())
                                                                        .kkp(lUser->kkp.get())
                                                                        .kparam(lUser->kParam.get())
                                                                        .publickey(lUser->kPublic.get()))) == 0)
                fail(exception_codes::invalid_argument, __LINE__);
            if (lEntities->update(db_update::user().update(storage_row::user()
                                                                .id(lKnown->id())
                                                                .livestatus(lUser->liveStatus.get())
                                                                .expiresKKPDate(lUser->expiresKKPDate.get())
                                                                .createKKPDate(lUser->createKKPDate.get()))) == 0)
                fail(exception_codes::invalid_argument, __LINE__);
        }
        lGuard.commit();
    }
    return status_ok();
}

agent::message_ptr agent_station::exe_user_state(agent::message_ptr) { return std::make_shared<agent::message>(); }

}  // namespace qx
