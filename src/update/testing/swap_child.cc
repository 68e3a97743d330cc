// update_swap_child E NEW_FILE STOP_STEP [FIRST_FILE]: replaces E with the bytes of NEW_FILE
// through ExecSwapper. Just before step STOP_STEP (0: none) it prints "step N" and waits to be
// killed. With FIRST_FILE, a whole swap to its bytes comes first in the same process (a second
// apply without a relaunch). At the end it prints "done", or "error: <message>" and exits with 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "update/exec_swapper.h"
#include "update/http_downloader.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: update_swap_child E NEW_FILE STOP_STEP [FIRST_FILE]\n");
    return 2;
  }
  std::string exe = argv[1];
  int stop = std::atoi(argv[3]);
  if (argc == 5) {
    auto first = update::readWholeFile(argv[4]);
    if (!first) {
      std::printf("error: %s\n", first.error().message().c_str());
      return 1;
    }
    update::ExecSwapper once([exe]() -> base::Result<std::string> { return exe; });
    if (auto st = once.Swap(base::Context::Background(), *first); !st) {
      std::printf("error: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  auto bytes = update::readWholeFile(argv[2]);
  if (!bytes) {
    std::printf("error: %s\n", bytes.error().message().c_str());
    return 1;
  }
  update::ExecSwapper swapper([exe]() -> base::Result<std::string> { return exe; });
  swapper.SetStepHook([stop](int step) {
    if (step != stop) return;
    std::printf("step %d\n", step);
    std::fflush(stdout);
    for (;;) ::pause();
  });
  auto st = swapper.Swap(base::Context::Background(), *bytes);
  if (!st) {
    std::printf("error: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("done\n");
  return 0;
}
