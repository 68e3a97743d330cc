// quillmere-devserver: a local substitute of the Quillmere server for development and tests.
//
//   quillmere-devserver --listen 127.0.0.1:8787 [--tls] [--seed FILE] [--state FILE]
//                       [--allow-remote] [--node-heartbeat-seconds N] [--node-idle-seconds N]
//                       [--chat-step-ms N]
//
// Standard output starts with "url: <base URL>", "token demo: <token>", "token admin: <token>"
// (and "certificate: <PEM file>" with --tls); every request is logged on standard error. The
// update channel (release manifest and executable) is described in updates.h.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/log.h"
#include "devserver/app.h"
#include "devserver/chat_hub.h"
#include "devserver/node_hub.h"
#include "devserver/server.h"
#include "devserver/tls.h"
#include "devserver/util.h"

namespace devserver {
namespace {

// The values here hold for options that are not given; of an option given twice, the later one
// wins.
struct Options {
  std::string host = "127.0.0.1";
  int port = 8787;
  bool tls = false;
  bool allow_remote = false;
  std::string seed_path, state_path;
  Config config;
};

const char kUsage[] =
    "usage: quillmere-devserver [--listen HOST:PORT] [--tls] [--seed FILE] [--state FILE]\n"
    "                           [--allow-remote] [--node-heartbeat-seconds N]\n"
    "                           [--node-idle-seconds N] [--chat-step-ms N]\n";

// The last colon separates the port, so an IPv6 address in brackets keeps its own colons:
// "[::1]:8787" gives the host "::1" and port 8787. o is changed only on success.
bool parseListen(const std::string& text, Options* o) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // The address parser in run takes numeric addresses only, so this one name is translated here;
  // other names are reported there as a bad address.
  if (host == "localhost") host = "127.0.0.1";
  auto port = ParseInt(text.substr(colon + 1));
  // Port 0 passes, and the system then picks a free port.
  if (host.empty() || !port || *port > 65535) return false;
  o->host = host;
  o->port = static_cast<int>(*port);
  return true;
}

std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so that the loop does not read the value as an
    // option. An option at the very end has no value and gives nullopt.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    // The range is checked before the value is narrowed to int, and out stays as it was on
    // failure.
    auto number = [&](int* out, int lo, int hi) {
      auto v = value();
      auto n = v ? ParseInt(*v) : std::nullopt;
      if (!n || *n < lo || *n > hi) return false;
      *out = static_cast<int>(*n);
      return true;
    };
    bool ok = true;
    if (a == "--listen") {
      auto v = value();
      ok = v && parseListen(*v, &o);
    } else if (a == "--tls") {
      o.tls = true;
    } else if (a == "--allow-remote") {
      o.allow_remote = true;
    } else if (a == "--seed") {
      auto v = value();
      ok = v.has_value();
      o.seed_path = v.value_or("");
    } else if (a == "--state") {
      auto v = value();
      ok = v.has_value();
      o.state_path = v.value_or("");
    } else if (a == "--node-heartbeat-seconds") {
      ok = number(&o.config.node_heartbeat_seconds, 1, 3600);
    } else if (a == "--node-idle-seconds") {
      ok = number(&o.config.node_idle_timeout_seconds, 1, 3600);
    } else if (a == "--chat-step-ms") {
      ok = number(&o.config.chat_step_ms, 0, 10000);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "quillmere-devserver: bad argument %s\n%s", a.c_str(), kUsage);
      return std::nullopt;
    }
  }
  o.config.state_path = o.state_path;
  return o;
}

// The state file of an earlier run wins over the seed; the seed file over the built-in seed.
base::Result<State> loadState(const Options& o) {
  // The state path may name a file that does not exist yet: the seed is used then, and the file is
  // written at the stop. A file that exists but cannot be loaded is an error and does not fall
  // back to the seed.
  if (!o.state_path.empty() && std::filesystem::exists(o.state_path)) {
    return State::FromDocument(TRY(LoadDocument(o.state_path)));
  }
  if (!o.seed_path.empty()) return State::FromDocument(TRY(LoadDocument(o.seed_path)));
  return State::FromDocument(DefaultSeed());
}

// The order does not depend on the state, so scripts can rely on the first lines: users stored as
// admin, bob, demo are printed as demo, admin, bob.
void printTokens(const State& st) {
  std::vector<const User*> order;
  for (const char* first : {"demo", "admin"}) {
    for (const User& u : st.users) {
      if (u.username == first) order.push_back(&u);
    }
  }
  for (const User& u : st.users) {
    if (u.username != "demo" && u.username != "admin") order.push_back(&u);
  }
  for (const User* u : order) std::printf("token %s: %s\n", u->username.c_str(), u->token.c_str());
}

