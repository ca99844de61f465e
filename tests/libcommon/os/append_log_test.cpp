#include "libcommon/os/append_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <system_error>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class append_log_test : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("append_log_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "server.log").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    std::string path_;
};

int error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return 0;
}

TEST_F(append_log_test, files_are_private_and_links_are_not_followed) {
    ::umask(0);
    qx::append_log log;
    log.open(path_);
    ::umask(022);
    log.write("one\n");
    for (const auto& p : {path_, path_ + ".lock"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
    EXPECT_EQ(slurp(path_), "one\n");

    // A link at the log path or at the lock path is refused.
    const std::string target = (dir_ / "target").string();
    std::ofstream(target) << "keep";
    const std::string linked = (dir_ / "linked.log").string();
    fs::create_symlink(target, linked);
    qx::append_log other;
    EXPECT_EQ(error_of([&] { other.open(linked); }), ELOOP);
    EXPECT_FALSE(other.is_open());
    const std::string lock_linked = (dir_ / "plain.log").string();
    fs::create_symlink(target, lock_linked + ".lock");
    EXPECT_EQ(error_of([&] { other.open(lock_linked); }), ELOOP);
    EXPECT_EQ(slurp(target), "keep");
}

TEST_F(append_log_test, odd_files_at_the_path) {
    qx::append_log log;
    log.open(path_);
    // A FIFO must not block the append; a device is not a regular file.
    fs::remove(path_);
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    EXPECT_NE(error_of([&] { log.write("x\n"); }), 0);
    fs::remove(path_);
    ASSERT_EQ(::mknod(path_.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << "needs root";
    EXPECT_EQ(error_of([&] { log.write("x\n"); }), EINVAL);
    fs::remove(path_);
    // Removed by somebody else: created again.
    log.write("again\n");
    EXPECT_EQ(slurp(path_), "again\n");
    // A directory as lock file.
    qx::append_log other;
    fs::create_directory(dir_ / "d.log.lock");
    EXPECT_NE(error_of([&] { other.open((dir_ / "d.log").string()); }), 0);
    EXPECT_FALSE(other.is_open());
}

TEST_F(append_log_test, rotation_names_and_counters) {
    qx::append_log log;
    log.rotate("25.12.2026");  // not open: nothing
    log.open(path_);
    const struct {
        const char* content;
        const char* expected_name;
    } steps[] = {
        {"first\n", "25.12.2026_server.log"},
        {"second\n", "25.12.2026.1_server.log"},
        {"third\n", "25.12.2026.3_server.log"},  // .2 is a dangling link
    };
    for (const auto& step : steps) {
        if (std::string(step.expected_name).find(".3_") != std::string::npos)
            fs::create_symlink(dir_ / "nowhere", dir_ / "25.12.2026.2_server.log");
        log.write(step.content);
        log.rotate("25.12.2026");
        EXPECT_EQ(slurp(dir_ / step.expected_name), step.content);
        EXPECT_EQ(slurp(path_), "");  // a new, empty file
    }
    EXPECT_TRUE(fs::is_symlink(dir_ / "25.12.2026.2_server.log"));

    // Without a log file nothing is renamed and nothing is created.
    fs::remove(path_);
    log.rotate("26.12.2026");
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_FALSE(fs::exists(dir_ / "26.12.2026_server.log"));
}

TEST_F(append_log_test, rotation_gives_up_after_the_last_counter) {
    qx::append_log log;
    log.open(path_);
    log.write("kept\n");
    std::ofstream(dir_ / "01.01.2027_server.log");
    for (int n = 1; n <= 9999; ++n) std::ofstream(dir_ / ("01.01.2027." + std::to_string(n) + "_server.log"));
    EXPECT_EQ(error_of([&] { log.rotate("01.01.2027"); }), EEXIST);
    EXPECT_EQ(slurp(path_), "kept\n");
}

}  // namespace
