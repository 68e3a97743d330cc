#include "testing/devserver.h"

#include "testing/eventually.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace dztest {
namespace {

std::string binaryPath() {
  if (const char* p = std::getenv("DZ_DEVSERVER"); p && *p) return p;
  std::string own = BinDir() + "/quillmere-devserver";
  if (::access(own.c_str(), X_OK) == 0) return own;
  const char* src = std::getenv("DZ_SOURCE_DIR");
  return std::string(src && *src ? src : ".") + "/build/bin/quillmere-devserver";
}

// The value of a "name: value" line, when the line has that name.
bool take(const std::string& line, const std::string& name, std::string& into) {
  if (!line.starts_with(name + ": ")) return false;
  into = line.substr(name.size() + 2);
  return true;
}

}  // namespace

std::unique_ptr<DevServer> DevServer::Start(std::vector<std::string> extra_args) {
  std::vector<std::string> argv{binaryPath(), "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  std::unique_ptr<DevServer> s(new DevServer());
  s->child_ = Child::Start(argv);
  if (!s->child_) return nullptr;
  // The certificate line is waited for only with --tls, since announced() would otherwise never
  // hold for a plain server.
  const bool tls = std::ranges::find(extra_args, "--tls") != extra_args.end();
  auto announced = [&] {
    return !s->url.empty() && !s->token_demo.empty() && !s->token_admin.empty() &&
           (!tls || !s->cert_file.empty());
  };
  // Lines may come in any order, and unknown ones are skipped but count towards the eight.
  for (int i = 0; i < 8 && !announced(); ++i) {
    auto line = s->child_->ReadLine(std::chrono::seconds(20));
    if (!line) break;
    take(*line, "url", s->url) || take(*line, "token demo", s->token_demo) ||
        take(*line, "token admin", s->token_admin) || take(*line, "certificate", s->cert_file);
  }
  size_t scheme = s->url.find("://"), colon = s->url.rfind(':');
  if (!announced() || scheme == std::string::npos || colon < scheme + 3) return nullptr;
  s->host = s->url.substr(scheme + 3, colon - scheme - 3);
  s->port = static_cast<uint16_t>(std::atoi(s->url.c_str() + colon + 1));
  return s;
}

DevServer::~DevServer() {
  Stop();
}

int DevServer::Stop() {
  return child_ ? child_->Signal(SIGTERM) : -1;
}

std::string DevServer::Stderr() const {
  return child_ ? child_->Stderr() : "";
}

ControlAnswer DevServer::Control(const std::string& method, const std::string& target,
                                 const base::Json& body) const {
  std::map<std::string, std::string> headers;
  if (!body.is_null()) headers["Content-Type"] = "application/json";
  HttpResult a = Http(Peer(), method, target, body.is_null() ? "" : body.dump(), headers);
  return {a.status, a.Json()};
}

std::string DevServer::Offer(const base::Json& request, int wait_seconds) const {
  std::string id;
  Eventually(
      [&] {
        ControlAnswer a = Control("POST", "/__control/node/calls", request);
        if (a.status == 200) id = a.json.value("call_id", "");
        return a.status != 409;
      },
      wait_seconds);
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

HttpResult Http(const DevServer& s, const std::string& method, const std::string& target,
                const std::string& body, const std::map<std::string, std::string>& headers) {
  return Http(s.Peer(), method, target, body, headers);
}

HttpResult Api(const DevServer& s, const std::string& token, const std::string& method,
               const std::string& target, const std::string& body,
               std::map<std::string, std::string> headers) {
  headers["Authorization"] = "Bearer " + token;
  if (!body.empty() && !headers.contains("Content-Type"))
    headers["Content-Type"] = "application/json";
  return Http(s, method, target, body, headers);
}

}  // namespace dztest
