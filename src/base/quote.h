// A string in double quotes with backslash escapes for quotes, backslashes and non-printable
// characters, as diagnostics quote names ("unknown tool \"grep2\"").
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string Quote(std::string_view text);

}  // namespace base
