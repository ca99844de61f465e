// The watchdog's idle loop.
#include "qxlinuxserver/core/watchdog.h"

#include <cerrno>

namespace qx {

watchdog& watchdog::instance() {
    static watchdog one;
    return one;
}

bool watchdog::sleep_through(timespec Time) {
    timespec left{};
    while (::nanosleep(&Time, &left) != 0) {
        if (errno != EINTR) return false;
        Time = left;
    }
    return true;
}

void watchdog::worker() {
    for (;;) sleep_through({1, 0});
}

}  // namespace qx
