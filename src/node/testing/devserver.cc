/*
 * Runs a development server for tests and drives it through its HTTP control interface. Offer,
 * Call and DeviceConnection all go through Control, which opens a new connection for each request
 * and turns exceptions into an empty answer.
 */
#include "node/testing/devserver.h"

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

// One body serves both the plain socket and the TLS stream. A reply that is not JSON gives a null
// value beside its status.
template <typename Stream>
ControlAnswer exchange(Stream& stream, const std::string& host, const std::string& method,
                       const std::string& target, const base::Json& body) {
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, host);
  if (!body.is_null()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body.dump();
  }
  // Sets the length header from the body, so it must come after the body is filled in.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  return {static_cast<int>(res.result_int()), base::ParseJson(res.body()).value_or(nullptr)};
}

}  // namespace

std::unique_ptr<DevServer> DevServer::Start(std::vector<std::string> extraArgs) {
  auto server = dztest::DevServer::Start(std::move(extraArgs));
  if (!server) return nullptr;
  return std::unique_ptr<DevServer>(new DevServer(std::move(server)));
}

ControlAnswer DevServer::Control(const std::string& method, const std::string& target,
                                 const base::Json& body) const {
  try {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address(server_->host), server_->port));
    if (server_->cert_file.empty()) return exchange(sock, server_->host, method, target, body);
    ssl::context tls(ssl::context::tls_client);
    // The server's own certificate file serves as the trust root; without it, verification would
    // reject a certificate that no known authority signed.
    tls.load_verify_file(server_->cert_file);
    tls.set_verify_mode(ssl::verify_peer);
    // The stream only refers to the socket, which is declared earlier and so outlives it.
    beast::ssl_stream<tcp::socket&> stream(sock, tls);
    stream.handshake(ssl::stream_base::client);
    return exchange(stream, server_->host, method, target, body);
  } catch (const std::exception&) {
    return {};
  }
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
