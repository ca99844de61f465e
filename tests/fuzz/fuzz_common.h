// Shared set-up of the fuzz harnesses.
#pragma once

#include <glib.h>

// The backtraces that coded errors carry are resolved through libbfd, whose symbol tables are
// not all released again; that is outside the code under test, so the leak check skips it.
// Defined once per harness binary (each includes this header once).
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() { return "leak:libbfd\n"; }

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
