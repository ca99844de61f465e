// A process-wide watchdog with an empty initialisation and an idle worker loop. Nothing obtains
// or runs it yet: it supervises nothing.
#pragma once

#include <ctime>

namespace qx {

class watchdog {
public:
    // The one object, created on the first call and destroyed at process exit.
    static watchdog& instance();

    watchdog(const watchdog&) = delete;
    watchdog& operator=(const watchdog&) = delete;

    void init() {}
    // One-second sleeps for ever.
    [[noreturn]] void worker();

    // Sleeps the whole of Time, resuming with what remains after a signal; false after any other
    // failure of nanosleep.
    static bool sleep_through(timespec Time);

private:
    watchdog() = default;
    ~watchdog() = default;
};

}  // namespace qx
