// Console relays that store nothing: resource-key copies for the users of workstations (1298)
// and commands to the file-system agent stations that hold resources (1002). Every record is
// checked and every station resolved before the first mail.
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

constexpr long livestatus_active = 3;

bool active(const storage_row::user& Row) {
    return checks::number(Row, "liveStatus") == livestatus_active && checks::number(Row, "isBlocked") == 0;
}

bool active(const storage_row::aw& Row) {
    return checks::number(Row, "liveStatus") == livestatus_active && checks::number(Row, "isBlocked") == 0;
}

}  // namespace

manager::response_ptr manager_console::exe_resource_keycryptocopy(manager::request_ptr Request) {
    const auto lRecords = checks::records<manager::resource_key>(Request->data);
    auto lStore = entities();

    struct group {
        bytes station;
        std::string host;
        std::vector<std::shared_ptr<agent::resource_key>> keys;
    };
    std::map<long long, group> lGroups;  // ascending by workstation id, records in request order
    for (const auto& r : lRecords) {
        if (!r->user_id.get_dirty() || !r->aw_id.get_dirty() || !r->uuid.get_dirty()) checks::invalid(QX_FILE, __LINE__);
        const long long lAwId = r->aw_id.get();
        // The user belongs to this workstation, both are active, and the uuid names a live
        // resource the workstation holds or is granted, or the user holds.
        auto lUser = lStore->select(db_select::user(r->user_id.get()));
        auto lAw = lStore->select(db_select::aw(lAwId));
        if (!lUser || !lAw || checks::number(*lUser, "awId") != lAwId || !active(*lUser) || !active(*lAw) ||
            !lStore->select(db_select::resource().aw_held(r->uuid.get(), lAwId, r->user_id.get())))
            checks::invalid(QX_FILE, __LINE__);
        group& lGroup = lGroups[lAwId];
        if (lGroup.station.empty()) {
            lGroup.station = mail_station_aw(lAwId);
            lGroup.host = lAw->get<std::string>("hostName");
        }
        auto lKey = std::make_shared<agent::resource_key>();
        lKey->user_name = lUser->username();
        lKey->uuid = r->uuid.get();
        lKey->key_copy = r->key_copy.get();
        lKey->container = r->container.get();
        lKey->meta = r->meta.get();
        lGroup.keys.push_back(std::move(lKey));
    }

    checks::mail_batch lMail;
    for (const auto& [lAwId, lGroup] : lGroups)
        lMail.add("workstation " + std::to_string(lAwId), [this, lAwId = lAwId, &lGroup = lGroup] {
            auto lMessage = std::make_shared<agent::message>();
            lMessage->action = static_cast<long>(e_action_agent_res_keycryptocopy);
            lMessage->data.records << lGroup.keys;
            send_mail_aw(lGroup.station, lMessage);
            for (const auto& lKey : lGroup.keys)
                checks::audit(log::qxkey, "Resource key copy [" + lKey->uuid.get().to_string() + "] sent to workstation " +
                                              audit_value(lGroup.host) + " [" + std::to_string(lAwId) +
                                              "] for user " + audit_value(lKey->user_name.get()));
        });
    lMail.run_all();
    return smart_builder::shared(manager::response().statuscode(0));
}

manager::response_ptr manager_console::exe_resources_cmd(manager::request_ptr Request) {
    const field_data& lData = Request->data;
    if (!lData.cmd.get_dirty()) checks::invalid(QX_FILE, __LINE__);
    const std::vector<long long> lIds = checks::ids(lData);
    const long lCmd = lData.cmd.get();
    auto lStore = entities();

    bool lKnown = false;
    for (const auto& lRow : lStore->select(db_select::dictionary_cmd())) lKnown = lKnown || checks::number(*lRow, "id") == lCmd;
    if (!lKnown) checks::invalid(QX_FILE, __LINE__);

    struct command {
        long long res_id;
        long long afs_id;
        bytes station;
        qx::uuid res_uuid;
    };
    std::vector<command> lCommands;
    // A resource that is missing or deleted is passed over; one that no station holds fails.
    for (long long lId : lIds)
        for (const auto& lRow : lStore->select(db_select::resources().afs_holders(lId))) {
            const long long lAfsId = checks::number(*lRow, "afsId");
            if (lAfsId == 0) qxls_exception::throw_exception(e_internal, exception_codes::agent_not_found, false, QX_FILE, __LINE__);
            lCommands.push_back({lId, lAfsId, mail_station_afs(lAfsId), lRow->uuid()});
        }

    checks::mail_batch lMail;
    for (const command& c : lCommands)
        lMail.add("file-system agent " + std::to_string(c.afs_id), [this, &c, lCmd] {
            auto lMessage = std::make_shared<agent::message>();
            lMessage->action = static_cast<long>(e_action_agentfs_cmd);
            lMessage->data.cmd = lCmd;
            lMessage->data.uuid = c.res_uuid;
            send_mail_aw(c.station, lMessage);
            checks::audit(log::qxmgr, "Command " + std::to_string(lCmd) + " for resource [" + std::to_string(c.res_id) +
                                          "] sent to file-system agent [" + std::to_string(c.afs_id) + "]");
        });
    lMail.run_all();
    return smart_builder::shared(manager::response().statuscode(0));
}

}  // namespace qx
