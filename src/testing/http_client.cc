/*
 * Runs HTTP requests and WebSocket sessions by starting asynchronous Beast operations and running
 * a private io_context on the caller's thread until they finish, so callers see plain blocking
 * calls. Http connects, adds a TLS handshake when the peer names a certificate, and hands the
 * stream to exchange; failures come back as text in the result. WsClient::Dial connects and
 * upgrades under one expiry, after which Read bounds its own wait with run_for. A Read that times
 * out closes the connection for good, and closed_ makes later reads return at once.
 */
#include "testing/http_client.h"

#include <cctype>
#include <chrono>
#include <cstdio>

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

// Runs the asynchronous operation that `begin` starts until it completes. The tcp_stream's
// expiry, set by the caller, ends it with beast::error::timeout when the peer stays silent.
template <typename Begin>
beast::error_code await(asio::io_context& io, Begin begin) {
  // Stands when io.run() returns without the handler having run.
  beast::error_code result = asio::error::operation_aborted;
  begin([&](beast::error_code ec, auto&&...) { result = ec; });
  // An io_context that has run out of work stays stopped; without restart, the second await on the
  // same io would return at once.
  io.restart();
  io.run();
  return result;
}

// What went wrong with one request, in a line that names it.
std::string failure(const HttpPeer& peer, const std::string& method, const std::string& target,
                    const beast::error_code& ec, std::chrono::milliseconds deadline) {
  std::string where = method + " " + target + " on " + peer.host + ":" + std::to_string(peer.port);
  // Connect, handshake, write and read share one expiry, so the text gives the whole deadline,
  // whichever step used it up.
  if (ec == beast::error::timeout) {
    return where + ": no answer within " + std::to_string(deadline.count()) + " ms";
  }
  return where + ": " + ec.message();
}

// Sends one request and reads its answer on a stream that is already connected and, for TLS, past
// its handshake. `result` is filled only after the whole answer is in, so one cut short leaves it
// untouched.
template <typename Stream>
beast::error_code exchange(asio::io_context& io, Stream& stream, const std::string& host,
                           const std::string& method, const std::string& target,
                           const std::string& body,
                           const std::map<std::string, std::string>& headers, HttpResult& result) {
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, host);
  // set replaces a field of the same name, so a Host among the headers wins over the peer's host.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Derives Content-Length from the body, so the body must be in place first.
  req.prepare_payload();
  if (auto ec = await(io, [&](auto done) { http::async_write(stream, req, done); })) return ec;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // 256 << 20 is 268,435,456 bytes; a longer body fails the read.
  parser.body_limit(256 << 20);
  if (auto ec = await(io, [&](auto done) { http::async_read(stream, buf, parser, done); })) {
    return ec;
  }
  auto res = parser.release();
  result.status = res.result_int();
  result.body = res.body();
  for (const auto& f : res) {
    // Header looks names up in lower case. When a field repeats, its last value stays. The cast
    // matters because tolower is undefined for a negative char.
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    result.headers[name] = std::string(f.value());
  }
  return {};
}

}  // namespace

base::Json HttpResult::Json() const {
  return base::ParseJson(body).value_or(nullptr);
}

// The match is exact: "content-type" finds the header, "Content-Type" gives an empty string.
std::string HttpResult::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

HttpResult Http(const HttpPeer& peer, const std::string& method, const std::string& target,
                const std::string& body, const std::map<std::string, std::string>& headers,
                std::chrono::milliseconds deadline) {
  HttpResult result;
  beast::error_code ec;
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    // One deadline for the whole exchange: every operation below ends at the same moment.
    stream.expires_after(deadline);
    // make_address takes literal addresses only and throws on a name such as "localhost"; the
    // catch below turns that, or a PEM file that cannot be loaded, into result.error.
    tcp::endpoint endpoint(asio::ip::make_address(peer.host), peer.port);
    ec = await(io, [&](auto done) { stream.async_connect(endpoint, done); });
    if (!ec && peer.cert_file.empty()) {
      ec = exchange(io, stream, peer.host, method, target, body, headers, result);
    } else if (!ec) {
      ssl::context tls(ssl::context::tls_client);
      tls.load_verify_file(peer.cert_file);
      tls.set_verify_mode(ssl::verify_peer);
      // Wraps the same tcp_stream by reference, so the expiry set above also bounds the handshake
      // and the exchange over TLS.
      beast::ssl_stream<beast::tcp_stream&> secure(stream, tls);
      ec = await(io, [&](auto done) { secure.async_handshake(ssl::stream_base::client, done); });
      if (!ec) ec = exchange(io, secure, peer.host, method, target, body, headers, result);
    }
  } catch (const std::exception& e) {
    result = {};
    result.error = method + " " + target + ": " + e.what();
    return result;
  }
  if (ec) {
    result = {};
    result.error = failure(peer, method, target, ec, deadline);
    if (ec == beast::error::timeout)
      std::fprintf(stderr, "dztest::Http: %s\n", result.error.c_str());
  }
  return result;
}

