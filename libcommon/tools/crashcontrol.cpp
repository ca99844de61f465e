// Crash control (symbolisation is filled in with libbfd).
#include "libcommon/tools/crashcontrol.h"

namespace qx {

crashcontrol::StacktraceAddr::StacktraceAddr(void* const* Stacktrace, int Size, int StacktraceStart,
                                             int StacktraceDepth) {
    if (StacktraceDepth >= 0 && StacktraceDepth < Size - StacktraceStart)
        buffer_.assign(Stacktrace + StacktraceDepth, Stacktrace + (Size - StacktraceStart));
}

std::string crashcontrol::backtrace(int, int) { return {}; }

}  // namespace qx
