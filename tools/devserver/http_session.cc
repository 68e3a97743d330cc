// The transport: a listener and one HTTP session per connection, over plain TCP or TLS.
#include <chrono>
#include <limits>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/log.h"
#include "devserver/api.h"
#include "devserver/server.h"
#include "devserver/util.h"
#include "devserver/ws_session.h"

namespace devserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Uploads are the largest bodies; the proxy of the client refuses files above 64 MiB anyway.
constexpr uint64_t kBodyLimit = 48ull << 20;
// A header above these 16 KiB fails the read, which onRead answers with 431; a body above
// kBodyLimit gives 413.
constexpr uint32_t kHeaderLimit = 16 << 10;
// This is a deadline for a whole operation, not a gap between bytes: a request has to arrive
// completely within 30 seconds of the start of its read. A kept-alive connection without a new
// request is closed after the same time.
constexpr auto kReadTimeout = std::chrono::seconds(30);

// Turns the parsed message into the form the handlers take. ok becomes false when the path does
// not decode or the target does not start with a slash, as in "*"; the rest is filled in all the
// same, so the caller can still log the method.
Request toRequest(const HttpRequest& in, const std::string& peer, bool loopback, bool* ok) {
  Request r;
  r.method = std::string(in.method_string());
  r.target = std::string(in.target());
  // The split comes before the decoding, so an escaped question mark stays in the path:
  // "/a%3Fb?x=1" gives the path "/a?b" and the query "x=1". Without a '?' q is npos, and substr
  // takes the whole target.
  size_t q = r.target.find('?');
  auto path = PercentDecode(std::string_view(r.target).substr(0, q), false);
  *ok = path.has_value() && !r.target.empty() && r.target[0] == '/';
  r.path = path.value_or("");
  if (q != std::string::npos) r.query = ParseQuery(std::string_view(r.target).substr(q + 1));
  for (const auto& f : in) {
    std::string name(f.name_string());
    // Request::Header compares names exactly, so they are stored in lower case. The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A repeated header is joined to the first with a comma, so the values 1 and 2 under one name
    // are read as "1,2".
    auto [it, fresh] = r.headers.emplace(name, std::string(f.value()));
    if (!fresh) it->second += "," + std::string(f.value());
  }
  r.body = in.body();
  r.peer = peer;
  r.peer_loopback = loopback;
  return r;
}

