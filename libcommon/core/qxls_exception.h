// The one exception type of the program: an error kind, a numeric code, an optional backtrace and
// the throw site. Message texts of codes 0 to 28 come from the "qxlsd" gettext domain.
// A backtrace is kept as raw return addresses at the throw and symbolised only when asked for.
#pragma once

#include <cerrno>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "libcommon/tools/format.h"

// GLib's error record, without GLib's headers.
struct _GError;
typedef struct _GError GError;

namespace qx {

enum qx_error : int {
    e_none = 0,
    e_system = 1,
    e_internal = 2,
    e_database = 3,
    e_warning = 4,
};

struct exception_codes {
    static constexpr int ok = 0;
    static constexpr int undefined = 1;
    static constexpr int workstation_reg = 2;
    static constexpr int user_reg = 3;
    static constexpr int station_id = 4;
    static constexpr int invalid_argument = 5;
    static constexpr int db_open = 6;
    static constexpr int hash_mismatch = 7;
    static constexpr int user_not_found = 8;
    static constexpr int template_not_found = 9;
    static constexpr int action_not_found = 10;
    static constexpr int file_not_found = 11;
    static constexpr int cryptoplugin_error = 12;
    static constexpr int db_error = 13;
    static constexpr int access_denied = 14;
    static constexpr int main_keypair = 15;
    static constexpr int undefined_behavior = 16;
    static constexpr int admin_unique = 17;
    static constexpr int db_field = 18;
    static constexpr int password_confirm = 19;
    static constexpr int password_strength = 20;
    static constexpr int filter = 21;
    static constexpr int file_serverkey_not_found = 22;
    static constexpr int dl_function_not_found = 23;
    static constexpr int dl_error = 24;
    static constexpr int password_error = 25;
    static constexpr int container_error = 26;
    static constexpr int file_agents_cfg_not_found = 27;
    static constexpr int agent_not_found = 28;

    // Translated text of a code; empty for a code not in the table.
    static std::string get_message(int code);
    // Number of entries of the table (built on first use).
    static std::size_t table_size();

private:
    // Built once on first use; a function-local static so that use before main is safe.
    static std::unordered_map<int, std::string>& messages_();
};

class qxls_exception : public std::runtime_error {
public:
    // Raw return addresses of one throw, with their text once worked out; counted references,
    // shared by the copies of the exception.
    class trace;
    class trace_ptr {
    public:
        trace_ptr() noexcept = default;
        trace_ptr(std::nullptr_t) noexcept {}
        // Takes over a reference (a new trace holds one).
        explicit trace_ptr(trace* adopted) noexcept : t_(adopted) {}
        trace_ptr(const trace_ptr& other) noexcept : t_(other.t_) { acquire(); }
        trace_ptr(trace_ptr&& other) noexcept : t_(std::exchange(other.t_, nullptr)) {}
        trace_ptr& operator=(trace_ptr other) noexcept {
            std::swap(t_, other.t_);
            return *this;
        }
        ~trace_ptr() { release(); }
        trace* get() const noexcept { return t_; }
        trace* operator->() const noexcept { return t_; }
        explicit operator bool() const noexcept { return t_ != nullptr; }

    private:
        void acquire() noexcept;
        void release() noexcept;
        trace* t_ = nullptr;
    };

    // message is the whole text (kind prefix included); backtrace an already symbolised text.
    qxls_exception(const std::string& message, int code, std::string backtrace, const std::string_view& file,
                   int line, qx_error kind = e_none);
    qxls_exception(const std::string& message, int code, qx_error kind = e_none);
    qxls_exception(qx_error kind, const std::string& message, int code, trace_ptr frames, const std::string_view& file,
                   int line);
    // The code's own text with the kind's prefix; adopts frames (may be null).
    qxls_exception(qx_error kind, int code, trace* frames, std::string_view file, int line);

