// Append-only log file: lock file, appends with fsync, rotation.
#include "libcommon/os/append_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace qx {

namespace {

[[noreturn]] void raise(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// errno of a failing fstat, or EINVAL for anything but a regular file; 0 for a regular file.
int regular_file_error(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

bool exists_no_follow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

append_log::descriptor& append_log::descriptor::operator=(descriptor&& other) noexcept {
    if (this != &other) {
        if (value >= 0) ::close(value);
        value = other.value;
        other.value = -1;
    }
    return *this;
}

append_log::descriptor::~descriptor() {
    if (value >= 0) ::close(value);
}

// O_NONBLOCK keeps a FIFO at the path from blocking the open; it changes nothing for regular files.
int append_log::log_flags() { return O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK; }

int append_log::lock_flags() { return O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK; }

append_log::descriptor append_log::open_file(const std::string& path, int flags) const {
    descriptor fd(::open(path.c_str(), flags, 0600));
    if (fd.value < 0) raise(errno, path);
    if (int error = regular_file_error(fd.value)) raise(error, path);
    return fd;
}

append_log::descriptor append_log::lock() const {
    const std::string lock_path = path_ + ".lock";
    descriptor fd(::open(lock_path.c_str(), lock_flags(), 0600));
    if (fd.value < 0) raise(errno, lock_path);
    if (int error = regular_file_error(fd.value)) raise(error, lock_path);
    while (::flock(fd.value, LOCK_EX) != 0) {
        if (errno != EINTR) raise(errno, path_);
    }
    return fd;
}

void append_log::open(const std::string& path) {
    path_ = path;
    try {
        descriptor held = lock();
        descriptor fd = open_file(path_, log_flags());
    } catch (...) {
        path_.clear();
        throw;
    }
}

void append_log::write(std::string_view text) {
    descriptor held = lock();
    descriptor fd = open_file(path_, log_flags());
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd.value, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise(errno, path_);
        }
        if (n == 0) raise(EIO, path_);
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd.value) != 0) raise(errno, path_);
}

void append_log::rotate(const std::string& prefix) {
    if (!is_open()) return;
    descriptor held = lock();
    if (!exists_no_follow(path_)) return;
    const std::filesystem::path log_path(path_);
    const std::string name = log_path.filename().string();
    std::filesystem::path target;
    bool found = false;
    for (int n = 0; n <= 9999 && !found; ++n) {
        std::string candidate = prefix;
        if (n > 0) candidate += "." + std::to_string(n);
        candidate += "_" + name;
        target = log_path.parent_path() / candidate;
        // A dangling link counts as taken.
        found = !exists_no_follow(target.string());
    }
    if (!found) raise(EEXIST, path_);
    std::filesystem::rename(log_path, target);
    descriptor fd = open_file(path_, log_flags());
}

}  // namespace qx
