// A thin owner of one POSIX file descriptor: schema files of the database back ends, log dumps.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace qx {

class file {
public:
    enum eFlag : unsigned {
        eRead = 0,   // read-only
        eWrite = 1,  // read-write, created (0664) when missing, appending
    };

    file() = default;
    ~file() { close(); }
    file(const file&) = delete;
    file& operator=(const file&) = delete;

    // Throws a system error (errno, message "<error text> (<name>)") when the file cannot be opened.
    void open(const std::string& name, eFlag flag);
    bool is_open() const { return fd_ != -1; }
    void close();

    // One read call; 0 marks end of file.
    std::size_t read(void* buffer, std::size_t size);
    // One write call; a partial write is not repeated.
    std::size_t write(const void* data, std::size_t size);
    off_t lseek(off_t offset, int whence);
    void flush();
    bool eof() const { return eof_; }

private:
    int fd_ = -1;
    bool eof_ = false;
};

// Creates each missing folder of `folder` owner-only (0700 whatever the umask); folders that
// exist are left as they are. Throws std::system_error when one cannot be made.
void create_private_dirs(const std::string& folder);

}  // namespace qx
