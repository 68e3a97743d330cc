// File-name glob matching for grep's include filter.
//
// "*" matches any run of characters, "?" exactly one character, and a bracket expression
// ("[abc]", "[a-z]", "[^0-9]") one character from (or, negated, not from) a set of characters
// and ranges. A backslash takes the next character literally. Characters are UTF-8 code points
// (a byte that is not valid UTF-8 counts as one character); comparison respects letter case.
// There are no brace alternatives: "{" and "}" are ordinary characters. A malformed pattern
// (an unclosed or empty bracket, a range without an end, a trailing backslash) matches nothing.
#pragma once

#include <string_view>

namespace toolkit::fs {

// Whether `name` (one path element) matches `pattern` as a whole.
bool GlobMatch(std::string_view pattern, std::string_view name);

// Whether `pattern` is well formed.
bool GlobValid(std::string_view pattern);

}  // namespace toolkit::fs
