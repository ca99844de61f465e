// Bracket depth and escapes of a JSON text.
#include "libcommon/core/json_depth.h"

#include <vector>

namespace qx {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at text[i], or -1.
long hex4(const char* text, std::size_t size, std::size_t i) {
    if (i > size || size - i < 4) return -1;
    long value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int digit = hex_value(text[i + k]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The length of the regular \u escape at text[i] (the backslash), or 0.
std::size_t unicode_escape(const char* text, std::size_t size, std::size_t i) {
    const long value = hex4(text, size, i + 2);
    if (value < 0) return 0;
    if (value < 0xD800 || value > 0xDFFF) return 6;
    if (value > 0xDBFF || size - i < 12 || text[i + 6] != '\\' || text[i + 7] != 'u') return 0;
    const long low = hex4(text, size, i + 8);
    return low >= 0xDC00 && low <= 0xDFFF ? 12 : 0;
}

// Walks the text as JSON-GLib's scanner splits it: "..." with backslash escapes, '...' without
// escapes, and comments skipped whole, so a quote inside one cannot hide the brackets after it.
// The scanner opens a comment at any '/' and closes it at the next one, "/*" included; with
// CComments the walk reads "/* */" as C does instead. Commented: set when a comment opened.
json_precheck_result walk(const char* text, std::size_t size, std::size_t limit, std::size_t budget, bool CComments,
                          bool& Commented) {
    std::size_t depth = 0;
    std::size_t i = 0;
    // Members so far of each open container, arrays marked `array`; one ':' per member at its
    // object's level.
    constexpr std::size_t array = static_cast<std::size_t>(-1);
    std::vector<std::size_t> members;
    std::size_t cost = 0;
    while (i < size) {
        const char c = text[i++];
        switch (c) {
        case '"':
            while (i < size && text[i] != '"') {
                if (text[i] != '\\') {
                    ++i;
                } else if (i + 1 < size && text[i + 1] >= '0' && text[i + 1] <= '7') {
                    return json_precheck_result::octal_escape;
                } else if (i + 1 < size && text[i + 1] == 'u') {
                    const std::size_t length = unicode_escape(text, size, i);
                    if (length == 0) return json_precheck_result::bad_escape;
                    i += length;
                } else {
                    i += 2;
                }
            }
            ++i;
            break;
        case '\'':
            while (i < size && text[i] != '\'') ++i;
            ++i;
            break;
        case '/':
            Commented = true;
            if (CComments && i < size && text[i] == '*') {
                ++i;
                while (i < size && !(text[i] == '*' && i + 1 < size && text[i + 1] == '/')) ++i;
                i += 2;
            } else {
                while (i < size && text[i] != '/') ++i;
                ++i;
            }
            break;
        case '[':
        case '{':
            if (++depth > limit) return json_precheck_result::too_deep;
            members.push_back(c == '[' ? array : 0);
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            if (!members.empty()) members.pop_back();
            break;
        case ':':
            if (!members.empty() && members.back() != array) {
                cost += members.back()++;
                if (cost > budget) return json_precheck_result::too_wide;
            }
            break;
        default:
            break;
        }
    }
    return json_precheck_result::ok;
}

}  // namespace

// Both readings of "/*": a text passes only if it nests within the limit either way. They differ
// only past a comment, so a text without one is walked once.
json_precheck_result json_precheck(const char* text, std::size_t size, std::size_t limit, std::size_t member_budget) {
    bool commented = false;
    const json_precheck_result parsed = walk(text, size, limit, member_budget, false, commented);
    if (parsed != json_precheck_result::ok || !commented) return parsed;
    return walk(text, size, limit, member_budget, true, commented);
}

}  // namespace qx
