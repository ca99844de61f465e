// qxlsd entry point.
#include <libintl.h>

#include <cstdio>

#include "libcommon/tools/crashcontrol.h"

int main() {
    // First of all, so that any later crash or uncaught exception is reported with a backtrace.
    qx::crashcontrol::set_crash_monitoring();
    bindtextdomain("qxlsd", "/usr/share/locale");
    textdomain("qxlsd");

    std::puts("qxlsd: the server is not assembled yet");
    return 0;
}
