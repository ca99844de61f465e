// The append-only log file with its companion lock file and its rotation by start date.
// Each append and each rotation runs under an exclusive flock on "<path>.lock".
#pragma once

#include <string>
#include <string_view>

namespace qx {

class append_log {
public:
    // Closes the descriptor it holds when it goes out of scope.
    struct descriptor {
        int value = -1;

        descriptor() = default;
        explicit descriptor(int fd) : value(fd) {}
        descriptor(descriptor&& other) noexcept : value(other.value) { other.value = -1; }
        descriptor& operator=(descriptor&& other) noexcept;
        descriptor(const descriptor&) = delete;
        descriptor& operator=(const descriptor&) = delete;
        ~descriptor();
    };

    append_log() = default;
    append_log(const append_log&) = delete;
    append_log& operator=(const append_log&) = delete;

    // Checks that the file can be used (creating it) and keeps the path; on failure stays closed.
    void open(const std::string& path);
    bool is_open() const { return !path_.empty(); }
    void close() { path_.clear(); }
    const std::string& path() const { return path_; }

    // Appends the text in one locked open-write-fsync-close cycle.
    void write(std::string_view text);
    // Renames the file to "<prefix>[.N]_<name>" beside it and creates a new empty one.
    void rotate(const std::string& prefix);

    // The exclusive file lock, held until the returned descriptor closes.
    descriptor lock() const;
    // Opens path with flags, mode 0600, and requires a regular file.
    descriptor open_file(const std::string& path, int flags) const;

    // Flags of the log file and of the lock file.
    static int log_flags();
    static int lock_flags();

private:
    std::string path_;
};

}  // namespace qx
