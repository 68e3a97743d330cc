// Test support: a TCP socket listening on 127.0.0.1 at a port the kernel picks, and the loop
// that accepts its connections on a thread of its own, for the stand-in servers of the tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace dztest {

class LoopbackListener {
 public:
  // Listens with room for `backlog` connections not yet accepted; throws std::runtime_error
  // naming `what` when no socket can listen on loopback.
  explicit LoopbackListener(const std::string& what, int backlog = 16);
  // Stops the accept loop, then closes the socket.
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:<port>"

  // Accepts every connection on a thread of its own and hands each to `onConnection` there;
  // the connection is the callback's to close. Until Serve, connections wait in the backlog
  // (to a client, a server that never answers).
  void Serve(std::function<void(int fd)> onConnection);
  // Ends the accept loop (waking an accept in progress) and waits for it: a connection being
  // handed over is handled to its end first. No-op without Serve, and after the first call.
  void Stop();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace dztest
