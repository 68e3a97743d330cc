// Test support: a "proxy" on loopback that the environment's proxy variables point at while it
// lives. It records every connection made to it and what came first on each (a request line
// such as "CONNECT remote.example:443 HTTP/1.1"), and refuses the request with 403. A test
// that must not go through a proxy checks that the trap saw nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dztest {

class ProxyTrap {
 public:
  // Listens on 127.0.0.1 and sets http_proxy, https_proxy and all_proxy (both spellings) to
  // it, with no_proxy and NO_PROXY removed; the destructor puts the environment back.
  ProxyTrap();
  ~ProxyTrap();
  ProxyTrap(const ProxyTrap&) = delete;
  ProxyTrap& operator=(const ProxyTrap&) = delete;

  std::string URL() const;  // "http://127.0.0.1:<port>"
  // The first line received on each connection so far (empty when none came). A line is
  // recorded before the trap answers, so once a client has its refusal, its line is here.
  std::vector<std::string> Seen() const;

 private:
  void serve();

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> seen_;  // guarded by mu_
  std::map<std::string, std::optional<std::string>> saved_;
  std::thread thread_;
};

}  // namespace dztest
