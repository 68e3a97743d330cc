// The tool worker with its write steps made visible, for the tests that kill a worker in the
// middle of a write: it runs exactly as the product's worker (RunToolWorker, its confinement
// included), and in addition writes "step <point>\n" on standard error at each point of
// toolkit/fs/write_steps.h and, at the point named by DZ_TEST_KILL_AT, sends itself SIGKILL.
//
//   node_step_worker --node-tool-run <tool>      (the worker's environment, plus DZ_TEST_KILL_AT)
//
// A test program only: built beside the tests, never installed. The product's executable
// installs no hook, so no variable of a worker's environment stops it.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "node/worker/worker.h"
#include "toolkit/fs/write_steps.h"

namespace {

const char* killAt = nullptr;

void reached(std::string_view point) {
  std::string line = "step " + std::string(point) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  // The confinement lets a worker signal itself alone.
  if (killAt && point == killAt) ::kill(::getpid(), SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  killAt = std::getenv("DZ_TEST_KILL_AT");
  toolkit::fs::SetWriteStepHook(reached);
  std::vector<std::string> args(argv + 1, argv + argc);
  return node::RunToolWorker(args, STDOUT_FILENO, STDERR_FILENO);
}
