// printf-style formatting into std::string; strings and string properties pass as C strings.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

#include "libcommon/core/qxbasetypes.h"

namespace qx {

class format {
public:
    static const char* forward(const std::string& value) { return value.c_str(); }
    static const char* forward(std::string_view value) { return value.data(); }
    static const char* forward(const property<std::string>& value) { return value.get().c_str(); }
    template <typename T>
    static T forward(T value)
        requires(std::is_arithmetic_v<T> || std::is_pointer_v<T> || std::is_enum_v<T>)
    {
        return value;
    }

    // The format is used as a C string, so callers pass views over NUL-terminated text.
    template <typename... Args>
    static std::string format_v(std::string_view fmt, const Args&... args) {
        return format_c(fmt.data(), forward(args)...);
    }

private:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    template <typename... Args>
    static std::string format_c(const char* fmt, Args... args) {
        int n = std::snprintf(nullptr, 0, fmt, args...);
        if (n <= 0) return {};
        std::string out(static_cast<std::size_t>(n) + 1, '\0');
        std::snprintf(out.data(), out.size(), fmt, args...);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    static std::string format_c(const char* fmt) {
        // A format with no arguments still goes through the formatter ("%%" becomes "%").
        int m = std::snprintf(nullptr, 0, fmt);
        if (m <= 0) return {};
        std::string out(static_cast<std::size_t>(m) + 1, '\0');
        std::snprintf(out.data(), out.size(), fmt);
        out.resize(static_cast<std::size_t>(m));
        return out;
    }
#pragma GCC diagnostic pop
};

}  // namespace qx
