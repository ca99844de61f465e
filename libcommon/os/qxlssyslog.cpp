// Text log: per-thread buffers, time-ordered collection, rotation; crash-dump folder.
#include "libcommon/os/qxlssyslog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/tools/lexical_cast.h"

namespace qx {

namespace {

long current_tid() { return static_cast<long>(::gettid()); }

long key_of(std::chrono::system_clock::time_point when) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count());
}

}  // namespace

// ---- log_client ----

std::string log_client::time_text(std::chrono::system_clock::time_point when) {
    return lexical_cast<std::string>(when, "%D %T", true);
}

std::string log_client::hex_dump(const bytes& data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve((data.size() / 16 + 1) * 80);
    for (std::size_t offset = 0; offset < data.size(); offset += 16) {
        out += format::format_v("%08lx", static_cast<unsigned long>(offset));
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 0 || i == 8) out += ' ';
            if (offset + i < data.size()) {
                unsigned char c = data[offset + i];
                out += ' ';
                out += digits[c >> 4];
                out += digits[c & 0x0f];
            } else {
                out += "   ";
            }
        }
        out += "  ";
        for (std::size_t i = offset; i < data.size() && i < offset + 16; ++i) {
            unsigned char c = data[i];
            out += (c < 0x20 || c >= 0x80) ? '.' : static_cast<char>(c);
        }
        out += '\n';
    }
    return out;
}

void log_client::append(std::string text, const bytes* dump) {
    const auto now = std::chrono::system_clock::now();
    const long key = key_of(now);
    const std::string when = time_text(now);
    std::string dump_text = dump != nullptr ? hex_dump(*dump) : std::string();
    std::lock_guard lock(data_lock_);
    std::string line = dump != nullptr ? format::format_v("[%s][%.5d] %s\n%s", when, static_cast<int>(thread_id_),
                                                          text, dump_text)
                                       : format::format_v("[%s][%.5d] %s", when, static_cast<int>(thread_id_), text);
    data_.emplace(key, std::move(line));
    // An open file takes every line at the next collection; only while none is open are the
    // oldest dropped (also those that piled up while a collection was held up).
    if (!collected_.load(std::memory_order_relaxed))
        while (data_.size() > max_lines) data_.erase(data_.begin());
}

void log_client::get_data(log_data& Data) {
    std::lock_guard lock(data_lock_);
    data_.swap(Data);
}

// ---- log_server ----

log_server& log_server::instance() {
    static log_server server;
    return server;
}

log_server::~log_server() {
    try {
        close_impl();
    } catch (...) {
    }
}

bool log_server::is_open() {
    log_server& self = instance();
    std::lock_guard lock(self.lock_file_);
    return self.file_.is_open();
}

log_client_ptr log_server::get_client_impl() {
    const long tid = current_tid();
    std::lock_guard lock(lock_client_);
    auto& slot = clients_[tid];
    if (!slot) slot = std::make_shared<log_client>(tid);
    return slot;
}

void log_server::open_impl(const std::string& path) {
    std::lock_guard lock(lock_file_);
    if (file_.is_open() && path == fileName_) return;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // The log may name users and hosts: its folders are the owner's only.
    if (!parent.empty()) create_private_dirs(parent.string());
    try {
        file_.open(path);
    } catch (...) {
        log_client::collected_.store(file_.is_open(), std::memory_order_relaxed);
        throw;
    }
    log_client::collected_.store(true, std::memory_order_relaxed);
    fileName_ = path;
    start_time_ = std::chrono::system_clock::now();
}

void log_server::collect_impl(bool Flush, std::chrono::system_clock::time_point Now) {
    std::lock_guard lock(lock_file_);
    collect_locked(Flush, Now);
}

void log_server::collect_locked(bool Flush, std::chrono::system_clock::time_point Now) {
    if (!file_.is_open()) return;
    {
        std::lock_guard lock(lock_client_);
        log_client::log_data taken;
        for (auto& [tid, client] : clients_) {
            client->get_data(taken);
            // insert puts each line after those already present with the same key.
            for (auto& entry : taken) buffer_.emplace(entry.first, std::move(entry.second));
            taken.clear();
        }
    }
    auto last = Flush ? buffer_.end() : buffer_.lower_bound(key_of(Now - holding_time));
    std::string text;
    for (auto it = buffer_.begin(); it != last; ++it) {
        text += it->second;
        text += '\n';
    }
    if (text.empty()) return;
    try {
        file_.write(text);
    } catch (...) {
        if (Flush) throw;
        syslog::write(JornalError, "log_server error");
        // Lines wait for the next try, but a file that keeps failing must not grow memory
        // without bound: keep the newest ones.
        if (buffer_.size() > log_client::max_lines * 4) {
            auto drop_end = buffer_.begin();
            std::advance(drop_end, static_cast<long>(buffer_.size() - log_client::max_lines * 4));
            buffer_.erase(buffer_.begin(), drop_end);
        }
        return;
    }
    buffer_.erase(buffer_.begin(), last);
}

void log_server::rotate_impl() {
    collect_impl(true);
    std::lock_guard lock(lock_file_);
    file_.rotate(lexical_cast<std::string>(start_time_, "%d.%m.%Y", false));
    start_time_ = std::chrono::system_clock::now();
}

void log_server::close_impl() {
    collect_impl(true);
    std::lock_guard lock(lock_file_);
    file_.close();
    log_client::collected_.store(false, std::memory_order_relaxed);
}

// ---- sysdump ----

void sysdump::init(const std::string& directory) {
    std::lock_guard lock(mutex1_);
    directories_ = {directory + "/dump_1.dat", directory + "/dump_2.dat"};
    std::error_code ignored;
    if (!std::filesystem::exists(std::filesystem::symlink_status(directory, ignored))) create_private_dirs(directory);
}

std::pair<std::string, std::string> sysdump::paths() {
    std::lock_guard lock(mutex1_);
    return directories_;
}

void report_current_exception(const char* File, int Line) {
    log_client_ptr log = log_server::get_client();
    try {
        throw;
    } catch (const qxls_exception& e) {
        syslog::write(JornalError, "%s", std::string(e.log_text()));
        if (!e.backtrace().empty())
            log->write("Exception:%s\n%s", std::string(e.log_text()), e.backtrace());
        else
            log->write("%s", std::string(e.log_text()));
    } catch (const std::exception& e) {
        syslog::write(JornalError, "%s", std::string(e.what()));
        log->write("%s", std::string(e.what()));
    } catch (...) {
        syslog::write(JornalError, "Exception:Undefined exception (%s:%d)", std::string(File), Line);
        log->write("Exception:Undefined exception (%s:%d)", std::string(File), Line);
    }
}

}  // namespace qx
