#include "libcommon/os/qxlssyslog.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "libcommon/syslog_capture.h"
#include "libcommon/tools/lexical_cast.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Collection at a chosen moment, so the holding time is checked without sleeping.
struct clocked_log : qx::log_server {
    using log_server::collect_at;
};

class text_log : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("text_log_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Earlier tests' lines go to a scratch file first.
        qx::log_server::open((dir_ / "scratch.log").string());
        qx::log_server::flush();
        path_ = (dir_ / "server.log").string();
        qx::log_server::open(path_);
    }
    void TearDown() override {
        qx::log_server::close();
        fs::remove_all(dir_);
    }

    std::string file() const { return slurp(path_); }

    fs::path dir_;
    std::string path_;
};

TEST_F(text_log, line_layout) {
    qx::log_server::get_client()->write("hello %s %d", "world", 42);
    qx::log_server::get_client()->write("%s", "");  // empty: no line
    qx::log_server::get_client()->write("plain");
    qx::log_server::flush();
    char tid[32];
    std::snprintf(tid, sizeof tid, "%.5d", static_cast<int>(::gettid()));
    const std::regex shape(R"(\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\]\[)" + std::string(tid) +
                           R"(\] hello world 42\n\[[^\]]+\]\[\d{5,}\] plain\n)");
    EXPECT_TRUE(std::regex_match(file(), shape)) << file();
    EXPECT_EQ(qx::log_server::get_client()->get_id(), ::gettid());
    EXPECT_EQ(qx::log_client::time_text(std::chrono::system_clock::time_point(1234ms)), "01/01/70 00:00:01.234");
}

TEST_F(text_log, hex_dump_layout) {
    const struct {
        qx::bytes data;
        std::string dump;
    } cases[] = {
        {{}, ""},
        {{'A', 'B', 'C'},
         "00000000  41 42 43" + std::string(15, ' ') + " " + std::string(24, ' ') + "  ABC\n"},
        {{0x00, 0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff, 'a', '0', '1', '2', '3', '4', '5', '6', '7', 'z'},
         "00000000  00 1f 20 7e 7f 80 ff 61  30 31 32 33 34 35 36 37  .. ~\x7f..a01234567\n"
         "00000010  7a" + std::string(21, ' ') + " " + std::string(24, ' ') + "  z\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(qx::log_client::hex_dump(c.data), c.dump);

    qx::log_server::get_client()->write(qx::bytes{'h', 'i'}, "frame %d", 3);
    qx::log_server::flush();
    const std::string text = file();
    const std::string tail = " frame 3\n00000000  68 69" + std::string(43, ' ') + "  hi\n\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(text_log, lines_are_held_for_four_seconds) {
    const auto now = std::chrono::system_clock::now();
    qx::log_server::get_client()->write("held line");
    qx::log_server::collect();
    EXPECT_EQ(file(), "");
    clocked_log::collect_at(now + 3900ms);
    EXPECT_EQ(file(), "");
    clocked_log::collect_at(now + 4100ms);
    EXPECT_NE(file().find("held line\n"), std::string::npos);

    qx::log_server::get_client()->write("flushed line");
    qx::log_server::collect();
    EXPECT_EQ(file().find("flushed line"), std::string::npos);
    qx::log_server::flush();
    EXPECT_NE(file().find("flushed line\n"), std::string::npos);
}

TEST_F(text_log, threads_merge_in_time_order) {
    // Two threads hand a token back and forth, so the true order of their lines is known; the
    // collector still meets each thread's lines together.
    std::atomic<int> turn{0};
    constexpr int rounds = 20;
    auto player = [&](int me) {
        auto log = qx::log_server::get_client();
        for (int i = 0; i < rounds; ++i) {
            while (turn.load() % 2 != me) std::this_thread::yield();
            log->write("%d-%d", me, i);
            // The next line must get a later microsecond key.
            auto t = std::chrono::system_clock::now();
            while (std::chrono::system_clock::now() - t < 3us) {
            }
            ++turn;
        }
    };
    std::thread a(player, 0), b(player, 1);
    a.join();
    b.join();
    qx::log_server::flush();
    std::string expected, got;
    for (int i = 0; i < rounds; ++i) expected += "0-" + std::to_string(i) + "|1-" + std::to_string(i) + "|";
    std::istringstream lines(file());
    for (std::string line; std::getline(lines, line);) got += line.substr(line.rfind(' ') + 1) + "|";
    EXPECT_EQ(got, expected);

    // One thread's lines keep their order, equal keys included.
    auto log = qx::log_server::get_client();
    for (int i = 0; i < 500; ++i) log->write("seq %d", i);
    qx::log_server::flush();
    const std::string text = file();
    std::size_t pos = 0;
    for (int i = 0; i < 500; ++i) {
        std::size_t at = text.find("] seq " + std::to_string(i) + "\n", pos);
        ASSERT_NE(at, std::string::npos) << i;
        pos = at;
    }
}

TEST_F(text_log, a_large_burst_reaches_a_working_file_whole) {
    // More lines than the collector keeps for a failing file: with the file working, none is lost.
    constexpr int threads = 5;
    const std::size_t per_thread = qx::log_client::max_lines;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([per_thread] {
            auto log = qx::log_server::get_client();
            for (std::size_t i = 0; i < per_thread; ++i) log->write("b %zu", i);
        });
    for (auto& w : writers) w.join();
    qx::log_server::flush();
    const std::string text = file();
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), threads * per_thread);
}

