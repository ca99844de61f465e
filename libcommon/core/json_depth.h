// Checks run on JSON text before it reaches JSON-GLib's parser, whose recursion has no limit of
// its own: a deep enough "[[[[..." would otherwise exhaust the stack.
#pragma once

#include <cstddef>

namespace qx {

// Deepest nesting accepted; real messages nest a handful of levels.
constexpr std::size_t json_max_depth = 128;

// The parser looks a repeated member name up by walking the object's members from the first, so
// an object of n members can cost n * n / 2 steps. The sum over the text's objects is kept within
// this: about 11,000 members in one object (a console's log of 10,000 ids fits).
constexpr std::size_t json_member_budget = std::size_t{1} << 26;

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
    // Objects whose members would cost the parser more than json_member_budget steps.
    too_wide,
};

// Brackets inside strings and comments are not counted. It does not validate the text otherwise.
json_precheck_result json_precheck(const char* text, std::size_t size, std::size_t limit = json_max_depth,
                                   std::size_t member_budget = json_member_budget);

}  // namespace qx
