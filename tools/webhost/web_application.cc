#include "webhost/web_application.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/context.h"
#include "base/log.h"
#include "webhost/bridge.h"

namespace webhost {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Large enough for a form upload of the page (48 MiB of files as Base64 inside JSON).
constexpr size_t kMaxRequestBody = 96u << 20;

// The browser owns the real window, so showing and hiding do nothing and the closing callback is
// dropped without ever being called.
class noWindow final : public shell::Window {
 public:
  void Show() override {}
  void Hide() override {}
  void OnClosing(std::function<bool()>) override {}
};

// Notifications end up in the log. Nobody can click them there, so the response callback is
// dropped.
class loggedNotifier final : public shell::Notifier {
 public:
  base::Status Send(std::string_view title, std::string_view body,
                    const shell::NotificationData&) override {
    base::log::Logf("notification: {}: {}", title, body);
    return base::Ok();
  }
  void OnResponse(std::function<void(const shell::NotificationData&)>) override {}
};

// Autostart as a flag that is lost with the process; nothing is registered with the system.
class memoryAutostart final : public shell::Autostart {
 public:
  base::Result<bool> IsEnabled() override { return enabled_.load(); }
  base::Status Enable() override {
    enabled_ = true;
    return base::Ok();
  }
  base::Status Disable() override {
    enabled_ = false;
    return base::Ok();
  }

 private:
  std::atomic<bool> enabled_{false};
};

// The result points into the same bytes, so it is valid only as long as the request it was taken
// from.
std::string_view view(beast::string_view s) {
  return {s.data(), s.size()};
}

inline constexpr std::string_view kDownloadPrefix = "/download/";

// A download's answer written as the pieces arrive: the head at Begin, then the body as it
// comes. With the server's length it is sent as Content-Length (a short body then shows as a
// failed download); without, chunked, whose closing chunk only a complete transfer writes.
class socketSink final : public shell::DownloadSink {
 public:
  explicit socketSink(tcp::socket& socket) : socket_(socket) {}

  // A negative total means that the length is unknown and selects chunked coding: 1500 gives
  // "Content-Length: 1500", -1 gives "Transfer-Encoding: chunked".
  base::Status Begin(std::string_view name, std::string_view contentType, int64_t total) override {
    chunked_ = total < 0;
    std::string head = "HTTP/1.1 200 OK\r\n";
    std::string type(contentType.empty() ? "application/octet-stream" : contentType);
    // A CR or LF inside the type would start a new header line. The cast keeps bytes from 0x80 up,
    // which as a signed char would be negative and be erased too.
    std::erase_if(type, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    head += "Content-Type: " + type + "\r\n";
    head += "Content-Disposition: " + shell::AttachmentDisposition(name) + "\r\n";
    head += chunked_ ? std::string("Transfer-Encoding: chunked\r\n")
                     : fmt::format("Content-Length: {}\r\n", total);
    head += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    head += "Connection: close\r\n\r\n";
    // Set before the write, so that even a head that failed halfway counts as begun and
    // serveDownload does not put a second answer behind it.
    begun_ = true;
    return send(head);
  }

  base::Status Write(std::string_view piece) override {
    if (!chunked_) return send(piece);
    // A chunk is its size in hexadecimal, the bytes and a line break: 26 bytes go out as "1a",
    // CRLF, the piece, CRLF.
    TRY(send(fmt::format("{:x}\r\n", piece.size())));
    TRY(send(piece));
    return send("\r\n");
  }

  // The closing chunk of a complete chunked answer.
  base::Status End() { return chunked_ ? send("0\r\n\r\n") : base::Ok(); }
  bool begun() const { return begun_; }

 private:
  // Blocks until all bytes are handed to the system or the connection fails, so a slow reader
  // slows down whoever produces the pieces.
  base::Status send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) return base::Fail(base::Errorf("webhost: write: {}", ec.message()));
    return base::Ok();
  }

  tcp::socket& socket_;
  bool chunked_ = false;
  bool begun_ = false;
};

}  // namespace

base::Result<ListenAddress> ParseListen(std::string_view text) {
  // The last colon separates the port, because an IPv6 host has colons itself: "[::1]:8080" gives
  // the host "::1" and the port 8080.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Fail(base::Errorf("webhost: --listen wants HOST:PORT, got {}", text));
  }
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  // Only numeric addresses parse, so a name such as "localhost" is refused here as well.
  auto addr = asio::ip::make_address(host, ec);
  if (ec || !addr.is_loopback()) {
    return base::Fail(base::Errorf("webhost: --listen must name a loopback address, got {}", text));
  }
  std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  // At most five digits keep the sum below at 99999 or less, far from overflow; the range check
  // after the loop then refuses 65536 and up. Port 0 is allowed and lets the system choose.
  if (portText.empty() || portText.size() > 5) {
    return base::Fail(base::Errorf("webhost: bad port in {}", text));
  }
  for (char c : portText) {
    if (c < '0' || c > '9') return base::Fail(base::Errorf("webhost: bad port in {}", text));
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return base::Fail(base::Errorf("webhost: bad port in {}", text));
  return ListenAddress{host, static_cast<uint16_t>(port)};
}