// A thread's buffer drops its oldest lines past the limit only while no file is open.
TEST_F(text_log, a_client_drops_lines_only_while_no_file_is_open) {
    const std::size_t lines = qx::log_client::max_lines + 1;
    auto log = qx::log_server::get_client();
    for (std::size_t i = 0; i < lines; ++i) log->write("c %zu", i);
    qx::log_server::flush();
    std::string text = file();
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), lines);
    EXPECT_NE(text.find("] c 0\n"), std::string::npos);

    qx::log_server::close();
    for (std::size_t i = 0; i < lines; ++i) log->write("d %zu", i);
    const std::string next = (dir_ / "next.log").string();
    qx::log_server::open(next);
    qx::log_server::flush();
    text = slurp(next);
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), qx::log_client::max_lines);
    EXPECT_EQ(text.find("] d 0\n"), std::string::npos);
    EXPECT_NE(text.find("] d 1\n"), std::string::npos);
}

TEST_F(text_log, appends_wait_for_the_lock_file) {
    qx::log_server::get_client()->write("locked out");
    int held = ::open((path_ + ".lock").c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        qx::log_server::flush();
        done = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done);
    EXPECT_EQ(file(), "");
    ::flock(held, LOCK_UN);
    ::close(held);
    flusher.join();
    EXPECT_NE(file().find("locked out\n"), std::string::npos);
}

