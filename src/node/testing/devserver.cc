#include "node/testing/devserver.h"

namespace node::testing {

std::unique_ptr<DevServer> DevServer::Start(std::vector<std::string> extraArgs) {
  auto server = dztest::DevServer::Start(std::move(extraArgs));
  if (!server) return nullptr;
  return std::unique_ptr<DevServer>(new DevServer(std::move(server)));
}

ControlAnswer DevServer::Control(const std::string& method, const std::string& target,
                                 const base::Json& body) const {
  std::map<std::string, std::string> headers;
  if (!body.is_null()) headers["Content-Type"] = "application/json";
  dztest::HttpResult a =
      dztest::Http(server_->Peer(), method, target, body.is_null() ? "" : body.dump(), headers);
  return {a.status, a.Json()};
}

// Repeats the offer while the server answers 409, up to the time limit. Replies of 409, 409 and
// 200 give the call's identifier; any other status ends the wait at once with an empty string.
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

// Returns the connection of the first listed device that has both a status and a connection
// identifier, or an empty string if there is none.
std::string DevServer::DeviceConnection() const {
  base::Json st = Control("GET", "/__control/node/status").json;
  if (!st.is_object() || !st["devices"].is_array()) return "";
  for (const auto& d : st["devices"]) {
    if (!d["status"].is_null() && d["connection_id"].is_string()) return d["connection_id"];
  }
  return "";
}

}  // namespace node::testing
