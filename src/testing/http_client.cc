#include "testing/http_client.h"

#include <cctype>
#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

namespace dztest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

template <typename Stream>
HttpResult exchange(Stream& stream, const std::string& host, const std::string& method,
                    const std::string& target, const std::string& body,
                    const std::map<std::string, std::string>& headers) {
  HttpResult result;
  beast::error_code ec;
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, host);
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req, ec);
  if (ec) return result;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(256 << 20);
  http::read(stream, buf, parser, ec);
  if (ec) return result;
  auto res = parser.release();
  result.status = res.result_int();
  result.body = res.body();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    result.headers[name] = std::string(f.value());
  }
  return result;
}

}  // namespace

base::Json HttpResult::Json() const {
  return base::ParseJson(body).value_or(nullptr);
}

std::string HttpResult::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

HttpResult Http(const HttpPeer& peer, const std::string& method, const std::string& target,
                const std::string& body, const std::map<std::string, std::string>& headers) {
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(90));
    beast::error_code ec;
    stream.socket().connect(tcp::endpoint(asio::ip::make_address(peer.host), peer.port), ec);
    if (ec) return {};
    if (peer.cert_file.empty()) return exchange(stream, peer.host, method, target, body, headers);
    ssl::context tls(ssl::context::tls_client);
    tls.load_verify_file(peer.cert_file);
    tls.set_verify_mode(ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream&> secure(stream, tls);
    secure.handshake(ssl::stream_base::client);
    return exchange(secure, peer.host, method, target, body, headers);
  } catch (const std::exception&) {
    return {};
  }
}

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
};

std::unique_ptr<WsClient> WsClient::Dial(const HttpPeer& peer, const std::string& target,
                                         const std::map<std::string, std::string>& headers,
                                         const std::string& subprotocol, int* status) {
  auto c = std::unique_ptr<WsClient>(new WsClient());
  c->impl_ = std::make_unique<Impl>();
  auto& ws = c->impl_->ws;
  beast::error_code ec;
  beast::get_lowest_layer(ws).socket().connect(
      tcp::endpoint(asio::ip::make_address(peer.host), peer.port), ec);
  if (ec) return nullptr;
  ws.set_option(
      websocket::stream_base::decorator([headers, subprotocol](websocket::request_type& r) {
        for (auto& [k, v] : headers) r.set(k, v);
        if (!subprotocol.empty()) r.set(http::field::sec_websocket_protocol, subprotocol);
      }));
  ws.read_message_max(8 << 20);
  websocket::response_type res;
  ws.handshake(res, peer.host + ":" + std::to_string(peer.port), target, ec);
  if (status) *status = res.result_int();
  if (ec) return nullptr;
  c->subprotocol_ = std::string(res[http::field::sec_websocket_protocol]);
  return c;
}

WsClient::~WsClient() {
  if (impl_ && !closed_) {
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
  }
}

void WsClient::Write(const std::string& text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
}

std::optional<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
  if (closed_) return std::nullopt;
  std::optional<std::string> out;
  bool done = false;
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, size_t) {
    done = true;
    if (ec) {
      closed_ = true;
      close_code_ = impl_->ws.reason().code;
      return;
    }
    out = beast::buffers_to_string(impl_->buffer.data());
    impl_->buffer.consume(impl_->buffer.size());
  });
  impl_->io.restart();
  impl_->io.run_for(timeout);
  if (!done) {
    // Give up on this connection: the pending read cannot be resumed later.
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
    impl_->io.restart();
    impl_->io.run_for(std::chrono::seconds(1));
    closed_ = true;
  }
  return out;
}

std::optional<base::Json> WsClient::ReadUntil(const std::string& key, const std::string& value,
                                              std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto msg = Read(left);
    if (!msg) return std::nullopt;
    auto j = base::ParseJson(*msg);
    if (j && j->is_object() && j->contains(key) && (*j)[key] == value) return *j;
  }
  return std::nullopt;
}

}  // namespace dztest
