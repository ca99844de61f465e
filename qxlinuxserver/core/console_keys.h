// The console channel as the server runs it until the console's actions exist: the manager
// console's envelope (every command gets the "unknown action" reply) with the administrators'
// key source, so that an active administrator completes the handshake on the console port.
#pragma once

#include <functional>

#include "qxlinuxserver/core/entities_db.h"
#include "qxlinuxserver/core/manager_console.h"

namespace qx {

class console_keys : public manager_console {
public:
    // Entities: the store of the auth rows; empty: the database facade's, looked up at each use.
    explicit console_keys(manager_console_services Services, entities_db_ptr Entities = {});

    // e_kparam: the key parameter of an active administrator's container. e_symmkey, empty
    // Data: that administrator's stored session key; non-empty: stores Data as the new one. An
    // unknown or inactive container is refused (failure record, code 4). Read from the store
    // every time, so a blocked administrator stops at the next handshake.
    void authid_data(const station_id& Id, authid_type Type, bytes& Data) override;

private:
    entities_db_ptr entities() const;

    const entities_db_ptr entities_;  // constant after construction
};

}  // namespace qx
