/*
 * Saves the process's proxy variables, overrides them, and restores them on destruction. The
 * environment is shared by the whole process, so overlapping instances must end in reverse order
 * of creation.
 */
#include "testing/proxy_environment.h"

#include <cstdlib>

namespace dztest {
namespace {

// HTTP_PROXY is left alone; curl, for one, reads only the lower-case spelling.
constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY",
                                           "ALL_PROXY"};
constexpr const char* kNoProxyVariables[] = {"no_proxy", "NO_PROXY"};

}  // namespace

ProxyEnvironment::ProxyEnvironment(const std::string& url) {
  for (const char* name : kProxyVariables) {
    const char* old = std::getenv(name);
    // Copied before setenv, which may invalidate getenv's pointer. nullopt means unset, distinct
    // from set but empty.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name, url.c_str(), 1);
  }
  for (const char* name : kNoProxyVariables) {
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv(name);
  }
}

ProxyEnvironment::~ProxyEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace dztest