template <class Stream>
class HttpSession : public Closable, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(App& app, SessionRegistry& registry, Stream&& stream, std::string peer, bool loopback)
      : app_(app),
        registry_(registry),
        stream_(std::move(stream)),
        peer_(std::move(peer)),
        loopback_(loopback) {}

  // The session must already be owned by a shared_ptr, because shared_from_this throws otherwise.
  // With TLS the handshake has its own deadline, and reading starts only after it succeeds.
  void Run() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(kReadTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->close();
                                self->doRead();
                              });
    } else {
      doRead();
    }
  }

  // Closing the socket makes a pending read complete with operation_aborted; onRead then closes
  // without starting another step, and the session is let go.
  void Shutdown() override {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

 private:
  void doRead() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(std::numeric_limits<uint64_t>::max());  // judged once the head is in
    beast::get_lowest_layer(stream_).expires_after(kReadTimeout);
    // The head first: the body's limit is the one in force when the request came (a larger
    // upload limit set through the control API takes its form around it), and the body has
    // the read time again.
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) {
          if (ec) return self->onRead(ec);
          if (self->stopsReading()) return self->leaveUnread();
          const uint64_t limit = std::max<uint64_t>(
              kBodyLimit, static_cast<uint64_t>(self->app_.max_upload_bytes) + (1u << 20));
          auto length = self->parser_->content_length();
          if (length && *length > limit) return self->onRead(http::error::body_limit);
          self->parser_->body_limit(limit);  // a chunked body as it comes
          // A large body gets a second more per MiB: a slow sender of a big upload is no fault.
          beast::get_lowest_layer(self->stream_)
              .expires_after(kReadTimeout + std::chrono::seconds(length.value_or(0) >> 20));
          http::async_read(self->stream_, self->buffer_, *self->parser_,
                           [self](beast::error_code ec2, size_t) { self->onRead(ec2); });
        });
  }

  // Whether a fault leaves the body of the request whose head is in unread.
  bool stopsReading() {
    std::string_view target = parser_->get().target();
    auto path = PercentDecode(target.substr(0, target.find('?')), false);
    return path && StopsReading(app_, std::string(parser_->get().method_string()), *path);
  }

  // A server that stops reading: nothing more of the body is taken in and nothing is
  // written, so the client's sending stalls once the socket's buffers are full. The
  // connection stays open until it fails or the server stops.
  void leaveUnread() {
    base::log::Logf(
        "{} {} {} -> body left unread", peer_, std::string(parser_->get().method_string()),
        std::string(parser_->get().target().substr(0, parser_->get().target().find('?'))));
    beast::get_lowest_layer(stream_).expires_never();
    beast::get_lowest_layer(stream_).socket().async_wait(
        tcp::socket::wait_error,
        [self = this->shared_from_this()](beast::error_code) { self->close(); });
  }

  void onRead(beast::error_code ec) {
    // These endings get no answer: the client closed between requests, the deadline passed, or
    // Shutdown closed the socket.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted) {
      return close();
    }
    if (ec) {
      int status = ec == http::error::body_limit     ? 413
                   : ec == http::error::header_limit ? 431
                                                     : 400;
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return close();
      // No request was parsed, so the answer assumes HTTP/1.1 (11) and logs dashes for method and
      // path. The connection must end here, because after a parse error nobody can tell where the
      // next request begins.
      return write(ErrorResponse(status, "bad_request", "malformed request: " + ec.message()), 11,
                   false, "-", "-", std::chrono::steady_clock::now());
    }
    HttpRequest req = parser_->release();
    // The clock starts after the body has arrived, and write logs before it sends, so the logged
    // time is that of the handling and not of the transfer.
    auto started = std::chrono::steady_clock::now();
    bool ok = true;
    Request r = toRequest(req, peer_, loopback_, &ok);
    if (!ok) {
      return write(BadRequest("malformed request target"), req.version(), false, r.method, "-",
                   started);
    }
    if (beast::websocket::is_upgrade(req)) return upgrade(std::move(req), r, started);
    Response resp;
    try {
      resp = HandleHttp(app_, r);
    } catch (const std::exception& e) {
      // A handler fault must not take the server down; it is answered and logged.
      base::log::Error("devserver: handler failed", {{"err", e.what()}, {"path", r.path}});
      // The text of the exception goes to the log only; the client gets a general message.
      resp = ErrorResponse(500, "internal", "internal error");
    }
    write(std::move(resp), req.version(), req.keep_alive(), r.method, r.path, started);
  }

  void upgrade(HttpRequest req, const Request& r, std::chrono::steady_clock::time_point started) {
    UpgradeDecision d;
    try {
      d = HandleUpgrade(app_, r);
    } catch (const std::exception& e) {
      base::log::Error("devserver: upgrade failed", {{"err", e.what()}, {"path", r.path}});
      d.refusal = ErrorResponse(500, "internal", "internal error");
    }
    // No 101 has been sent yet, so a refusal can still go out as an ordinary HTTP answer. An
    // exception from HandleUpgrade takes this way too, through the refusal set above.
    if (d.refusal)
      return write(std::move(*d.refusal), req.version(), false, r.method, r.path, started);
    base::log::Logf("{} {} {} -> 101", peer_, r.method, r.path);
    // The deadline of the last read is still set on the stream and would cut off the WebSocket
    // after 30 seconds.
    beast::get_lowest_layer(stream_).expires_never();
    // stream_ is moved from here on, so this session must not read, write or close any more.
    StartWebSocket(std::move(stream_), std::move(req), std::move(d), registry_);
  }

  void write(Response resp, unsigned version, bool keep_alive, const std::string& method,
             const std::string& path, std::chrono::steady_clock::time_point started) {
    if (resp.no_answer) return holdSilently(method, path);
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(resp.status), version);
    res->set(http::field::server, "quillmere-devserver");
    if (!resp.content_type.empty()) res->set(http::field::content_type, resp.content_type);
    for (auto& [k, v] : resp.headers) res->set(k, v);
    res->body() = std::move(resp.body);
    res->keep_alive(keep_alive);
    res->prepare_payload();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    // The path only: queries may carry tickets, and headers carry tokens.
    base::log::Logf("{} {} {} -> {} ({} bytes, {} ms)", peer_, method, path, resp.status,
                    res->body().size(), ms);
    beast::get_lowest_layer(stream_).expires_after(kReadTimeout);
    if (resp.stall_after_bytes >= 0) return writeThenStall(res, resp.stall_after_bytes);
    if (resp.slow_pieces > 1) return writeSlowly(res, resp.slow_pieces);
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec || !res->keep_alive()) return self->close();
                        self->doRead();
                      });
  }

  // A server that stops answering: nothing is written, and the connection stays open until
  // the client closes it (or the server stops).
  void holdSilently(const std::string& method, const std::string& path) {
    base::log::Logf("{} {} {} -> no answer", peer_, method, path);
    beast::get_lowest_layer(stream_).expires_never();
    beast::get_lowest_layer(stream_).socket().async_receive(
        asio::buffer(&discard_, 1),
        [self = this->shared_from_this()](beast::error_code, size_t) { self->close(); });
  }

  // The head and the body's first `bytes` bytes, then silence: a server that stalls in the
  // middle of an answer. The connection stays open until the client closes it.
  void writeThenStall(std::shared_ptr<http::response<http::string_body>> res, int64_t bytes) {
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
    size_t n = std::min(res->body().size(), static_cast<size_t>(bytes));
    http::async_write_header(
        stream_, *sr, [self = this->shared_from_this(), res, sr, n](beast::error_code ec, size_t) {
          if (ec) return self->close();
          asio::async_write(self->stream_, asio::buffer(res->body().data(), n),
                            [self, res](beast::error_code ec2, size_t) {
                              if (ec2) return self->close();
                              beast::get_lowest_layer(self->stream_).expires_never();
                              self->stream_.async_read_some(
                                  asio::buffer(&self->discard_, 1),
                                  [self](beast::error_code, size_t) { self->close(); });
                            });
        });
  }

  // The header at once, then the body in `pieces` parts with a pause between them: a slow
  // server as the client's downloads must bear it.
  void writeSlowly(std::shared_ptr<http::response<http::string_body>> res, int pieces) {
    // The serializer refers to *res, and destroying the timer would cancel its wait, so the
    // handlers carry all three along from piece to piece.
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
    auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor());
    // The added 1 keeps a remainder from needing an extra piece: 1003 bytes in 4 pieces give 1003
    // / 4 + 1 = 251, sent as 251, 251, 251 and 250. With 250, three bytes would be left for a
    // fifth.
    size_t piece = std::max<size_t>(1, res->body().size() / static_cast<size_t>(pieces) + 1);
    http::async_write_header(
        stream_, *sr,
        [self = this->shared_from_this(), res, sr, timer, piece](beast::error_code ec, size_t) {
          if (ec) return self->close();
          self->writePiece(res, sr, timer, piece);
        });
  }

  void writePiece(std::shared_ptr<http::response<http::string_body>> res,
                  std::shared_ptr<http::response_serializer<http::string_body>> sr,
                  std::shared_ptr<asio::steady_timer> timer, size_t piece) {
    // The limit bounds what one async_write_some may send, so control comes back after each piece
    // and the pause can follow.
    sr->limit(piece);
    http::async_write_some(
        stream_, *sr,
        [self = this->shared_from_this(), res, sr, timer, piece](beast::error_code ec, size_t) {
          if (ec) return self->close();
          // This is asked before the timer is set, so no pause follows the last piece.
          if (sr->is_done()) {
            if (!res->keep_alive()) return self->close();
            return self->doRead();
          }
          // Each piece gets a new deadline, pause included, so a long slow download may take more
          // than 30 seconds in total.
          beast::get_lowest_layer(self->stream_).expires_after(kReadTimeout);
          timer->expires_after(std::chrono::milliseconds(250));
          timer->async_wait([self, res, sr, timer, piece](beast::error_code wait_ec) {
            if (wait_ec) return self->close();
            self->writePiece(res, sr, timer, piece);
          });
        });
  }

  // Errors are collected in ec and ignored: the peer or Shutdown may have closed the socket
  // already, and the overloads without ec would throw inside a completion handler.
  void close() {
    beast::error_code ec;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // No TLS close_notify wait: the connection is simply ended.
      beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    } else {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

  App& app_;
  SessionRegistry& registry_;
  Stream stream_;
  std::string peer_;
  bool loopback_;
  beast::flat_buffer buffer_;
  char discard_ = 0;  // what a client sends while its request goes unanswered
  std::optional<http::request_parser<http::string_body>> parser_;
};

