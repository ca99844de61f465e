// Key parameters and session keys of active administrators, read from and stored in the auth rows.
#include "qxlinuxserver/core/console_keys.h"

#include <utility>

#include "libcommon/core/qxls_exception.h"
#include "qxlinuxserver/core/db_facade.h"

namespace qx {

namespace {
constexpr long livestatus_active = 3;
}

console_keys::console_keys(manager_console_services Services, entities_db_ptr Entities)
    : manager_console(std::move(Services)), entities_(std::move(Entities)) {}

entities_db_ptr console_keys::entities() const {
    return entities_ ? entities_ : db_facade::instance()->get_entities();
}

void console_keys::authid_data(const station_id& Id, authid_type Type, bytes& Data) {
    entities_db_ptr db = entities();
    if (Type == e_symmkey && !Data.empty()) {
        auto row = db->select(db_select::auth().admin_by_kkpid(Id, livestatus_active));
        if (!row) refuse(Id);
        trans_guard guard(db);
        if (db->update(db_update::auth().symmkey(Id, Data)) != 1) refuse(Id);
        if (guard.commit() != 0)
            qxls_exception::throw_exception(e_database, exception_codes::db_error, false, QX_FILE, __LINE__);
        return;
    }
    auto row = db->select(db_select::auth().admin_by_kkpid(Id, livestatus_active));
    if (!row) refuse(Id);
    Data = Type == e_kparam ? row->kparam() : row->symmkey();
}

}  // namespace qx
