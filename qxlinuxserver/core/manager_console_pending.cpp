// Console handlers not built yet: each answers as an action without an entry does, with
// action_not_found. A handler's own unit replaces its line here.
#include "libcommon/core/qxls_exception.h"
#include "qxlinuxserver/core/manager_console.h"

namespace qx {

namespace {
[[noreturn]] void not_built() {
    qxls_exception::throw_exception(e_internal, exception_codes::action_not_found, false, QX_FILE, __LINE__);
}
}  // namespace

manager::response_ptr manager_console::exe_dictionary(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_server_cfg(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_aw(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_users(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_admins(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_user_set_status(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_admin_secretkey(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_user_kkpid_userid(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_resource_user(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_resource_common(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_resource_aws(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_resource_all(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_events(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_server_mainsecret(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_agents_config(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_agents_config_all(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_afs(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_afs_resources(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_read_notify(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_write_notify(manager::request_ptr) { not_built(); }

}  // namespace qx
