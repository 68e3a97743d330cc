// A device as a process of its own, for tests that kill it: signs in to the server, switches
// local tools on, starts the manager and runs until SIGTERM (then stops in order, exit 0).
//
//   node_test_device SERVER_URL TOKEN DATA_DIR WORKER
#include <signal.h>

#include <cstdio>

#include "node/testing/device.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: node_test_device SERVER_URL TOKEN DATA_DIR WORKER\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  auto device = node::testing::TestDevice::Create(argv[1], argv[2], argv[3], argv[4]);
  if (!device) return 1;
  device->manager().Start();
  std::printf("started\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  device.reset();
  return 0;
}
