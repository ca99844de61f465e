// The peer's own key container as the client reads it from a key-container file: a console file
// (made by admin-file) or a workstation file (made by qxlsd's workstation tool mode).
#pragma once

#include <cstdint>
#include <string>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/secure_string.h"

namespace qx::test_client {

struct station_key {
    bytes kkp;                 // the key container
    bytes id;                  // its 64-byte digest: the station id of the connect_header
    secure_string password;    // the container's password, which also protects the session key
    std::string user;          // console files: the administrator
    std::string address;       // workstation files: the server's address and agents' port
    std::uint16_t port = 0;
};

// A container held in memory, with its id computed.
station_key make_station_key(bytes kkp, const secure_string& password);

// Reads either kind of file; a wrong password or damaged file raises code 25 (password_error).
station_key read_key_file(const std::string& path, const secure_string& password);

}  // namespace qx::test_client