struct WebApplication::Impl {
  struct Conn {
    std::thread thread;
    int fd = -1;
    std::atomic<bool> done{false};
  };

  shell::AppOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // The signals are caught from construction on. One that arrives before Run waits for them is
  // queued by Asio instead of ending the process.
  asio::signal_set signals{io, SIGINT, SIGTERM};
  std::string secret = NewSecret();
  std::string urlHost;
  // Parent of the context of every bridge call and download; cancelling it tells all of them to
  // end.
  base::Context appCtx = base::Context::Background().Child();
  std::unique_ptr<Bridge> bridge;
  std::shared_ptr<shell::Notifier> notifier = std::make_shared<loggedNotifier>();
  std::shared_ptr<shell::Autostart> autostart = std::make_shared<memoryAutostart>();
  DownloadServer downloads;  // set before Run

  std::mutex mu;
  std::list<std::unique_ptr<Conn>> conns;  // guarded by mu
  bool stopping = false;                   // guarded by mu

  void accept();
  void startConn(tcp::socket socket);
  void serve(tcp::socket socket, Conn* conn);
  void closeConnections();
  void serveDownload(tcp::socket& socket, std::string_view token);
};

// The token is the whole authorisation of a download's address: one transfer, spent by the
// first request. Before the answer has begun, a refusal is a plain error answer.
void WebApplication::Impl::serveDownload(tcp::socket& socket, std::string_view token) {
  socketSink sink(socket);
  base::Status st = downloads(appCtx.Child(), token, sink);
  if (st) st = sink.End();
  base::log::Logf("webhost: download {}", st ? "done" : st.error().message());
  // Once the head is out no other status can be sent, and closing the connection is all that is
  // left to show a failure.
  if (st || sink.begun()) return;
  HttpAnswer a = Bridge::Error(404, st.error().message());
  http::response<http::string_body> res{http::status::not_found, 11};
  res.set(http::field::content_type, a.contentType);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(false);
  res.body() = a.body;
  res.prepare_payload();
  boost::system::error_code ec;
  http::write(socket, res, ec);
}

// Each accepted connection queues the next accept, so one is pending at a time and io.run has work
// until Quit.
void WebApplication::Impl::accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed by Quit
    startConn(std::move(socket));
    accept();
  });
}