TEST_F(text_log, open_close_and_buffering_while_closed) {
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((path_ + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    qx::log_server::open(path_);  // same path: nothing changes
    EXPECT_TRUE(qx::log_server::is_open());
    qx::log_server::close();
    EXPECT_FALSE(qx::log_server::is_open());
    qx::log_server::get_client()->write("written while closed");
    qx::log_server::flush();  // no file: nothing written, nothing lost
    const std::string deep = (dir_ / "a" / "b" / "new.log").string();
    {
        // New folders are the owner's only, whatever the umask.
        const mode_t mask = ::umask(0);
        qx::log_server::open(deep);
        ::umask(mask);
    }
    EXPECT_TRUE(fs::exists(deep));
    for (const fs::path& folder : {dir_ / "a", dir_ / "a" / "b"}) {
        struct stat folder_st{};
        ASSERT_EQ(::stat(folder.c_str(), &folder_st), 0);
        EXPECT_EQ(folder_st.st_mode & 0777, 0700u) << folder;
    }
    qx::log_server::flush();
    EXPECT_NE(slurp(deep).find("written while closed\n"), std::string::npos);

    // A link at the path: the open fails and the log stays closed.
    qx::log_server::close();
    const std::string linked = (dir_ / "linked.log").string();
    fs::create_symlink(dir_ / "elsewhere", linked);
    try {
        qx::log_server::open(linked);
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ELOOP);
    }
    EXPECT_FALSE(qx::log_server::is_open());
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(text_log, rotation_takes_the_start_date) {
    const std::string started = qx::lexical_cast<std::string>(std::chrono::system_clock::now(), "%d.%m.%Y", false);
    qx::log_server::get_client()->write("before rotation");
    qx::log_server::rotate();
    qx::log_server::get_client()->write("after rotation");
    qx::log_server::flush();
    const fs::path rotated = dir_ / (started + "_server.log");
    EXPECT_NE(slurp(rotated).find("before rotation\n"), std::string::npos);
    EXPECT_EQ(slurp(rotated).find("after rotation"), std::string::npos);
    EXPECT_NE(file().find("after rotation\n"), std::string::npos);
    qx::log_server::rotate();
    EXPECT_TRUE(fs::exists(dir_ / (started + ".1_server.log")));
}

TEST_F(text_log, failed_collection_keeps_the_lines) {
    qx::log_server::get_client()->write("kept for later");
    fs::remove(path_);
    fs::create_directory(path_);  // not a file any more
    clocked_log::collect_at(std::chrono::system_clock::now() + 10s);  // logged, not thrown
    EXPECT_THROW(qx::log_server::flush(), std::system_error);
    fs::remove(path_);
    qx::log_server::flush();
    EXPECT_NE(file().find("kept for later\n"), std::string::npos);
}

TEST(text_log_audit, failed_collection_writes_an_error_record) {
    const std::string dir = (fs::temp_directory_path() / ("text_log_audit_" + std::to_string(::getpid()))).string();
    fs::remove_all(dir);
    auto recorded = qx_test::capture_syslog(
        [&] {
            qx::log::sys_logger::update_pattern(qx::log::pattern{qx::log::attribute::priority});
            fs::remove_all(dir);
            qx::log_server::open(dir + "/server.log");
            qx::log_server::get_client()->write("line");
            fs::remove(dir + "/server.log");
            fs::create_directory(dir + "/server.log");
            clocked_log::collect_at(std::chrono::system_clock::now() + 10s);
            fs::remove(dir + "/server.log");
            qx::log_server::close();
            return true;
        },
        1);
    fs::remove_all(dir);
    ASSERT_TRUE(recorded.ok) << recorded.error << " (this test needs root: it mounts a private /dev)";
    ASSERT_EQ(recorded.records.size(), 1u);
    EXPECT_NE(recorded.records[0].find(": {\"PRI\":\"error\",\"ACTION\":\"log_server error\"}"), std::string::npos)
        << recorded.records[0];
}

TEST(sysdump, init_creates_the_folder_once) {
    const fs::path dir = fs::temp_directory_path() / ("sysdump_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const fs::path deep = dir / "x" / "dumps";
    const mode_t mask = ::umask(0);
    qx::sysdump::init(deep.string());
    ::umask(mask);
    EXPECT_TRUE(fs::is_directory(deep));
    for (const fs::path& folder : {dir, dir / "x", deep}) {
        struct stat st{};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_EQ(qx::sysdump::paths(), std::make_pair(deep.string() + "/dump_1.dat", deep.string() + "/dump_2.dat"));
    std::ofstream(deep / "keep") << "k";
    qx::sysdump::init(deep.string());
    EXPECT_EQ(slurp(deep / "keep"), "k");
    EXPECT_FALSE(fs::exists(deep / "dump_1.dat"));
    fs::remove_all(dir);
}

}  // namespace
