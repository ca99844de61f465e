// The program's two one-shot tool modes as functions over the entity store: importing an
// administrator from a console key-container file, and renewing the shared agent account with
// its workstation key-container file. Each runs its changes in one transaction of the store it
// is given; the caller chooses the store (the facade's in the program, any store in a test).
#pragma once

#include <cstdint>
#include <string>

#include "libcommon/core/app_config.h"
#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/secure_string.h"
#include "qxlinuxserver/core/entities_db.h"

namespace qx::tool_modes {

// Reads a console key-container file and stores its administrator; the first one also gets the
// server's main key pair.
void import_kkp_admin(const entities_db_ptr& db, const secure_string& password, const std::string& file);
// Stores one administrator from its key container and key parameter.
void import_admin(const entities_db_ptr& db, const std::string& user, const bytes& kkp, const bytes& kparam);
// Renews the shared agent account "!Agents" and writes the workstation key-container file for
// agents that connect to `host` on `agent_port`. The file appears only once the store holds its
// container.
void export_kkp_default_agent(const entities_db_ptr& db, std::uint16_t agent_port, const std::string& host,
                              const secure_string& password, const std::string& file);

// Inserts a system account ("!Server", "!Agents"): its key-container row, its workstation row at
// Address and its user row, linked by their ids, all active and of the system record type; in
// the caller's transaction. Returns the key-container row's id.
db_row_id insert_system_account(entities_db& db, const std::string& name, const std::string& address,
                                const storage_row::auth& auth);

// The agents' port of the configuration's agent-socket section: its int "port", low 16 bits.
std::uint16_t agent_port(const app_config_unit& agent_socket);

}  // namespace qx::tool_modes
