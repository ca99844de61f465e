// Reading the process's resource usage, limits and /proc/self/stat.
#include "libcommon/os/qxlimits.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "libcommon/core/qxls_exception.h"

namespace qx {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The next whitespace-separated token of Text from Pos; empty at the end.
std::string_view next_token(std::string_view Text, std::size_t& Pos) {
    while (Pos < Text.size() && is_space(Text[Pos])) ++Pos;
    const std::size_t begin = Pos;
    while (Pos < Text.size() && !is_space(Text[Pos])) ++Pos;
    return Text.substr(begin, Pos - begin);
}

template <typename T>
bool to_number(std::string_view Token, T& Out) {
    const auto [end, ec] = std::from_chars(Token.data(), Token.data() + Token.size(), Out);
    return ec == std::errc() && end == Token.data() + Token.size() && !Token.empty();
}

}  // namespace

rusage limits::get_usage(int Who) {
    rusage usage{};
    if (::getrusage(Who, &usage) != 0) qxls_exception::throw_exception(errno, true, "qxlimits", __LINE__);
    return usage;
}

limits::limit limits::get_limit(int Resource) {
    rlimit value{};
    if (::getrlimit(static_cast<__rlimit_resource_t>(Resource), &value) != 0)
        qxls_exception::throw_exception(errno, true, "qxlimits", __LINE__);
    return {value.rlim_cur, value.rlim_max};
}

self_stat limits::parse_stat(std::string_view Text) {
    self_stat out;
    const std::size_t open = Text.find('(');
    const std::size_t close = Text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return out;
    std::size_t pos = 0;
    const std::string_view pid = next_token(Text.substr(0, open), pos);
    if (pid.empty() || next_token(Text.substr(0, open), pos).size() != 0) return out;

    std::array<std::string*, 20> after_comm = {&out.state,   &out.ppid,     &out.pgrp,       &out.session,
                                               &out.tty_nr,  &out.tpgid,    &out.flags,      &out.minflt,
                                               &out.cminflt, &out.majflt,   &out.cmajflt,    &out.utime,
                                               &out.stime,   &out.cutime,   &out.cstime,     &out.priority,
                                               &out.nice,    &out.O,        &out.itrealvalue, &out.starttime};
    pos = close + 1;
    for (std::string* field : after_comm) {
        const std::string_view token = next_token(Text, pos);
        if (token.empty()) return self_stat{};
        field->assign(token);
    }
    std::uint64_t vsize = 0;
    std::int64_t rss = 0;
    if (!to_number(next_token(Text, pos), vsize) || !to_number(next_token(Text, pos), rss)) return self_stat{};
    out.pid.assign(pid);
    out.comm.assign(Text.substr(open, close - open + 1));
    out.vsize = vsize;
    out.rss = rss;
    out.pagesize = ::sysconf(_SC_PAGESIZE) / 1024;
    out.valid = true;
    return out;
}

self_stat limits::get_stat() {
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char chunk[1024];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return {};
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        // The file is a few hundred bytes; anything far beyond is not it.
        if (text.size() > 64 * 1024) break;
    }
    ::close(fd);
    return parse_stat(text);
}

}  // namespace qx
