// Agent actions whose handlers are not built yet: each answers action_not_found. A handler family
// that is built removes its entries here and defines them in its own unit.
#include "libcommon/core/qxls_exception.h"
#include "qxlinuxserver/core/agent_station.h"

namespace qx {

#define QX_PENDING(member)                                                                                    \
    agent::message_ptr agent_station::member(const agent::message_ptr&) {                                    \
        qxls_exception::throw_exception(e_internal, exception_codes::action_not_found, true, QX_FILE, __LINE__); \
    }

// Resources and keys.
QX_PENDING(exe_user_res)
QX_PENDING(exe_res_update_key)
QX_PENDING(exe_res_aw)
QX_PENDING(exe_res_update_dfield)
QX_PENDING(exe_get_res)
// File-system agents.
QX_PENDING(exe_fs_registration)
QX_PENDING(exe_fs_res)
QX_PENDING(exe_reskeykkp)
QX_PENDING(exe_upd_reskeykkp)
// Events, diagnostics, access lists and dictionaries.
QX_PENDING(exe_event)
QX_PENDING(exe_diag)
QX_PENDING(exe_access_list)
QX_PENDING(exe_dictionary)

#undef QX_PENDING

}  // namespace qx
