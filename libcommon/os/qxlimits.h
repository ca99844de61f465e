// Process resource figures: getrusage, getrlimit and the leading fields of /proc/self/stat.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

// The leading fields of /proc/self/stat. The text fields hold the tokens as read (comm with its
// parentheses); the three numbers follow.
struct self_stat {
    std::string pid, comm, state, ppid, pgrp, session, tty_nr, tpgid, flags, minflt, cminflt, majflt, cmajflt, utime,
        stime, cutime, cstime, priority, nice, O, itrealvalue, starttime;
    std::uint64_t vsize = 0;  // virtual memory size, bytes
    std::int64_t rss = 0;     // resident set size, pages
    std::int64_t pagesize = 0;  // system page size, KiB
    // False when the file could not be read or parsed; the fields above are then empty or zero.
    bool valid = false;
};

class limits {
public:
    struct limit {
        rlim_t soft;
        rlim_t hard;
    };

    limits() = delete;

    // getrusage(Who); a failure is a system error with a backtrace.
    static rusage get_usage(int Who);
    // getrlimit(Resource); a failure is a system error with a backtrace.
    static limit get_limit(int Resource);
    static limit get_openfile() { return get_limit(RLIMIT_NOFILE); }
    // /proc/self/stat; never raises: an unreadable file gives a record that is not valid.
    static self_stat get_stat();
    // Parses the text of a /proc/<pid>/stat file. comm runs to the last ')' of the text, since a
    // process name may hold spaces and parentheses.
    static self_stat parse_stat(std::string_view Text);
};

}  // namespace qx