    const char* what() const noexcept override;
    // The text for the logs: what() unless the throw site gave one without parts of a peer's input.
    const char* log_text() const noexcept { return log_text_ ? log_text_->c_str() : what(); }
    void set_log_text(std::string Text) { log_text_ = std::make_shared<const std::string>(std::move(Text)); }
    int code() const { return code_; }
    // The error's family: the kind given at the throw; e_system for the error-number forms.
    qx_error kind() const { return kind_; }
    // Symbolised backtrace; empty when none was asked for. Worked out on the first call (copies of
    // the exception share it), so a caught error that is never logged costs no symbolisation.
    const std::string& backtrace() const;

    // Raw return addresses of the calling point minus the two innermost frames (this function and
    // the throw_exception form calling it) and the three outermost (the C library's start-up).
    // The caller owns the one reference.
    [[gnu::noinline]] static trace* capture_trace();

    static std::string converter(qx_error kind, const std::string& text);
    static std::string converter(const GError* error, const std::string& text);

    // The forms taking a backtrace flag are never inlined and call capture_trace themselves:
    // dropping its two innermost frames then leaves the text starting at the throw site. The forms
    // without format arguments keep no object to destroy at the throw, so the unwinder never stops
    // in them on its way to the handler.

    // kind, code, backtrace flag, file, line [, format arguments...]
    template <typename... Args>
    [[noreturn, gnu::noinline]] static void throw_exception(qx_error kind, int code, bool backtrace, std::string_view file,
                                             int line, const Args&... args) {
        trace* frames = backtrace ? capture_trace() : nullptr;
        if constexpr (sizeof...(Args) == 0) {
            throw qxls_exception(kind, code, frames, file, line);
        } else {
            trace_ptr owned(frames);
            std::string text = format::format_v(exception_codes::get_message(code), args...);
            throw qxls_exception(kind, converter(kind, text), code, std::move(owned), file, line);
        }
    }

    // kind, code: no backtrace, no throw site.
    [[noreturn]] static void throw_exception(qx_error kind, int code) {
        throw qxls_exception(converter(kind, exception_codes::get_message(code)), code, kind);
    }

    // error number, backtrace flag, file, line: the C library's text for the error.
    [[noreturn, gnu::noinline]] static void throw_exception(int error, bool backtrace, std::string_view file, int line) {
        trace_ptr trace(backtrace ? capture_trace() : nullptr);
        throw qxls_exception(e_system, system_text(error), error, std::move(trace), file, line);
    }

    // error number, backtrace flag, format, file, line, arguments: GLib's error text fills the
    // format's first placeholder, the arguments the rest.
    template <typename... Args>
    [[noreturn, gnu::noinline]] static void throw_exception(int error, bool backtrace, std::string_view fmt, std::string_view file,
                                             int line, const Args&... args) {
        trace_ptr trace(backtrace ? capture_trace() : nullptr);
        std::string text = format::format_v(fmt, glib_error_text(error), args...);
        throw qxls_exception(e_system, text, error, std::move(trace), file, line);
    }

    // A GLib error record: its message, code 1.
    [[noreturn, gnu::noinline]] static void throw_exception(const GError* error, bool backtrace, std::string_view file, int line) {
        trace_ptr trace(backtrace ? capture_trace() : nullptr);
        throw qxls_exception(e_none, converter(error, std::string()), exception_codes::undefined, std::move(trace), file,
                             line);
    }

private:
    static std::string system_text(int error);
    // GLib's text of an error number (g_strerror), kept out of this header.
    static const char* glib_error_text(int error);

    mutable std::string buffer_;
    std::shared_ptr<const std::string> log_text_;  // shared by copies; null: what()
    trace_ptr trace_;  // shared by copies; null when no backtrace
    int code_ = 0;
    qx_error kind_ = e_none;
    std::string_view file_;
    int line_ = 0;
};

}  // namespace qx

// Base name of the current source file, for throw sites.
#define QX_FILE (__builtin_strrchr(__FILE__, '/') ? __builtin_strrchr(__FILE__, '/') + 1 : __FILE__)
