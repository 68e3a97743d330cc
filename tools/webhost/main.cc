// dozerezad-odududa-webhost: the application served to a browser on a loopback address, for
// end-to-end tests of the page against the real host.
//
//   dozerezad-odududa-webhost --listen 127.0.0.1:0
//
// The first line of standard output is the page's address with the bridge secret in its
// fragment ("http://127.0.0.1:PORT/#secret=…"); the last one, after SIGINT, SIGTERM or the
// page's QuitApp, is "dozerezad-odududa: завершён". The data directory is the product's
// ($XDG_CONFIG_HOME/dozerezad-odududa); secrets go to the system keyring. Started with
// --node-tool-run as first argument it is the tool worker, as the product is, so that the
// node's calls run in a worker process of this same file.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "node/executor.h"
#include "node/worker.h"
#include "platform/paths.h"
#include "shell/assets.h"
#include "shell/graph.h"
#include "webhost/web_application.h"

namespace {

int fatal(const std::string& message) {
  base::log::Line(message);
  return 1;
}

int run(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--listen") != 0) {
    std::fprintf(stderr, "usage: %s --listen 127.0.0.1:PORT\n", argv[0]);
    return 2;
  }
  auto listen = webhost::ParseListen(argv[2]);
  if (!listen) return fatal(listen.error().message());

  auto dir = platform::DataDir();
  if (!dir) return fatal(fmt::format("data dir: {}", dir.error()));
  auto graph = shell::BuildGraph(
      {.dataDir = *dir, .version = DZ_VERSION, .secrets = nullptr, .workerExecutable = ""});
  if (!graph) return fatal(graph.error().message());
  shell::Graph& g = **graph;

  auto page = assets::FS();
  if (!page) return fatal(fmt::format("desktop assets: {}", page.error()));
  shell::AppOptions options{
      .name = "Dozerezad Odududa",
      .description = "Персональный Desktop-клиент Quillmere",
      .icon_png = brand::Icon512().value_or(""),
      .quit_on_last_window_closed = false,
      .services = {g.app},
      .assets = assets::FileServer(**page),
  };
  auto app = webhost::WebApplication::Create(std::move(options), *listen);
  if (!app) return fatal(app.error().message());
  g.app->SetQuitFunc([a = app->get()] { a->Quit(); });

  if (auto st = (*app)->Run(); !st) {
    (void)g.executor->Shutdown();
    return fatal(fmt::format("run: {}", st.error()));
  }
  if (auto st = g.executor->Shutdown(); !st && !base::Is(st.error(), node::ErrExecutorStopped)) {
    base::log::Logf("executor shutdown: {}", st.error());
  }
  // The quit function points at the application, which ends here.
  g.app->SetQuitFunc(nullptr);
  app->reset();
  std::fputs("dozerezad-odududa: завершён\n", stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], node::kToolRunSwitch) == 0) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return node::RunToolWorker(args, STDOUT_FILENO, STDERR_FILENO);
  }
  return run(argc, argv);
}
