#include "testing/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <utility>

namespace dztest {
namespace {

// One header line, read with a short wait; nullopt when the connection ends first.
std::optional<std::string> readLine(int fd) {
  std::string line;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (line.size() < 8192) {
    if (::poll(&p, 1, 5000) != 1 || ::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    if (c != '\r') line += c;
  }
  return std::nullopt;
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int connectTo(const std::string& address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (fd < 0 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side ends.
void relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    if (::poll(fds, 2, -1) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0 || !writeAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) {
        return;
      }
    }
  }
}

}  // namespace

ConnectProxy::ConnectProxy(Mode mode, std::map<std::string, std::string> names)
    : mode_(mode), names_(std::move(names)) {
  listener_.Serve([this](int fd) {
    std::lock_guard lock(mu_);
    open_.push_back(fd);
    tunnels_.emplace_back([this, fd] { handle(fd); });
  });
}

ConnectProxy::~ConnectProxy() {
  listener_.Stop();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : tunnels_) t.join();
  for (int fd : open_) ::close(fd);
}

std::vector<std::string> ConnectProxy::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<std::string> ConnectProxy::Authorizations() const {
  std::lock_guard lock(mu_);
  return authorizations_;
}

void ConnectProxy::handle(int fd) {
  auto first = readLine(fd);
  std::string authorization;
  for (auto line = readLine(fd); line && !line->empty(); line = readLine(fd)) {
    static constexpr std::string_view kAuth = "proxy-authorization: ";
    std::string lower = *line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with(kAuth)) authorization = line->substr(kAuth.size());
  }
  {
    std::lock_guard lock(mu_);
    seen_.push_back(first.value_or(""));
    authorizations_.push_back(authorization);
  }
  // "CONNECT host:port HTTP/1.1"
  std::string target;
  if (first && first->starts_with("CONNECT ")) target = first->substr(8, first->find(' ', 8) - 8);
  size_t colon = target.rfind(':');
  auto mapped = colon == std::string::npos ? names_.end() : names_.find(target.substr(0, colon));
  int upstream = -1;
  if (mode_ == Mode::Tunnel && mapped != names_.end()) {
    upstream = connectTo(mapped->second,
                         static_cast<uint16_t>(std::atoi(target.substr(colon + 1).c_str())));
  }
  if (mode_ == Mode::AskForAuthentication) {
    (void)writeAll(fd,
                   "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                   "realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
  } else if (upstream < 0) {
    (void)writeAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  } else if (writeAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) {
    {
      std::lock_guard lock(mu_);
      open_.push_back(upstream);
    }
    relay(fd, upstream);
  }
  // The sockets are closed by whoever ends last: shut down here, closed at destruction.
  ::shutdown(fd, SHUT_RDWR);
  if (upstream >= 0) ::shutdown(upstream, SHUT_RDWR);
}

}  // namespace dztest
