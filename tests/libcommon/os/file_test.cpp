#include "libcommon/os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "libcommon/core/qxls_exception.h"
#include "tests/support/catch_qx.h"
#include "tests/support/temp_dir.h"

namespace {

class file_test : public ::testing::Test {
protected:
    qx::test::temp_dir tmp_{"qx_file_test_"};
    std::string dir_ = tmp_.path().string();
};

using qx::test::catch_qx;

TEST_F(file_test, missing_file_is_system_error_2) {
    const std::string name = dir_ + "/missing";
    qx::file f;
    auto e = catch_qx([&] { f.open(name, qx::file::eRead); });
    EXPECT_EQ(e.code(), 2);
    std::string what = e.what();
    EXPECT_EQ(what.rfind("No such file or directory (" + name + ") (file.cpp:", 0), 0u) << what;
    EXPECT_FALSE(e.backtrace().empty());
    EXPECT_FALSE(f.is_open());
}

TEST_F(file_test, write_creates_and_appends) {
    const std::string name = dir_ + "/data";
    mode_t old = ::umask(022);
    {
        qx::file f;
        f.open(name, qx::file::eWrite);
        EXPECT_EQ(f.write("abc", 3), 3u);
        f.flush();
    }
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    {
        qx::file f;
        f.open(name, qx::file::eWrite);
        f.lseek(0, SEEK_SET);  // append mode: writes still go to the end
        EXPECT_EQ(f.write("de", 2), 2u);
    }
    qx::file r;
    r.open(name, qx::file::eRead);
    char buffer[16] = {};
    EXPECT_EQ(r.read(buffer, sizeof buffer), 5u);
    EXPECT_EQ(std::string(buffer), "abcde");
    EXPECT_FALSE(r.eof());
    EXPECT_EQ(r.read(buffer, sizeof buffer), 0u);
    EXPECT_TRUE(r.eof());
    EXPECT_EQ(r.lseek(1, SEEK_SET), 1);
    EXPECT_EQ(r.read(buffer, 2), 2u);
    EXPECT_EQ(std::string(buffer, 2), "bc");
}

TEST_F(file_test, argument_errors_are_internal_code_1) {
    const std::string name = dir_ + "/args";
    qx::file f;
    char buffer[4];
    struct row {
        const char* what;
        std::function<void()> call;
    };
    const row rows[] = {
        {"read closed", [&] { f.read(buffer, 4); }},
        {"write closed", [&] { f.write("x", 1); }},
        {"lseek closed", [&] { f.lseek(0, SEEK_SET); }},
        {"write 0 bytes", [&] { f.open(name, qx::file::eWrite); f.write("x", 0); }},
        {"write null", [&] { f.write(nullptr, 1); }},
        {"read 0 bytes", [&] { f.read(buffer, 0); }},
        {"read null", [&] { f.read(nullptr, 4); }},
        {"lseek before start", [&] { f.lseek(-10, SEEK_SET); }},
    };
    for (const auto& r : rows) {
        auto e = catch_qx(r.call);
        EXPECT_EQ(e.code(), 1) << r.what;
        EXPECT_EQ(std::string(e.what()).rfind("Internal:Undefined (file.cpp:", 0), 0u) << r.what << ": " << e.what();
    }
}

TEST_F(file_test, close_is_idempotent_and_destructor_closes) {
    const std::string name = dir_ + "/c";
    int fd_before;
    {
        qx::file f;
        f.open(name, qx::file::eWrite);
        EXPECT_TRUE(f.is_open());
        f.close();
        f.close();
        EXPECT_FALSE(f.is_open());
        f.open(name, qx::file::eRead);
        // The next descriptor the process gets is the one just above the open file's.
        fd_before = ::open("/dev/null", O_RDONLY);
        ::close(fd_before);
    }
    // Destroying the open file released its descriptor, so the lowest free one is lower now.
    int fd_after = ::open("/dev/null", O_RDONLY);
    EXPECT_LT(fd_after, fd_before);
    ::close(fd_after);
    qx::file never_opened;
}

TEST_F(file_test, read_error_is_system_error) {
    qx::file f;
    f.open(dir_, qx::file::eRead);  // a directory opens read-only but cannot be read
    char buffer[4];
    auto e = catch_qx([&] { f.read(buffer, 4); });
    EXPECT_EQ(e.code(), EISDIR);
}

}  // namespace
