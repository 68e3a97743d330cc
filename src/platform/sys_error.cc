/*
 * Joins the call, the path if given, and strerror's text for the caller's saved error number into
 * one base::Error.
 */
#include "platform/sys_error.h"

#include <cstring>

namespace platform {

base::Error SysError(std::string_view call, int err) {
  return base::Errorf("{}: {}", call, std::strerror(err));
}

base::Error SysError(std::string_view call, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", call, path, std::strerror(err));
}

}  // namespace platform
