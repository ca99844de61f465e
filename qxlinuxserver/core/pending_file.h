// A new file written beside its final place under a fresh name (owner-only, never through a link)
// and renamed into place by `publish`; removed when it is never published.
#pragma once

#include <cstddef>
#include <string>

namespace qx {

class pending_file {
public:
    // What is at Target is replaced, never followed: a regular file or a link; a folder, a device
    // or a FIFO is refused.
    explicit pending_file(const std::string& Target);
    ~pending_file();
    pending_file(const pending_file&) = delete;
    pending_file& operator=(const pending_file&) = delete;

    // The whole content, then fsync and close.
    void write(const void* Data, std::size_t Size);
    // After the commit of what the file belongs to: a failure here leaves the complete file under
    // its temporary name (named in the error), so what the database now holds is not lost.
    void publish();

private:
    [[noreturn]] void fail(int Error, int Line) const;

    std::string target_;
    std::string dir_;
    std::string temp_;
    int fd_ = -1;
    bool published_ = false;
};

}  // namespace qx
