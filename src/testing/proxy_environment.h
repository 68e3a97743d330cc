// Test support: the environment's proxy variables pointed at a proxy on loopback for as long as
// this object lives: http_proxy, https_proxy and all_proxy (both spellings where clients read
// both) set to its address, no_proxy and NO_PROXY removed. The destructor puts every one back.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace dztest {

class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& url);
  ~ProxyEnvironment();
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace dztest
