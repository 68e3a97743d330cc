// Test support: a "proxy" on loopback that the environment's proxy variables point at while it
// lives. It records every connection made to it and what came first on each (a request line
// such as "CONNECT remote.example:443 HTTP/1.1"), and refuses the request with 403. A test
// that must not go through a proxy checks that the trap saw nothing.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "testing/loopback_listener.h"
#include "testing/proxy_environment.h"

namespace dztest {

class ProxyTrap {
 public:
  // Listens on 127.0.0.1 and sets http_proxy, https_proxy and all_proxy (both spellings) to
  // it, with no_proxy and NO_PROXY removed; the destructor puts the environment back.
  ProxyTrap();
  ~ProxyTrap();
  ProxyTrap(const ProxyTrap&) = delete;
  ProxyTrap& operator=(const ProxyTrap&) = delete;

  std::string URL() const { return listener_.URL(); }  // "http://127.0.0.1:<port>"
  // The first line received on each connection so far (empty when none came). A line is
  // recorded before the trap answers, so once a client has its refusal, its line is here.
  std::vector<std::string> Seen() const;

 private:
  void handle(int fd);

  mutable std::mutex mu_;
  std::vector<std::string> seen_;  // guarded by mu_
  LoopbackListener listener_{"proxy trap"};
  ProxyEnvironment environment_{listener_.URL()};
};

}  // namespace dztest