void WebApplication::Impl::startConn(tcp::socket socket) {
  std::lock_guard lock(mu);
  // A socket that arrives after the stop is closed by its destructor; a thread started now would
  // be joined by nobody.
  if (stopping) return;
  // Join the threads of connections that have ended, so that they do not pile up.
  for (auto it = conns.begin(); it != conns.end();) {
    // A finished thread has only to return from serve, so the join under the lock is short.
    if ((*it)->done) {
      (*it)->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
  auto conn = std::make_unique<Conn>();
  // Read before the socket moves into the thread, since a moved-from socket has no descriptor. The
  // socket stays the owner; this number only serves closeConnections.
  conn->fd = socket.native_handle();
  // The pointer stays valid for the thread because the list holds the Conn by unique_ptr and lets
  // it go only after a join.
  Conn* c = conn.get();
  conn->thread =
      std::thread([this, s = std::move(socket), c]() mutable { serve(std::move(s), c); });
  conns.push_back(std::move(conn));
}

void WebApplication::Impl::serve(tcp::socket socket, Conn* conn) {
  // Kept across requests: a read may take in the beginning of the next request, which the next
  // parser must find here.
  beast::flat_buffer buffer;
  while (!appCtx.Done()) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    // The rest of the body is still unread and would be taken for the next request, so the
    // connection ends after this answer.
    if (ec == http::error::body_limit) {
      HttpAnswer a = Bridge::Error(413, "webhost: request body too large");
      http::response<http::string_body> res{http::status::payload_too_large, 11};
      res.set(http::field::content_type, a.contentType);
      res.body() = a.body;
      res.keep_alive(false);
      res.prepare_payload();
      http::write(socket, res, ec);
      break;
    }
    // Also the normal end: the browser closed the connection, or closeConnections shut down the
    // reading side.
    if (ec) break;
    const auto& req = parser.get();
    std::string_view target = view(req.target());
    // Everything behind the prefix is the token, so "/download/abc" hands on "abc". Without a
    // download server the request goes to the bridge like any other.
    if (req.method() == http::verb::get && target.starts_with(kDownloadPrefix) && downloads) {
      serveDownload(socket, target.substr(kDownloadPrefix.size()));
      break;  // the answer ends the connection
    }
    HttpAnswer a = bridge->Handle(appCtx.Child(), view(req.method_string()), target,
                                  view(req[kSecretHeader]), req.body());
    // Only the method's name and the status are logged, not the arguments; requests for page files
    // are not logged.
    if (target.starts_with(kBridgePrefix)) {
      base::log::Logf("webhost: {} {}", target.substr(kBridgePrefix.size()), a.status);
    }
    http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
    res.set(http::field::content_type, a.contentType);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    if (req.method() != http::verb::head) res.body() = std::move(a.body);
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  conn->done = true;
}

// Both callers cancel appCtx first, because the joins wait for calls still in progress, and the
// context is what tells those to end.
void WebApplication::Impl::closeConnections() {
  std::list<std::unique_ptr<Conn>> all;
  {
    std::lock_guard lock(mu);
    stopping = true;
    // Shutting down the reading side ends a read that waits for the next request, while an
    // answer being written (the one to QuitApp, say) still goes out. Each thread then sees
    // the application's context ended and closes its socket itself.
    for (auto& c : conns) {
      if (!c->done) ::shutdown(c->fd, SHUT_RD);
    }
    // Leaves the list empty, so the second call, from the destructor after Run, has nothing to
    // join.
    all.swap(conns);
  }
  for (auto& c : all) c->thread.join();
}

WebApplication::WebApplication(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Covers an application whose Run failed or was never called; destroying a Conn whose thread is
// still joinable would terminate the process.
WebApplication::~WebApplication() {
  impl_->appCtx.Cancel();
  impl_->closeConnections();
}

base::Result<std::unique_ptr<WebApplication>> WebApplication::Create(shell::AppOptions options,
                                                                     const ListenAddress& listen) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(listen.host, ec);
  if (ec) return base::Fail(base::Errorf("webhost: listen {}: {}", listen.host, ec.message()));
  tcp::endpoint ep(addr, listen.port);
  impl->acceptor.open(ep.protocol(), ec);
  // Lets a fixed port be bound again while connections of an earlier run linger in TIME_WAIT. Each
  // step runs only if those before it succeeded, so ec keeps the first failure.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  // Listening begins here, before Run, so Origin already knows the real port, and early
  // connections wait in the system's queue.
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return base::Fail(
        base::Errorf("webhost: listen {}:{}: {}", listen.host, listen.port, ec.message()));
  }
  // A URL needs brackets around an IPv6 host: "::1" becomes "[::1]".
  impl->urlHost = addr.is_v6() ? "[" + listen.host + "]" : listen.host;
  return std::unique_ptr<WebApplication>(new WebApplication(std::move(impl)));
}

std::shared_ptr<shell::Window> WebApplication::NewWindow(const shell::WindowOptions&) {
  return std::make_shared<noWindow>();
}

base::Status WebApplication::SetTray(const shell::TrayOptions&) {
  return base::Ok();
}

std::shared_ptr<shell::Notifier> WebApplication::Notifications() {
  return impl_->notifier;
}

std::shared_ptr<shell::Autostart> WebApplication::AutostartService() {
  return impl_->autostart;
}

base::Status WebApplication::Run() {
  Impl& m = *impl_;
  // The services start before the first accept, so no request reaches one that has not been
  // started.
  for (const auto& s : m.options.services) {
    if (auto st = s->ServiceStartup(m.appCtx); !st) {
      return base::Fail(base::Wrapf(st.error(), "service startup: {}", st.error()));
    }
  }
  m.bridge = std::make_unique<Bridge>(m.secret, m.options.services, m.options.assets);
  // An error means that Quit cancelled the wait, and then there is nothing left to do.
  m.signals.async_wait([this](boost::system::error_code ec, int) {
    if (!ec) Quit();
  });
  m.accept();
  // The port is asked of the acceptor because port 0 may have been requested. The secret sits in
  // the fragment, which browsers do not send to the server.
  std::printf("http://%s:%u/#secret=%s\n", m.urlHost.c_str(), m.acceptor.local_endpoint().port(),
              m.secret.c_str());
  // Into a pipe standard output is fully buffered, and a reader waiting for the address would
  // otherwise not get it.
  std::fflush(stdout);

  m.io.run();

  // The order matters: the connection threads call into the services, so they must be gone before
  // ServiceShutdown.
  m.appCtx.Cancel();
  m.closeConnections();
  for (const auto& s : m.options.services) s->ServiceShutdown();
  return base::Ok();
}

// The acceptor must be open, since local_endpoint throws on a closed one: call this after Create
// and before Quit.
std::string WebApplication::Origin() const {
  return fmt::format("http://{}:{}", impl_->urlHost, impl_->acceptor.local_endpoint().port());
}

void WebApplication::SetDownloadServer(DownloadServer serve) {
  impl_->downloads = std::move(serve);
}

// Can be called from a connection thread, such as the one serving QuitApp. The work is posted
// because the acceptor and signals belong to the thread in Run, and the caller returns at once and
// can still send its answer.
void WebApplication::Quit() {
  asio::post(impl_->io, [m = impl_.get()] {
    boost::system::error_code ignored;
    m->acceptor.close(ignored);
    m->signals.cancel(ignored);
    m->io.stop();
  });
}

}  // namespace webhost
