// The program's entry: started with --node-tool-run as its first argument it is a tool worker
// that runs one call and exits with the worker's code; with --version or --help as its only
// argument it prints and exits; started any other way it is the desktop application.
#include <unistd.h>

#include <cstring>
#include <vector>

#include "app/command_line.h"
#include "app/startup.h"
#include "node/worker/worker.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--node-tool-run") == 0) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return node::RunToolWorker(args, STDOUT_FILENO, STDERR_FILENO);
  }
  if (auto code = app::RunInfoSwitch(argc, argv)) return *code;
  return app::RunDesktop(argc, argv);
}
