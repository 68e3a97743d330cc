/*
 * Binds a loopback socket, then optionally accepts on one thread, running the callback there, so
 * connections are handled one after another. Serve is good for one use: stopping_ is never
 * cleared, and assigning over a running std::thread would terminate the process.
 */
#include "testing/loopback_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace dztest {

LoopbackListener::LoopbackListener(const std::string& what, int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero, which asks the kernel for a free port; getsockname then reads back the
  // one chosen.
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor is closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error(what + ": cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  Stop();
  ::close(fd_);
}

std::string LoopbackListener::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void LoopbackListener::Serve(std::function<void(int fd)> onConnection) {
  thread_ = std::thread([this, onConnection = std::move(onConnection)] {
    while (!stopping_) {
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;  // woken by Stop, or a connection gone before its accept
      onConnection(fd);
    }
  });
}

void LoopbackListener::Stop() {
  if (!thread_.joinable()) return;
  // Set before the shutdown, so that the accept it wakes finds the flag and the loop ends.
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
}

}  // namespace dztest
