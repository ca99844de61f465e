// Syslog facility codes, already shifted into place. Scoped: "user" is also an attribute alias.
#pragma once

namespace qx::log {

enum class facility : int {
    kernel = 0,
    user = 8,
    mail = 16,
    daemon = 24,
    auth = 32,
    syslog = 40,
    line_printer = 48,
    news = 56,
    uucp = 64,
    cron = 72,
    auth_private = 80,
    ftp = 88,
    local0 = 128,
    local1 = 136,
    local2 = 144,
    local3 = 152,
    local4 = 160,
    local5 = 168,
    local6 = 176,
    local7 = 184,
};

}  // namespace qx::log
