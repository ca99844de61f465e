// The text log (per-thread line buffers merged by time into one file), the crash-dump folder,
// and qx::syslog, the printf-style front of the audit logger.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "libcommon/core/log/logger.h"
#include "libcommon/core/qxbasetypes.h"
#include "libcommon/os/append_log.h"
#include "libcommon/os/file.h"
#include "libcommon/tools/format.h"

namespace qx {

// One thread's buffered text-log lines.
class log_client {
public:
    // Key: microseconds since the epoch; equal keys keep their insertion order.
    using log_data = std::multimap<long, std::string>;

    // While no log file is open (nothing collects), a client keeps at most this many lines and
    // drops the oldest beyond it.
    static constexpr std::size_t max_lines = 1 << 17;

    explicit log_client(long thread_id) : thread_id_(thread_id) {}
    log_client(const log_client&) = delete;
    log_client& operator=(const log_client&) = delete;

    long get_id() const { return thread_id_; }

    // Buffers one line "[time][tid] text"; an empty text buffers nothing.
    template <typename... Args>
    void write(std::string_view fmt, const Args&... args) {
        std::string text = format::format_v(fmt, args...);
        if (text.empty()) return;
        append(std::move(text), nullptr);
    }

    // As above, followed by a hex dump of data: "[time][tid] text\n<dump>".
    template <typename... Args>
    void write(const bytes& data, std::string_view fmt, const Args&... args) {
        std::string text = format::format_v(fmt, args...);
        if (text.empty()) return;
        append(std::move(text), &data);
    }

    // Exchanges the buffered lines with Data (for the log server).
    void get_data(log_data& Data);

    // Offset, 16 bytes in two groups of eight, then the printable characters; one line per 16 bytes.
    static std::string hex_dump(const bytes& data);
    // Local time "%D %T" and three-digit milliseconds.
    static std::string time_text(std::chrono::system_clock::time_point when);

private:
    friend class log_server;
    void append(std::string text, const bytes* dump);

    // A log file is open: set by the server under its file lock, read without a lock.
    inline static std::atomic<bool> collected_{false};

    const long thread_id_;
    log_data data_;         // guarded by data_lock_
    std::mutex data_lock_;
};

using log_client_ptr = std::shared_ptr<log_client>;

// The process-wide text log.
// Lock order: lock_file_, then lock_client_, then one client's data_lock_ at a time.
class log_server {
public:
    // Lines younger than this stay buffered at a periodic collection.
    static constexpr std::chrono::seconds holding_time{4};

    static log_client_ptr get_client() { return instance().get_client_impl(); }
    static void open(const std::string& path) { instance().open_impl(path); }
    static bool is_open();
    static void collect() { instance().collect_impl(false); }
    static void flush() { instance().collect_impl(true); }
    static void rotate() { instance().rotate_impl(); }
    static void close() { instance().close_impl(); }

    log_server(const log_server&) = delete;
    log_server& operator=(const log_server&) = delete;

protected:
    log_server() = default;
    ~log_server();

    static log_server& instance();
    // A periodic collection as it would run at the moment Now.
    static void collect_at(std::chrono::system_clock::time_point Now) { instance().collect_impl(false, Now); }

    log_client_ptr get_client_impl();
    void open_impl(const std::string& path);
    // Writes the lines older than the holding time before Now, or all of them with Flush.
    void collect_impl(bool Flush, std::chrono::system_clock::time_point Now = std::chrono::system_clock::now());
    void rotate_impl();
    void close_impl();

private:
    void collect_locked(bool Flush, std::chrono::system_clock::time_point Now);

    append_log file_;                   // guarded by lock_file_
    std::string fileName_;              // guarded by lock_file_
    std::mutex lock_client_;
    std::mutex lock_file_;
    log_client::log_data buffer_;       // guarded by lock_file_
    std::chrono::system_clock::time_point start_time_;  // guarded by lock_file_
    std::unordered_map<long, log_client_ptr> clients_;  // guarded by lock_client_
};

// The crash-dump folder and the paths of its two dump files.
class sysdump {
public:
    enum dump { e_dump_1 = 0, e_dump_2 = 1 };

    static void init(const std::string& directory);
    static std::pair<std::string, std::string> paths();

private:
    // The dump files; nothing writes them yet.
    inline static file file1_;
    inline static file file2_;
    inline static std::mutex mutex1_;
    inline static std::mutex mutex2_;
    inline static std::pair<std::string, std::string> directories_;  // guarded by mutex1_
};

enum syslog_out : int {
    JornalDebug = 0,
    JornalError = 1,
    JornalInfo = 2,
    JornalNotice = 3,
    Console = 4,
};

// printf-style audit records (the text becomes "ACTION"), or a line on standard output.
class syslog {
public:
    template <typename... Args>
    static void write(syslog_out out, std::string_view fmt, const Args&... args) {
        std::string text = format::format_v(fmt, args...);
        switch (out) {
            case JornalDebug: log::sys_logger::debug() << log::action{std::move(text)}; break;
            case JornalError: log::sys_logger::error() << log::action{std::move(text)}; break;
            case JornalInfo: log::sys_logger::info() << log::action{std::move(text)}; break;
            case JornalNotice: log::sys_logger::notice() << log::action{std::move(text)}; break;
            case Console:
                std::fwrite(text.data(), 1, text.size(), stdout);
                std::fputc('\n', stdout);
                std::fflush(stdout);
                break;
        }
    }

    static log::sys_logger::stream notice() { return log::sys_logger::notice(); }
    static log::sys_logger::stream error() { return log::sys_logger::error(); }
    static log::sys_logger::stream info() { return log::sys_logger::info(); }
};

// Reports the exception being handled, from inside a catch block: one audit record at level
// error and one text-log line (with the backtrace when there is one). File and Line name the
// catch site, said for an exception that is no std::exception.
void report_current_exception(const char* File, int Line);

}  // namespace qx
