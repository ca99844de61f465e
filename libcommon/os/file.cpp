// POSIX file wrapper.
#include "libcommon/os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "libcommon/core/qxls_exception.h"

namespace qx {

void file::open(const std::string& name, eFlag flag) {
    int flags = flag == eWrite ? O_RDWR | O_CREAT | O_APPEND : O_RDONLY;
    int fd = ::open(name.c_str(), flags | O_CLOEXEC, 0664);
    if (fd == -1) qxls_exception::throw_exception(errno, true, "%s (%s)", QX_FILE, __LINE__, name);
    close();
    fd_ = fd;
    eof_ = false;
}

void file::close() {
    if (fd_ != -1) ::close(fd_);
    fd_ = -1;
}

std::size_t file::read(void* buffer, std::size_t size) {
    if (size == 0 || buffer == nullptr || fd_ == -1)
        qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, __LINE__);
    ssize_t n = ::read(fd_, buffer, size);
    if (n < 0) qxls_exception::throw_exception(errno, true, QX_FILE, __LINE__);
    if (n == 0) eof_ = true;
    return static_cast<std::size_t>(n);
}

std::size_t file::write(const void* data, std::size_t size) {
    if (size == 0 || data == nullptr || fd_ == -1)
        qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, __LINE__);
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) qxls_exception::throw_exception(errno, true, QX_FILE, __LINE__);
    return static_cast<std::size_t>(n);
}

off_t file::lseek(off_t offset, int whence) {
    off_t at = ::lseek(fd_, offset, whence);
    if (at == -1) qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, __LINE__);
    return at;
}

void file::flush() {
    if (fd_ != -1) ::fsync(fd_);
}

void create_private_dirs(const std::string& folder) {
    std::filesystem::path partial;
    for (const auto& part : std::filesystem::path(folder)) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0) {
            // The umask may have taken bits off, never added: set the mode exactly.
            if (::chmod(partial.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), partial.string());
            continue;
        }
        const int error = errno;
        struct stat st{};
        if (error == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        throw std::system_error(error == EEXIST ? ENOTDIR : error, std::generic_category(), partial.string());
    }
}

}  // namespace qx
