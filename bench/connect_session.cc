// Connects to a server the way the desktop does and keeps the connection in a data folder
// (the profile there, the token in the Secret Service), so that a desktop started on that
// folder resumes connected. Used by bench/desktop-memory and scripts/dev-connect.sh.
//
//   bench-connect_session DATA_DIR SERVER_URL TOKEN
//
// A TOKEN of "-" is read from standard input (its first line), so that it appears in no
// process's command line.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "client/session.h"
#include "platform/keyring_os.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench-connect_session DATA_DIR SERVER_URL TOKEN\n");
    return 2;
  }
  auto session =
      client::NewSession(std::make_shared<platform::OSKeyring>(),
                         client::NewConnectionStore(std::string(argv[1]) + "/connection.json"));
  std::string token = argv[3];
  if (token == "-" && !std::getline(std::cin, token)) {
    std::fprintf(stderr, "connect: no token on standard input\n");
    return 2;
  }
  auto result = session->Connect(base::Context::Background(), argv[2], token);
  if (!result.err) {
    std::fprintf(stderr, "connect: %s\n", result.err.error().message().c_str());
    return 1;
  }
  std::printf("%s as %s\n", result.state.state.c_str(), result.state.username.c_str());
  return result.state.state == "connected" ? 0 : 1;
}
