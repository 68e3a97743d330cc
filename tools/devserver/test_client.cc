/*
 * Gives tests blocking HTTP and WebSocket calls whose network errors do not throw. An HTTP call
 * opens its own connection, sends one request and reads one response; a connect, write or read
 * error leaves the status at 0. A WebSocket client keeps one connection and its io_context between
 * calls, and Read runs that context for a limited time to wait for a message. After a read error
 * or a timeout the client counts as closed, and further reads return nullopt at once.
 */
#include "devserver/test_client.h"

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace devserver::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

}  // namespace

// A body that does not parse gives JSON null; the raw text stays in body.
base::Json HttpResult::Json() const {
  return base::ParseJson(body).value_or(nullptr);
}

HttpResult Http(const DevServer& s, const std::string& method, const std::string& target,
                const std::string& body, const std::map<std::string, std::string>& headers) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  HttpResult result;
  stream.expires_after(std::chrono::seconds(20));
  beast::error_code ec;
  stream.socket().connect(tcp::endpoint(asio::ip::make_address(s.host), s.port), ec);
  if (ec) return result;
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, s.host);
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Derives Content-Length from the body, so it must follow the assignment to body().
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
  // Repeated headers collapse: the last value received replaces earlier ones under the same
  // lower-case name.
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    result.headers[name] = std::string(f.value());
  }
  return result;
}

HttpResult Api(const DevServer& s, const std::string& token, const std::string& method,
               const std::string& target, const std::string& body,
               std::map<std::string, std::string> headers) {
  headers["Authorization"] = "Bearer " + token;
  // The lookup is case sensitive, yet a caller's "content-type" still wins: it sorts after
  // "Content-Type" in the map, and Http's set() replaces fields without regard to case.
  if (!body.empty() && !headers.contains("Content-Type"))
    headers["Content-Type"] = "application/json";
  return Http(s, method, target, body, headers);
}

struct WsClient::Impl {
  // Declared before ws so that it is constructed first and destroyed last; the stream refers to it
  // throughout.
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
};

std::unique_ptr<WsClient> WsClient::Dial(const DevServer& s, const std::string& target,
                                         const std::map<std::string, std::string>& headers,
                                         const std::string& subprotocol, int* status) {
  auto c = std::unique_ptr<WsClient>(new WsClient());
  c->impl_ = std::make_unique<Impl>();
  auto& ws = c->impl_->ws;
  beast::error_code ec;
  beast::get_lowest_layer(ws).socket().connect(
      tcp::endpoint(asio::ip::make_address(s.host), s.port), ec);
  if (ec) return nullptr;
  ws.set_option(
      websocket::stream_base::decorator([headers, subprotocol](websocket::request_type& r) {
        for (auto& [k, v] : headers) r.set(k, v);
        if (!subprotocol.empty()) r.set(http::field::sec_websocket_protocol, subprotocol);
      }));
  ws.read_message_max(8 << 20);
  websocket::response_type res;
  ws.handshake(res, s.host + ":" + std::to_string(s.port), target, ec);
  // Set before the error check so that a refused upgrade still reports its HTTP status; a failed
  // connect returns earlier and leaves *status alone.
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
  // The error is not passed on, and Closed() does not change here; only Read updates it.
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
    // The next read appends to this buffer, so without this the next message would start with the
    // text of this one.
    impl_->buffer.consume(impl_->buffer.size());
  });
  // A context that ran out of work stays stopped, and run_for would then return at once without
  // waiting.
  impl_->io.restart();
  impl_->io.run_for(timeout);
  if (!done) {
    // Give up on this connection: the pending read cannot be resumed later.
    beast::error_code ec;
    // Closing makes the pending read complete with an error. The second run then lets its handler
    // finish while the locals it captured by reference still exist.
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
    impl_->io.restart();
    impl_->io.run_for(std::chrono::seconds(1));
    closed_ = true;
  }
  return out;
}

std::optional<base::Json> WsClient::ReadUntil(const std::string& key, const std::string& value,
                                              std::chrono::milliseconds timeout) {
  // One deadline covers all skipped messages: with 10 s, a non-matching message after 4 s leaves
  // about 6 s. Running out of time inside Read also closes the client.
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

}  // namespace devserver::testing
