/*
 * Accepts connections on the listener's thread, records the first line of each under mu_, and
 * answers with a fixed refusal.
 */
#include "testing/proxy_trap.h"

#include <poll.h>
#include <unistd.h>

namespace dztest {
namespace {

// The first line the client sends, read with a short wait; empty when none comes.
std::string readFirstLine(int fd) {
  std::string line;
  char c;
  pollfd p{fd, POLLIN, 0};
  // The 5000 ms wait applies to each byte, not the whole line. A timeout, a close or 4096
  // characters ends the line with what has arrived.
  while (line.size() < 4096 && ::poll(&p, 1, 5000) == 1 && ::read(fd, &c, 1) == 1) {
    if (c == '\n') break;
    if (c != '\r') line += c;
  }
  return line;
}

}  // namespace

ProxyTrap::ProxyTrap() {
  listener_.Serve([this](int fd) { handle(fd); });
}

// Waits for a running handle before environment_ is restored and the members it uses are
// destroyed.
ProxyTrap::~ProxyTrap() {
  listener_.Stop();
}

void ProxyTrap::handle(int fd) {
  std::string line = readFirstLine(fd);
  {
    // Released before the write, so a slow client cannot block Seen.
    std::lock_guard lock(mu_);
    seen_.push_back(line);
  }
  static constexpr char kRefusal[] =
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, kRefusal, sizeof kRefusal - 1);
  ::close(fd);
}

std::vector<std::string> ProxyTrap::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

}  // namespace dztest
