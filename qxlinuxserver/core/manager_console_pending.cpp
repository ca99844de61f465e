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

manager::response_ptr manager_console::exe_access_list_add(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_access_list_delete(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_access_list_clean(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_template(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_resource_keycryptocopy(manager::request_ptr) { not_built(); }
manager::response_ptr manager_console::exe_resources_cmd(manager::request_ptr) { not_built(); }

}  // namespace qx
