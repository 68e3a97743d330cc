// The positional JSON arguments of the page's calls, decoded strictly: the argument count must
// match and every value must have the parameter's type (null stands for the type's zero value,
// as everywhere in the program's JSON). A mismatch is an error that wraps ErrBadArguments.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace shell {

// The qualified name of one of App's methods.
std::string appMethodName(std::string_view method);

// `args` must be an array of exactly `count` values.
base::Status expectArgs(std::string_view method, const base::Json& args, size_t count);
base::Result<std::string> stringArg(std::string_view method, const base::Json& args, size_t i);
base::Result<bool> boolArg(std::string_view method, const base::Json& args, size_t i);

}  // namespace shell
