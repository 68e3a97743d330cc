// Test support: the real development server (quillmere-devserver) as a child process on a free
// loopback port, with the address and tokens it announces.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/child.h"

namespace dztest {

class DevServer {
 public:
  // Starts it on 127.0.0.1:0 with `extra_args` and reads the lines it starts with; nullptr
  // when it did not announce itself within 20 s. The binary is $DZ_DEVSERVER, else the one in
  // BinDir(), else the normal build's (sanitizer builds may leave the server out; it is a
  // stand-in, not a part under test).
  static std::unique_ptr<DevServer> Start(std::vector<std::string> extra_args = {});
  ~DevServer();

  // SIGTERM and wait; the wait status as waitpid gives it (-1 once stopped).
  int Stop();
  // Its log (standard error) so far.
  std::string Stderr() const;

  std::string url, host;
  uint16_t port = 0;
  std::string token_demo, token_admin;
  std::string cert_file;  // the certificate's PEM file when started with --tls

 private:
  DevServer() = default;
  std::unique_ptr<Child> child_;
};

}  // namespace dztest