// Accepts connections one after another and starts a session for each. The accept handler captures
// a plain this, so the Listener has to live until the cancelled accept has been delivered.
class Listener : public Server {
 public:
  Listener(App& app, tcp::acceptor acceptor, std::unique_ptr<asio::ssl::context> tls)
      : app_(app), acceptor_(std::move(acceptor)), tls_(std::move(tls)) {}

  // Asks the bound socket, so the real number comes back even when port 0 was requested.
  uint16_t Port() const override { return acceptor_.local_endpoint().port(); }
  void Start() override { accept(); }
  void Stop() override {
    beast::error_code ec;
    // The acceptor goes first, so that no connection is taken in after the registry has shut down
    // the present ones.
    acceptor_.close(ec);
    registry_.ShutdownAll();
  }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // An accept that had succeeded just before Stop arrives without an error, so the acceptor is
      // asked as well; the new socket is then dropped.
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) serve(std::move(socket));
      accept();
    });
  }

  void serve(tcp::socket socket) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);  // small frames and answers go out at once
    auto ep = socket.remote_endpoint(ec);
    // The peer may have left already and have no address; returning closes the socket.
    if (ec) return;
    std::string peer = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:"
                                            : ep.address().to_string() + ":";
    peer += std::to_string(ep.port());
    bool loopback =
        ep.address().is_loopback() ||
        (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()).is_loopback());
    if (tls_) {
      auto s = std::make_shared<HttpSession<TlsStream>>(
          app_, registry_, TlsStream(beast::tcp_stream(std::move(socket)), *tls_), peer, loopback);
      // The session is registered before it runs, so Stop can reach it even during the handshake.
      registry_.Add(s);
      s->Run();
    } else {
      auto s = std::make_shared<HttpSession<beast::tcp_stream>>(
          app_, registry_, beast::tcp_stream(std::move(socket)), peer, loopback);
      registry_.Add(s);
      s->Run();
    }
  }

  App& app_;
  tcp::acceptor acceptor_;
  std::unique_ptr<asio::ssl::context> tls_;
  SessionRegistry registry_;
};

}  // namespace

