// Checks run on JSON text before it reaches JSON-GLib's parser, whose recursion has no limit of
// its own: a deep enough "[[[[..." would otherwise exhaust the stack.
#pragma once

#include <cstddef>

namespace qx {

// Deepest nesting accepted; real messages nest a handful of levels.
constexpr std::size_t json_max_depth = 128;

enum class json_precheck_result {
    ok,
    // An array or object nests deeper than the limit.
    too_deep,
    // A \u escape that is not four hex digits, or a surrogate escape that is not a high one
    // followed at once by an escaped low one: on these the parser's scanner reads on past the
    // closing quote, so the text would nest otherwise than the depth count sees it.
    bad_escape,
    // A backslash and an octal digit: not JSON, yet the parser's scanner turns it into a raw
    // byte, so a string read could hold text that is not UTF-8.
    octal_escape,
};

// Brackets inside strings and comments are not counted. It does not validate the text otherwise.
json_precheck_result json_precheck(const char* text, std::size_t size, std::size_t limit = json_max_depth);

}  // namespace qx
