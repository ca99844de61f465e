// Sends records to the system log; the connection is opened once per process with the program's name.
#pragma once

#include <syslog.h>

#include <string>

#include "libcommon/core/log/writer/writer.h"

namespace qx::log {

class syslog_writer : public writer<syslog_writer> {
public:
    syslog_writer() { ::openlog(nullptr, 0, 0); }
    ~syslog_writer() { ::closelog(); }
    syslog_writer(const syslog_writer&) = default;
    syslog_writer& operator=(const syslog_writer&) = default;

    void write_impl(const std::string& text, int Priority) { ::syslog(Priority, "%s", text.c_str()); }
};

}  // namespace qx::log
