#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "libcommon/os/qxlimits.h"
#include "libcommon/os/qxlssyslog.h"
#include "qxlinuxserver/core/server_facade.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* stat_fixture =
    "4242 (qx d) (x)) S 1 4242 4243 0 -1 4194560 1500 7 3 2 25 10 4 5 20 -2 5 0 123456 1536 200 "
    "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 17 3 0 0 0 0 0\n";

// Every figure distinct, so a line showing the wrong field is caught.
rusage sample_usage() {
    rusage u{};
    u.ru_maxrss = 101;
    u.ru_ixrss = 102;
    u.ru_idrss = 103;
    u.ru_isrss = 104;
    u.ru_minflt = 105;
    u.ru_majflt = 106;
    u.ru_inblock = 107;
    u.ru_oublock = 108;
    u.ru_msgsnd = 109;
    u.ru_msgrcv = 110;
    u.ru_nsignals = 111;
    u.ru_nvcsw = 112;
    u.ru_nivcsw = 113;
    u.ru_utime = {3725, 250000};
    u.ru_stime = {25 * 3600, 7};
    return u;
}

TEST(statistics, block_layout_from_parsed_figures) {
    qx::self_stat stat = qx::limits::parse_stat(stat_fixture);
    ASSERT_TRUE(stat.valid);
    stat.pagesize = 4;  // 200 pages of 4 KiB
    const std::string text = qx::server_facade::statistics_text(sample_usage(), {1024, 4096}, stat);
    EXPECT_EQ(text,
              "\n---Statistics---\n"
              "Max RSS: 101 Kb\n"
              "Shared memory: 102 Kb\n"
              "RSS memory: 800 Kb\n"
              "Virtual memory: 1 Kb\n"
              "Private data size: 103\n"
              "Private stack size: 104\n"
              "Process load pages: 105\n"
              "Access errors page: 106\n"
              "Block in: 107\n"
              "Block out: 108\n"
              "Messages send: 109\n"
              "Messages: 110\n"
              "Signals: 111\n"
              "Context switch: 112\n"
              "Force context switch: 113\n"
              "Time of user: 01:02:05.250000\n"
              "Time of system: 01:00:00.000007\n"
              "Open handles: current 1024 max 4096\n"
              "---Statistics---");
}

TEST(statistics, unreadable_sources_and_unlimited_files_are_said_as_such) {
    const std::string text =
        qx::server_facade::statistics_text(sample_usage(), {RLIM_INFINITY, RLIM_INFINITY}, qx::self_stat{});
    EXPECT_NE(text.find("\nRSS memory: unknown (/proc/self/stat unreadable)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nVirtual memory: unknown (/proc/self/stat unreadable)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nOpen handles: current unlimited max unlimited\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nMax RSS: 101 Kb\n"), std::string::npos);
}

TEST(statistics, cpu_times_wrap_at_a_day_in_any_time_zone) {
    const struct {
        timeval time;
        const char* text;
    } cases[] = {
        {{0, 0}, "00:00:00.000000"},
        {{3725, 250000}, "01:02:05.250000"},
        {{25 * 3600, 0}, "01:00:00.000000"},
        {{86399, 999999}, "23:59:59.999999"},
    };
    for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns"}) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        for (const auto& c : cases) EXPECT_EQ(qx::server_facade::cpu_time_text(c.time), c.text) << zone;
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

// One real report of this process, as the text log receives it.
TEST(statistics, real_report_is_one_log_entry) {
    qx::test::temp_dir dir("qxstat-");
    const std::string path = dir.file("server.log");
    qx::log_server::open(path);
    qx::server_facade::statistics();
    qx::log_server::flush();
    qx::log_server::close();
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();

    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const auto limit = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
    const std::regex block(
        "^\\[[^\\]]+\\]\\[\\d{5,}\\] \n---Statistics---\n"
        "Max RSS: [1-9]\\d* Kb\n"
        "Shared memory: \\d+ Kb\n"
        "RSS memory: [1-9]\\d* Kb\n"
        "Virtual memory: [1-9]\\d* Kb\n"
        "Private data size: \\d+\n"
        "Private stack size: \\d+\n"
        "Process load pages: [1-9]\\d*\n"
        "Access errors page: \\d+\n"
        "Block in: \\d+\n"
        "Block out: \\d+\n"
        "Messages send: \\d+\n"
        "Messages: \\d+\n"
        "Signals: \\d+\n"
        "Context switch: \\d+\n"
        "Force context switch: \\d+\n"
        "Time of user: \\d\\d:\\d\\d:\\d\\d\\.\\d{6}\n"
        "Time of system: \\d\\d:\\d\\d:\\d\\d\\.\\d{6}\n"
        "Open handles: current " + limit(files.rlim_cur) + " max " + limit(files.rlim_max) + "\n"
        "---Statistics---\n$");
    EXPECT_TRUE(std::regex_match(text, block)) << text;
}

}  // namespace
