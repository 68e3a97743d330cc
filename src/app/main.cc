// The program's entry: started with --node-tool-run as its first argument it is a tool worker
// that runs one call and exits with the worker's code; started any other way it is the desktop
// application.
#include <unistd.h>

#include <cstring>
#include <vector>

#include "app/startup.h"
#include "node/worker.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--node-tool-run") == 0) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return node::RunToolWorker(args, STDOUT_FILENO, STDERR_FILENO);
  }
  return app::RunDesktop(argc, argv);
}
