// Bracket depth of a JSON text.
#include "libcommon/core/json_depth.h"

namespace qx {

// Skips what JSON-GLib's scanner skips or takes as one token, so that a quote inside it cannot
// hide the brackets after it: "..." with backslash escapes, '...' without escapes, and /* */
// comments.
bool json_depth_within(const char* text, std::size_t size, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t i = 0;
    while (i < size) {
        const char c = text[i++];
        switch (c) {
        case '"':
            while (i < size && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
            ++i;
            break;
        case '\'':
            while (i < size && text[i] != '\'') ++i;
            ++i;
            break;
        case '/':
            if (i < size && text[i] == '*') {
                ++i;
                while (i < size && !(text[i] == '*' && i + 1 < size && text[i + 1] == '/')) ++i;
                i += 2;
            }
            break;
        case '[':
        case '{':
            if (++depth > limit) return false;
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

}  // namespace qx
