// Readers of tool parameters. None of them fails: a value of the wrong kind, or a missing one,
// gives empty text or the caller's default, and the tool decides what that means.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace toolkit {

// The value when it is a JSON string; empty text for any other type or when absent.
std::string paramString(const base::Json& params, std::string_view key);

// An integer as is; a floating-point number truncated toward zero (beyond the 64-bit range it
// saturates; a non-finite number gives the default); a string holding a base-10 integer with an
// optional sign and nothing around it; the default for anything else.
int64_t paramIntDefault(const base::Json& params, std::string_view key, int64_t def);

// A boolean as is; the strings "true", "yes", "1" and "false", "no", "0" in any letter case; the
// default for anything else (numbers included).
bool paramBoolDefault(const base::Json& params, std::string_view key, bool def);

}  // namespace toolkit
