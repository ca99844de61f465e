// The one exception type of the program: an error kind, a numeric code, an optional backtrace and
// the throw site. Message texts of codes 0 to 28 come from the "qxlsd" gettext domain.
#pragma once

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include <glib.h>

#include "libcommon/tools/crashcontrol.h"
#include "libcommon/tools/format.h"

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
    qxls_exception(const std::string& message, int code, std::string backtrace, const std::string_view& file,
                   int line);
    qxls_exception(const std::string& message, int code);

    const char* what() const noexcept override;
    int code() const { return code_; }
    const std::string& backtrace() const { return backtrace_; }

    static std::string converter(qx_error kind, const std::string& text);
    static std::string converter(const GError* error, const std::string& text);

    // The forms taking a backtrace flag are never inlined and call crashcontrol::backtrace
    // themselves: dropping its two innermost frames then leaves the text starting at the throw site.

    // kind, code, backtrace flag, file, line [, format arguments...]
    template <typename... Args>
    [[noreturn, gnu::noinline]] static void throw_exception(qx_error kind, int code, bool backtrace, std::string_view file,
                                             int line, const Args&... args) {
        std::string text;
        if constexpr (sizeof...(Args) == 0)
            text = exception_codes::get_message(code);
        else
            text = format::format_v(exception_codes::get_message(code), args...);
        throw qxls_exception(converter(kind, text), code, backtrace ? crashcontrol::backtrace(3, 2) : std::string(), file, line);
    }

    // kind, code: no backtrace, no throw site.
    [[noreturn]] static void throw_exception(qx_error kind, int code) {
        throw qxls_exception(converter(kind, exception_codes::get_message(code)), code);
    }

    // error number, backtrace flag, file, line: the C library's text for the error.
    [[noreturn, gnu::noinline]] static void throw_exception(int error, bool backtrace, std::string_view file, int line) {
        throw qxls_exception(system_text(error), error, backtrace ? crashcontrol::backtrace(3, 2) : std::string(), file, line);
    }

    // error number, backtrace flag, format, file, line, arguments: GLib's error text fills the
    // format's first placeholder, the arguments the rest.
    template <typename... Args>
    [[noreturn, gnu::noinline]] static void throw_exception(int error, bool backtrace, std::string_view fmt, std::string_view file,
                                             int line, const Args&... args) {
        std::string text = format::format_v(fmt, g_strerror(error), args...);
        throw qxls_exception(text, error, backtrace ? crashcontrol::backtrace(3, 2) : std::string(), file, line);
    }

    // A GLib error record: its message, code 1.
    [[noreturn, gnu::noinline]] static void throw_exception(const GError* error, bool backtrace, std::string_view file, int line) {
        throw qxls_exception(converter(error, std::string()), exception_codes::undefined,
                             backtrace ? crashcontrol::backtrace(3, 2) : std::string(), file, line);
    }

private:
    static std::string system_text(int error);

    mutable std::string buffer_;
    std::string backtrace_;
    int code_ = 0;
    std::string_view file_;
    int line_ = 0;
};

}  // namespace qx

// Base name of the current source file, for throw sites.
#define QX_FILE (__builtin_strrchr(__FILE__, '/') ? __builtin_strrchr(__FILE__, '/') + 1 : __FILE__)
