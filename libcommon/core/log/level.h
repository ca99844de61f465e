// Severities of audit records (the syslog levels) and their names in records.
#pragma once

#include <string_view>

namespace qx::log {

enum level : int {
    emerg = 0,
    alert = 1,
    critical = 2,
    error = 3,
    warning = 4,
    notice = 5,
    info = 6,
    debug = 7,
};

constexpr std::string_view stringify(level value) {
    switch (value) {
        case emerg: return "emergency";
        case alert: return "alert";
        case critical: return "critical";
        case error: return "error";
        case warning: return "warning";
        case notice: return "notice";
        case info: return "info";
        case debug: return "debug";
    }
    return "unknown";
}

}  // namespace qx::log
