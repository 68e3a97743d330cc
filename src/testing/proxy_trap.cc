/*
 * Accepts loopback connections on a thread of its own, notes the first line of each and answers
 * with a fixed refusal. The constructor listens first, then saves and changes the environment,
 * then starts the thread; the destructor undoes this in reverse. Connections are served one at a
 * time, and only seen_ is shared under the mutex.
 */
#include "testing/proxy_trap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace dztest {
namespace {

constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY",
                                           "ALL_PROXY"};
constexpr const char* kNoProxyVariables[] = {"no_proxy", "NO_PROXY"};

// The first line the client sends, read with a short wait; empty when none comes.
std::string readFirstLine(int fd) {
  std::string line;
  char c;
  pollfd p{fd, POLLIN, 0};
  // Reads byte by byte so as to stop right at the line feed. The 5 s wait applies to each byte,
  // and a line is cut at 4096 characters.
  while (line.size() < 4096 && ::poll(&p, 1, 5000) == 1 && ::read(fd, &c, 1) == 1) {
    if (c == '\n') break;
    if (c != '\r') line += c;
  }
  return line;
}

}  // namespace

ProxyTrap::ProxyTrap() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so bind picks a free one and getsockname writes it back into addr.
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("proxy trap: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  for (const char* name : kProxyVariables) {
    const char* old = std::getenv(name);
    // nullopt means the variable was unset, which the destructor must tell apart from one set to
    // an empty text.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name, URL().c_str(), 1);
  }
  for (const char* name : kNoProxyVariables) {
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv(name);
  }
  thread_ = std::thread([this] { serve(); });
}

ProxyTrap::~ProxyTrap() {
  // The flag must be set before the shutdown wakes accept4, or the loop would go round again. The
  // listener is closed only after the join, so the thread cannot accept on a descriptor number
  // that has been reused.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

std::string ProxyTrap::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void ProxyTrap::serve() {
  while (!stopping_) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // woken by the shutdown, or a connection gone before its accept
    std::string line = readFirstLine(fd);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(line);
    }
    static constexpr char kRefusal[] =
        "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, kRefusal, sizeof kRefusal - 1);
    ::close(fd);
  }
}

std::vector<std::string> ProxyTrap::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

}  // namespace dztest
