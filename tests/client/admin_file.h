// The first administrator's key-container file as a console hands it out: a new key container
// under the administrator's password, packed with the user name into a console crate.
#pragma once

#include <string>
#include <string_view>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/secure_string.h"

namespace qx::test_client {

// A key container made under a password, with its id (the container's digest) and key parameter.
struct admin_container {
    bytes id;
    bytes kparam;
    bytes kkp;
};

admin_container make_admin_container(const secure_string& password);

// The bytes of a console key-container file for `user`, packed under `password` (its characters
// up to the first zero byte). Raises qxls_exception when the plug-in cannot pack it.
bytes pack_console_file(const std::string& user, const bytes& kparam, const bytes& kkp, std::string_view password);

// Makes a new container under `password` and writes its console file for `user` to `path`:
// created owner-only, never through a link, never over an existing file.
admin_container write_admin_file(const std::string& path, const std::string& user, const secure_string& password);

}  // namespace qx::test_client
