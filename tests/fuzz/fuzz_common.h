// Shared set-up of the fuzz harnesses.
#pragma once

#include <glib.h>

namespace qx::fuzz {

// A GLib critical or warning means the code misused a JSON-GLib object: make it a crash.
inline void make_glib_warnings_fatal() {
    static const bool done = [] {
        g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
        return true;
    }();
    (void)done;
}

}  // namespace qx::fuzz