// Returns 2 for bad arguments or a refused address, 1 when the start fails, and 0 once the server
// has run and stopped.
int run(int argc, char** argv) {
  auto opts = parseArgs(argc, argv);
  if (!opts) return 2;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(opts->host, ec);
  if (ec) {
    std::fprintf(stderr, "quillmere-devserver: bad listen address %s\n", opts->host.c_str());
    return 2;
  }
  if (!address.is_loopback() && !opts->allow_remote) {
    std::fprintf(stderr,
                 "quillmere-devserver: refusing to listen on non-loopback address %s "
                 "(pass --allow-remote to do so)\n",
                 opts->host.c_str());
    return 2;
  }
  auto state = loadState(*opts);
  if (!state) {
    std::fprintf(stderr, "quillmere-devserver: %s\n", state.error().message().c_str());
    return 1;
  }
  ServerOptions so;
  so.host = opts->host;
  so.port = static_cast<uint16_t>(opts->port);
  std::string cert_dir;
  if (opts->tls) {
    auto id = MakeSelfSignedCertificate();
    if (!id) {
      std::fprintf(stderr, "quillmere-devserver: %s\n", id.error().message().c_str());
      return 1;
    }
    so.cert_pem = id->cert_pem;
    so.key_pem = id->key_pem;
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "quillmere-devserver-XXXXXX").string();
    // mkdtemp writes the final name over the six X, so it needs a writable buffer, and tmpl holds
    // the real path afterwards.
    if (!mkdtemp(tmpl.data())) {
      std::perror("quillmere-devserver: mkdtemp");
      return 1;
    }
    cert_dir = tmpl;
    // Only the certificate goes to disk, for clients to load; the key stays in memory. The
    // temporary stream closes at the end of the statement, so the file is complete before its path
    // is printed.
    std::ofstream(cert_dir + "/cert.pem") << id->cert_pem;
  }

  // io is declared first and so destroyed last: the app, the server and the signal set all refer
  // to it.
  boost::asio::io_context io;
  App app(io, std::move(*state), opts->config);
  auto server = Server::Create(app, so);
  if (!server) {
    std::fprintf(stderr, "quillmere-devserver: %s\n", server.error().message().c_str());
    return 1;
  }
  // Signals are caught before the first line tells a script that the server is up.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& e, int sig) {
    if (e) return;
    base::log::Logf("quillmere-devserver: signal {}, stopping", sig);
    (*server)->Stop();
    app.nodes->Shutdown();
    app.chat->Shutdown();
    // The state is written after the hubs have shut down, so that anything they still change is
    // included. A failed save is logged but does not alter the exit status.
    if (!app.config.state_path.empty()) {
      if (auto st = SaveDocument(app.config.state_path, app.state.ToDocument()); !st) {
        base::log::Logf("quillmere-devserver: state not saved: {}", st.error());
      }
    }
    // Makes run return without waiting for the operations cancelled above; they are delivered
    // after the restart below.
    io.stop();
  });
  std::string host = address.is_v6() ? "[" + opts->host + "]" : opts->host;
  // The port is read from the bound socket, so port 0 shows up here as the real number. The URL is
  // set before Start, so handlers find it in place.
  app.config.base_url = fmt::format("{}://{}:{}", opts->tls ? "https" : "http", host,
                                    static_cast<unsigned>((*server)->Port()));
  std::printf("url: %s\n", app.config.base_url.c_str());
  printTokens(app.state);
  if (!cert_dir.empty()) std::printf("certificate: %s/cert.pem\n", cert_dir.c_str());
  // Output into a pipe is buffered, and without the flush a waiting script would see none of these
  // lines while the server runs.
  std::fflush(stdout);

  (*server)->Start();
  // A fault in one handler is logged and the server goes on serving the others.
  for (int faults = 0; faults < 1000; ++faults) {
    try {
      io.run();
      break;
    } catch (const std::exception& e) {
      base::log::Logf("quillmere-devserver: handler fault: {}", e.what());
    }
  }
  // Let the cancelled operations finish so that their sessions are released.
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  // This overload reports through ec, so a directory that cannot be removed does not throw on the
  // way out.
  if (!cert_dir.empty()) std::filesystem::remove_all(cert_dir, ec);
  base::log::Logf("quillmere-devserver: stopped");
  return 0;
}

}  // namespace
}  // namespace devserver

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a connection the client has closed fails with an error code
  // and does not end the process.
  signal(SIGPIPE, SIG_IGN);
  return devserver::run(argc, argv);
}
