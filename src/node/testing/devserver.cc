#include "node/testing/devserver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace node::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::string devserverPath() {
  std::string inBin = BinDir() + "/quillmere-devserver";
  if (std::filesystem::exists(inBin)) return inBin;
  const char* src = std::getenv("DZ_SOURCE_DIR");
  return std::string(src ? src : ".") + "/build/bin/quillmere-devserver";
}

// One line from the fd (without the line feed); empty at the end.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

}  // namespace

std::string BinDir() {
  const char* bin = std::getenv("DZ_BIN_DIR");
  return bin ? bin : "build/bin";
}

std::unique_ptr<DevServer> DevServer::Start(std::vector<std::string> extraArgs) {
  std::string path = devserverPath();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  std::vector<std::string> args{path, "--listen", "127.0.0.1:0"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  bool quiet = std::getenv("DZ_DEVSERVER_LOG") == nullptr;
  pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
    }
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::unique_ptr<DevServer> s(new DevServer());
  s->pid_ = pid;
  bool tls = std::find(extraArgs.begin(), extraArgs.end(), "--tls") != extraArgs.end();
  for (int i = 0; i < 8; ++i) {
    std::string line = readLine(out[0]);
    if (line.empty()) break;
    if (line.starts_with("url: ")) s->url_ = line.substr(5);
    if (line.starts_with("token demo: ")) s->tokenDemo_ = line.substr(12);
    if (line.starts_with("certificate: ")) s->certFile_ = line.substr(13);
    if (!s->url_.empty() && !s->tokenDemo_.empty() && (!tls || !s->certFile_.empty())) break;
  }
  ::close(out[0]);
  if (s->url_.empty() || s->tokenDemo_.empty()) return nullptr;
  std::string hostPort = s->url_.substr(s->url_.find("://") + 3);
  s->host_ = hostPort.substr(0, hostPort.rfind(':'));
  s->port_ = std::stoi(hostPort.substr(hostPort.rfind(':') + 1));
  return s;
}

DevServer::~DevServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

namespace {

template <typename Stream>
ControlAnswer exchange(Stream& stream, const std::string& host, const std::string& method,
                       const std::string& target, const base::Json& body) {
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, host);
  if (!body.is_null()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body.dump();
  }
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  return {static_cast<int>(res.result_int()), base::ParseJson(res.body()).value_or(nullptr)};
}

}  // namespace

ControlAnswer DevServer::Control(const std::string& method, const std::string& target,
                                 const base::Json& body) const {
  try {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address(host_), static_cast<uint16_t>(port_)));
    if (certFile_.empty()) return exchange(sock, host_, method, target, body);
    ssl::context tls(ssl::context::tls_client);
    tls.load_verify_file(certFile_);
    tls.set_verify_mode(ssl::verify_peer);
    beast::ssl_stream<tcp::socket&> stream(sock, tls);
    stream.handshake(ssl::stream_base::client);
    return exchange(stream, host_, method, target, body);
  } catch (const std::exception&) {
    return {};
  }
}

std::string DevServer::Offer(const base::Json& request, int waitSeconds) const {
  std::string id;
  Eventually(
      [&] {
        ControlAnswer a = Control("POST", "/__control/node/calls", request);
        if (a.status == 200) id = a.json.value("call_id", "");
        return a.status != 409;
      },
      waitSeconds);
  return id;
}

base::Json DevServer::Call(const std::string& id) const {
  return Control("GET", "/__control/node/calls/" + id).json;
}

std::string DevServer::DeviceConnection() const {
  base::Json st = Control("GET", "/__control/node/status").json;
  if (!st.is_object() || !st["devices"].is_array()) return "";
  for (const auto& d : st["devices"]) {
    if (!d["status"].is_null() && d["connection_id"].is_string()) return d["connection_id"];
  }
  return "";
}

}  // namespace node::testing
