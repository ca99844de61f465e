#include "libcommon/os/qxlimits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/catch_qx.h"

namespace {

// A /proc/<pid>/stat line of a process whose name holds spaces and parentheses.
constexpr const char* stat_fixture =
    "4242 (qx d) (x)) S 1 4242 4243 0 -1 4194560 1500 7 3 2 25 10 4 5 20 -2 5 0 123456 1536 200 "
    "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 17 3 0 0 0 0 0\n";

TEST(qxlimits, parse_stat_reads_the_fields_past_the_last_parenthesis) {
    const qx::self_stat s = qx::limits::parse_stat(stat_fixture);
    ASSERT_TRUE(s.valid);
    const std::pair<const std::string*, const char*> fields[] = {
        {&s.pid, "4242"},      {&s.comm, "(qx d) (x))"}, {&s.state, "S"},       {&s.ppid, "1"},
        {&s.pgrp, "4242"},     {&s.session, "4243"},     {&s.tty_nr, "0"},      {&s.tpgid, "-1"},
        {&s.flags, "4194560"}, {&s.minflt, "1500"},      {&s.cminflt, "7"},     {&s.majflt, "3"},
        {&s.cmajflt, "2"},     {&s.utime, "25"},         {&s.stime, "10"},      {&s.cutime, "4"},
        {&s.cstime, "5"},      {&s.priority, "20"},      {&s.nice, "-2"},       {&s.O, "5"},
        {&s.itrealvalue, "0"}, {&s.starttime, "123456"},
    };
    for (const auto& [field, expected] : fields) EXPECT_EQ(*field, expected);
    EXPECT_EQ(s.vsize, 1536u);
    EXPECT_EQ(s.rss, 200);
    EXPECT_EQ(s.pagesize, ::sysconf(_SC_PAGESIZE) / 1024);
}

TEST(qxlimits, parse_stat_refuses_what_is_not_a_stat_line) {
    const char* const broken[] = {
        "",
        "4242 qxlsd S 1",                                                          // no parentheses
        "4242 (qxlsd S 1 2 3",                                                     // no closing one
        "(qxlsd) S 1 4242 4243 0 -1 1 1 1 1 1 1 1 1 1 20 0 5 0 1 1536 200",       // no pid
        "4242 (qxlsd) S 1 4242 4243 0 -1 1 1 1 1 1 1 1 1 1 20 0 5 0 1",           // cut before vsize
        "4242 (qxlsd) S 1 4242 4243 0 -1 1 1 1 1 1 1 1 1 1 20 0 5 0 1 1536",      // cut before rss
        "4242 (qxlsd) S 1 4242 4243 0 -1 1 1 1 1 1 1 1 1 1 20 0 5 0 1 -1536 200", // negative size
        "4242 (qxlsd) S 1 4242 4243 0 -1 1 1 1 1 1 1 1 1 1 20 0 5 0 1 15x6 200",  // not a number
        "4242 (qxlsd) S 1 4242 4243 0 -1 1 1 1 1 1 1 1 1 1 20 0 5 0 1 1536 2e2",
    };
    for (const char* text : broken) {
        const qx::self_stat s = qx::limits::parse_stat(text);
        EXPECT_FALSE(s.valid) << text;
        EXPECT_TRUE(s.pid.empty() && s.comm.empty() && s.starttime.empty()) << text;
        EXPECT_EQ(s.vsize, 0u) << text;
        EXPECT_EQ(s.rss, 0) << text;
    }
}

TEST(qxlimits, figures_of_this_process) {
    const qx::self_stat s = qx::limits::get_stat();
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.pid, std::to_string(::getpid()));
    EXPECT_EQ(s.comm.front(), '(');
    EXPECT_EQ(s.comm.back(), ')');
    EXPECT_GT(s.vsize, 0u);
    EXPECT_GT(s.rss, 0);

    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const qx::limits::limit l = qx::limits::get_openfile();
    EXPECT_EQ(l.soft, files.rlim_cur);
    EXPECT_EQ(l.hard, files.rlim_max);
    EXPECT_GE(qx::limits::get_usage(RUSAGE_SELF).ru_maxrss, 1);
}

TEST(qxlimits, failures_are_system_errors_from_qxlimits_with_a_backtrace) {
    const qx::qxls_exception errors[] = {
        qx::test::catch_qx([] { qx::limits::get_limit(100000); }),
        qx::test::catch_qx([] { qx::limits::get_usage(12345); }),
    };
    for (const auto& e : errors) {
        EXPECT_EQ(e.code(), EINVAL);
        EXPECT_NE(std::string(e.what()).find("(qxlimits:"), std::string::npos) << e.what();
        EXPECT_FALSE(e.backtrace().empty());
    }
}

}  // namespace
