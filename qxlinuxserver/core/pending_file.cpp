// Files written under a temporary name and renamed into place once complete.
#include "qxlinuxserver/core/pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/tools/format.h"

namespace qx {

namespace {
// Leading characters of the target's name kept in its temporary name ("." stem "." 10 digits
// ".tmp"): short enough for any folder even when the target's own name is as long as allowed.
constexpr std::size_t max_temp_stem = 200;
}  // namespace

pending_file::pending_file(const std::string& Target) : target_(Target) {
    const std::filesystem::path path(Target);
    struct stat st{};
    if (::lstat(Target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) qxls_exception::throw_exception(EISDIR, false, QX_FILE, __LINE__);
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
            throw qxls_exception(format::format_v("The file(%s) exists and is not a regular file", Target), EEXIST,
                                 std::string(), QX_FILE, __LINE__);
    }
    dir_ = path.parent_path().string();
    if (dir_.empty()) dir_ = ".";
    const std::string stem = path.filename().string().substr(0, max_temp_stem);
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp_ = dir_ + "/." + stem + "." + std::to_string(random()) + ".tmp";
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) fail(errno, __LINE__);
    if (::fchmod(fd_, 0600) != 0) {
        // The destructor does not run for a constructor that throws.
        const int error = errno;
        ::close(fd_);
        ::unlink(temp_.c_str());
        fail(error, __LINE__);
    }
}

pending_file::~pending_file() {
    if (fd_ >= 0) ::close(fd_);
    if (!published_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void pending_file::write(const void* Data, std::size_t Size) {
    const auto* data = static_cast<const unsigned char*>(Data);
    std::size_t done = 0;
    while (done < Size) {
        const ssize_t n = ::write(fd_, data + done, Size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(n < 0 ? errno : EIO, __LINE__);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd_) != 0) fail(errno, __LINE__);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail(errno, __LINE__);
}

void pending_file::publish() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        published_ = true;
        qxls_exception::throw_exception(error, false, "%s; the new file is %s", QX_FILE, __LINE__, temp_);
    }
    published_ = true;
    const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

void pending_file::fail(int Error, int Line) const {
    qxls_exception::throw_exception(Error, false, "%s: %s", QX_FILE, Line, temp_);
}

}  // namespace qx
