// dozerezad-odududa-webhost: the application served to a browser on a loopback address, for
// end-to-end tests of the page against the real host.
//
//   dozerezad-odududa-webhost --listen 127.0.0.1:0 [--update-key BASE64] [--update-ca FILE]
//                             [--update-executable PATH]
//
// The update options stand in for what tests cannot have in the product: the public key of a
// key pair made for the test run (the product's is a build setting), the certificate authority
// of the development server, and another file to replace than the running one.
//
// The first line of standard output is the page's address with the bridge secret in its
// fragment ("http://127.0.0.1:PORT/#secret=…"); the last one, after SIGINT, SIGTERM or the
// page's QuitApp, is "dozerezad-odududa: завершён". Every file the desktop spreads over its
// folders is kept in one, the product's settings folder ($XDG_CONFIG_HOME/dozerezad-odududa),
// so that a test points it elsewhere with one variable; secrets go to the system keyring. Started
// with
// --node-tool-run as first argument it is the tool worker, as the product is, so that the
// node's calls run in a worker process of this same file.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "node/exec/executor.h"
#include "node/worker/worker.h"
#include "platform/paths.h"
#include "shell/assets.h"
#include "shell/graph.h"
#include "webhost/web_application.h"

namespace {

int fatal(const std::string& message) {
  base::log::Line(message);
  return 1;
}

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --listen 127.0.0.1:PORT [--update-key BASE64] [--update-ca FILE] "
               "[--update-executable PATH]\n",
               program);
  return 2;
}

int run(int argc, char** argv) {
  if (argc < 3 || argc % 2 != 1 || std::strcmp(argv[1], "--listen") != 0) return usage(argv[0]);
  auto listen = webhost::ParseListen(argv[2]);
  if (!listen) return fatal(listen.error().message());
  shell::UpdateOptions update;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--update-key") {
      update.publicKeyBase64 = value;
    } else if (name == "--update-ca") {
      update.transport.caFile = value;
    } else if (name == "--update-executable") {
      update.executable = [value]() -> base::Result<std::string> { return value; };
    } else {
      return usage(argv[0]);
    }
  }

  auto dir = platform::ConfigDir();
  if (!dir) return fatal(fmt::format("data dir: {}", dir.error()));
  auto graph = shell::BuildGraph({.dataDir = *dir,
                                  .version = DZ_VERSION,
                                  .secrets = nullptr,
                                  .workerExecutable = "",
                                  .update = std::move(update)});
  if (!graph) return fatal(graph.error().message());
  shell::Graph& g = **graph;
  g.app->StartBackgroundUpdateChecks(base::Context::Background(), "", shell::kFirstUpdateCheck,
                                     shell::kUpdateCheckInterval);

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
  // Downloads are the browser's own: the page follows an address of this host that streams
  // the file, authorised by a one-time token of that one transfer.
  g.app->SetDownloadAddressPrefix((*app)->Origin() + "/download/");
  (*app)->SetDownloadServer(
      [a = g.app](const base::Context& ctx, std::string_view token, shell::DownloadSink& sink) {
        return a->ServeDownload(ctx, token, sink);
      });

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