// `io` must be declared before `ws`, which is built on it and has to be destroyed first.
struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
};

std::unique_ptr<WsClient> WsClient::Dial(const HttpPeer& peer, const std::string& target,
                                         const std::map<std::string, std::string>& headers,
                                         const std::string& subprotocol, int* status,
                                         std::chrono::milliseconds deadline) {
  // Set early so that a failed connect, which returns before any answer, reports 0.
  if (status) *status = 0;
  auto c = std::unique_ptr<WsClient>(new WsClient());
  c->impl_ = std::make_unique<Impl>();
  auto& io = c->impl_->io;
  auto& ws = c->impl_->ws;
  auto& tcpStream = beast::get_lowest_layer(ws);
  tcpStream.expires_after(deadline);
  tcp::endpoint endpoint(asio::ip::make_address(peer.host), peer.port);
  beast::error_code ec = await(io, [&](auto done) { tcpStream.async_connect(endpoint, done); });
  if (ec) return nullptr;
  // Must be set before the handshake, whose request it edits. The lambda holds copies of the
  // headers and the subprotocol.
  ws.set_option(
      websocket::stream_base::decorator([headers, subprotocol](websocket::request_type& r) {
        for (auto& [k, v] : headers) r.set(k, v);
        if (!subprotocol.empty()) r.set(http::field::sec_websocket_protocol, subprotocol);
      }));
  ws.read_message_max(8 << 20);
  websocket::response_type res;
  std::string host = peer.host + ":" + std::to_string(peer.port);
  ec = await(io, [&](auto done) { ws.async_handshake(res, host, target, done); });
  // A refused upgrade sets ec but leaves the server's status in res, for instance 403. After a
  // timeout res holds no answer, and a default-constructed response would read as 200, hence the
  // explicit 0.
  if (status) *status = ec == beast::error::timeout ? 0 : res.result_int();
  if (ec) {
    if (ec == beast::error::timeout) {
      std::fprintf(stderr, "dztest::WsClient: upgrade of %s on %s: no answer within %lld ms\n",
                   target.c_str(), host.c_str(), static_cast<long long>(deadline.count()));
    }
    return nullptr;
  }
  // The connection is open: its reads keep their own bounds.
  tcpStream.expires_never();
  c->subprotocol_ = std::string(res[http::field::sec_websocket_protocol]);
  return c;
}

// Drops the TCP connection without a WebSocket closing handshake.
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
  // The handler writes to locals of this call by reference, so it should run before Read returns;
  // the timeout path below runs io again for that reason.
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, size_t) {
    done = true;
    if (ec) {
      closed_ = true;
      close_code_ = impl_->ws.reason().code;
      return;
    }
    out = beast::buffers_to_string(impl_->buffer.data());
    // Without this the next message would be appended to this one.
    impl_->buffer.consume(impl_->buffer.size());
  });
  impl_->io.restart();
  impl_->io.run_for(timeout);
  if (!done) {
    // Give up on this connection: the pending read cannot be resumed later.
    beast::error_code ec;
    // Closing the socket makes the pending read complete with an error, and the second run lets
    // its handler run while `out` and `done` still exist.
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
    // Each Read gets only what remains: with 10 s in all and a skipped message after 3 s, the next
    // waits at most 7 s. If that Read times out, the connection is closed too.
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
