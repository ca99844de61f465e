// What the console's handlers reach besides the entity store: the event database, the main pool,
// the agents' online state and the configuration, each handed in or the process-wide object.
#include <utility>

#include "qxlinuxserver/core/db_facade.h"
#include "qxlinuxserver/core/manager_console.h"
#include "qxlinuxserver/core/server_config.h"
#include "qxlinuxserver/core/server_facade.h"

namespace qx {

entities_db_ptr manager_console::notify_store() const {
    if (services_.notify) return services_.notify();
    return db_facade::instance()->get_notify();
}

void manager_console::post(std::function<void()> Task) {
    if (services_.post) {
        services_.post(std::move(Task));
        return;
    }
    server_facade::instance()->get_pool()->execute(std::move(Task));
}

bool manager_console::station_online(const bytes& StationId) {
    // Without a registry of connected agents no agent counts as online.
    return services_.online ? services_.online(StationId) : false;
}

app_config_unit manager_console::config_section(const std::string& Name) const {
    if (services_.config) return services_.config(Name);
    const server_config* lConfig = server_config::instance();
    if (Name == "database") return lConfig->get_database();
    if (Name == "managersocket") return lConfig->get_manager_socket();
    if (Name == "agentsocket") return lConfig->get_agent_socket();
    return {};
}

}  // namespace qx
