// Nesting check run on outside JSON text before it reaches the parser, whose recursion has no
// limit of its own: a deep enough "[[[[..." would otherwise exhaust the stack.
#pragma once

#include <cstddef>

namespace qx {

// Deepest nesting accepted; real messages nest a handful of levels.
constexpr std::size_t json_max_depth = 128;

// Whether no array or object in the text nests deeper than `limit` (brackets inside strings and
// comments are not counted). It does not validate the text otherwise.
bool json_depth_within(const char* text, std::size_t size, std::size_t limit = json_max_depth);

}  // namespace qx
