// Test support: an HTTP proxy on loopback that the environment's proxy variables point at while
// it lives, and that tunnels CONNECT requests for the names it is given (a name stands for a
// remote server and is mapped to a loopback address here, so the client under test never
// resolves it). It can also refuse every CONNECT (403) or ask for authentication (407). It
// records each request's first line and its Proxy-Authorization header.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback_listener.h"
#include "testing/proxy_environment.h"

namespace dztest {

class ConnectProxy {
 public:
  enum class Mode { Tunnel, Refuse, AskForAuthentication };

  // `names`: host name to the loopback address that the tunnel connects to instead. Sets
  // http_proxy, https_proxy and all_proxy (both spellings) to it and removes no_proxy and
  // NO_PROXY; the destructor puts the environment back.
  ConnectProxy(Mode mode, std::map<std::string, std::string> names);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string URL() const { return listener_.URL(); }  // "http://127.0.0.1:<port>"
  // The request lines received so far ("CONNECT node.test:8443 HTTP/1.1").
  std::vector<std::string> Seen() const;
  // The Proxy-Authorization headers received, in order (empty for a request without one).
  std::vector<std::string> Authorizations() const;

 private:
  void handle(int fd);

  const Mode mode_;
  const std::map<std::string, std::string> names_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_, authorizations_;  // guarded by mu_
  std::vector<int> open_;                           // guarded by mu_: shut down at the end
  std::vector<std::thread> tunnels_;                // joined by the destructor
  LoopbackListener listener_{"connect proxy"};
  ProxyEnvironment environment_{listener_.URL()};
};

}  // namespace dztest
