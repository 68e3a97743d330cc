/*
 * Drives a WebSocket to a DevServer from the caller's thread. Dial connects and upgrades with
 * blocking calls, while Read starts an asynchronous read and runs the io_context for a limited
 * time. Only one read is pending at once, and a Read that times out ends the connection, after
 * which closed_ short-circuits later reads.
 */
#include "testing/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace dztest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

}  // namespace

// `ws` is built on `io`, so `io` has to come first and be destroyed last.
struct WsClient::Impl {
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
  // Returns before *status is written, so the caller's initial value stays.
  if (ec) return nullptr;
  // Applies to the handshake request, so it must be set before the handshake.
  ws.set_option(
      websocket::stream_base::decorator([headers, subprotocol](websocket::request_type& r) {
        for (auto& [k, v] : headers) r.set(k, v);
        if (!subprotocol.empty()) r.set(http::field::sec_websocket_protocol, subprotocol);
      }));
  // 8 << 20 is 8,388,608 bytes; a larger message fails the read.
  ws.read_message_max(8 << 20);
  websocket::response_type res;
  ws.handshake(res, s.host + ":" + std::to_string(s.port), target, ec);
  // Written before ec is checked, because a refused upgrade is an error whose status the caller
  // wants.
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
  // Tells a read that completed, even with an error, from one still pending when the time ran out.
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
  // The previous run left the io_context stopped; without restart, run_for would return at once.
  impl_->io.restart();
  impl_->io.run_for(timeout);
  if (!done) {
    // Give up on this connection: the pending read cannot be resumed later.
    beast::error_code ec;
    // Forces the pending read to complete, so that its handler runs while the locals it refers to
    // still exist.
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
    // Skipped messages use up the same allowance: after 4 s of 10 s, the next Read gets 6 s.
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