// Binds and listens but accepts nothing: until Start, connections wait in the queue of the system.
// Failures thus surface here, and Port works before Start.
base::Result<std::unique_ptr<Server>> Server::Create(App& app, const ServerOptions& options) {
  beast::error_code ec;
  auto address = asio::ip::make_address(options.host, ec);
  if (ec)
    return base::Fail(base::Errorf("listen: bad address {:?}: {}", options.host, ec.message()));
  tcp::endpoint endpoint(address, options.port);
  tcp::acceptor acceptor(app.io);
  acceptor.open(endpoint.protocol(), ec);
  // Allows a restart on the same port while old connections still linger in the system. Each step
  // runs only if the one before succeeded, so ec keeps the first error.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Errorf("listen on {}: {}", options.host, ec.message()));
  std::unique_ptr<asio::ssl::context> tls;
  // Without a certificate tls stays null, and serve takes that as the choice of plain TCP.
  if (!options.cert_pem.empty()) {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    tls->use_certificate_chain(asio::buffer(options.cert_pem), ec);
    if (!ec) tls->use_private_key(asio::buffer(options.key_pem), asio::ssl::context::pem, ec);
    if (ec) return base::Fail(base::Errorf("tls: {}", ec.message()));
  }
  return std::unique_ptr<Server>(new Listener(app, std::move(acceptor), std::move(tls)));
}

}  // namespace devserver
