/*
 * Runs a real HTTP and WebSocket endpoint in-process so that tests can play the server. One thread
 * accepts connections and gives each a thread running serveConn, which loops over plain requests
 * until an upgrade turns the connection over to the script. Handlers, recorded upgrades and live
 * descriptors sit in Impl under one mutex, and handlers are copied out before they run. Tests
 * should install handlers before the client connects, since each request uses what is set at that
 * moment.
 */
#include "node/testing/script_server.h"

#include <sys/socket.h>

#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace node::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Holds only a reference: the stream lives in serveConn's frame, so a script must not keep the
// peer after it returns.
class beastPeer final : public ScriptPeer {
 public:
  explicit beastPeer(websocket::stream<tcp::socket>& ws) : ws_(ws) {}
  std::optional<std::string> Read() override {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      // Only a close frame from the other side fills in the code and reason; other errors end the
      // reading with code_ still 0.
      if (ec == websocket::error::closed) {
        code_ = ws_.reason().code;
        reason_ = std::string(ws_.reason().reason.c_str());
      }
      return std::nullopt;
    }
    return beast::buffers_to_string(buf.data());
  }
  bool Write(const std::string& text) override {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    return !ec;
  }
  // Blocks until the connection is finished. The answer is consumed here and not recorded, so
  // CloseCode keeps its earlier value.
  void Close(uint16_t code, const std::string& reason) override {
    beast::error_code ec;
    ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
    // Drain until the device's close answer arrives or the connection ends.
    while (!ec) {
      beast::flat_buffer buf;
      ws_.read(buf, ec);
    }
  }
  // Works on the TCP socket beneath the WebSocket layer, so no close frame is sent and the device
  // sees the connection break off.
  void Drop() override {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }
  int CloseCode() const override { return code_; }
  std::string CloseReason() const override { return reason_; }

 private:
  websocket::stream<tcp::socket>& ws_;
  int code_ = 0;
  std::string reason_;
};

}  // namespace

std::string ScriptRequest::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

// Blocks without a time limit; text that is not a JSON object is skipped like any other type.
std::optional<base::Json> ScriptPeer::ReadType(const std::string& type) {
  while (auto text = Read()) {
    auto j = base::ParseJson(*text);
    if (j && j->is_object() && j->value("type", "") == type) return *j;
  }
  return std::nullopt;
}

std::optional<base::Json> ScriptPeer::Welcome(const std::string& connectionID,
                                              const std::string& body) {
  auto hello = ReadType("hello");
  if (!hello) return std::nullopt;
  Write(ServerFrame("welcome", connectionID, body));
  return hello;
}

// Joins the text without escaping, so the type and id must need none and the body must already be
// JSON. For example ("ping", "c1", "{}") gives
// {"v":1,"type":"ping","message_id":"srv-1","connection_id":"c1","body":{}}.
std::string ServerFrame(const std::string& type, const std::string& connectionID,
                        const std::string& body) {
  std::string out = R"({"v":1,"type":")" + type + R"(","message_id":"srv-1")";
  if (!connectionID.empty()) out += R"(,"connection_id":")" + connectionID + "\"";
  return out + R"(,"body":)" + body + "}";
}

struct ScriptServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int listenFd = -1;
  std::thread acceptThread;

  mutable std::mutex mu;
  HttpHandler http;
  UpgradeHandler upgrade;
  Script script;
  std::vector<ScriptRequest> upgrades;
  std::set<int> liveFds;
  std::vector<std::thread> conns;
  bool stopping = false;

  // Returns a copy so that the caller runs a handler without holding mu; a handler may then call
  // OnHttp or Upgrades without deadlock.
  template <typename T>
  T get(const T& field) {
    std::lock_guard lock(mu);
    return field;
  }
};

namespace {

ScriptRequest convert(const http::request<http::string_body>& req) {
  ScriptRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& f : req) {
    std::string name(f.name_string());
    // Lower-cased because Header looks names up exactly; a repeated header keeps its last value.
    // The unsigned char cast keeps tolower defined for bytes above 127.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  r.body = req.body();
  return r;
}

void writeReply(tcp::socket& sock, const ScriptReply& reply, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(keepAlive);
  res.body() = reply.body;
  // Sets Content-Length from the body, so it must come after the body is assigned.
  res.prepare_payload();
  beast::error_code ec;
  http::write(sock, res, ec);
}

}  // namespace

ScriptServer::ScriptServer() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  // Port 0 lets the system pick a free port, which URL reads back. The socket listens before the
  // constructor returns, so clients can connect at once.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(ep);
  s.acceptor.listen();
  s.listenFd = s.acceptor.native_handle();
  s.acceptThread = std::thread([this, &s] {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(s.io);
      s.acceptor.accept(sock, ec);
      // The stopping check and the insertion share one lock: either the destructor finds this
      // descriptor in liveFds or this thread sees stopping and leaves.
      std::lock_guard lock(s.mu);
      if (ec || s.stopping) return;
      int fd = sock.native_handle();
      s.liveFds.insert(fd);
      s.conns.emplace_back([this, &s, fd, sock = std::move(sock)]() mutable {
        serveConn(s, std::move(sock));
        std::lock_guard l(s.mu);
        s.liveFds.erase(fd);
      });
    }
  });
}

ScriptServer::~ScriptServer() {
  Impl& s = *impl_;
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    ::shutdown(s.listenFd, SHUT_RDWR);
    for (int fd : s.liveFds) ::shutdown(fd, SHUT_RDWR);
  }
  // The accept thread is joined first so that conns can no longer grow when it is taken below.
  s.acceptThread.join();
  {
    std::lock_guard lock(s.mu);
    conns = std::move(s.conns);
  }
  // Joined without the lock, because each connection thread needs mu to erase its descriptor
  // before it can end.
  for (auto& t : conns) t.join();
}

template <typename Socket>
void ScriptServer::serveConn(Impl& s, Socket sock) {
  beast::flat_buffer buf;
  // Checked once per connection: switching it off later does not release one already held here.
  // Input is discarded until the client or the destructor ends the socket.
  if (blackHole_) {
    beast::error_code ec;
    char sink[256];
    while (!ec) sock.read_some(asio::buffer(sink), ec);
    return;
  }
  // Serves requests in turn on a keep-alive connection. buf lives outside the loop because a read
  // may already hold the start of the next request.
  for (;;) {
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(sock, buf, req, ec);
    if (ec) return;
    ScriptRequest r = convert(req);
    if (websocket::is_upgrade(req)) {
      std::optional<ScriptReply> refusal;
      {
        std::lock_guard lock(s.mu);
        // Recorded before the decision, so refused upgrades are listed too.
        s.upgrades.push_back(r);
      }
      // Without an upgrade handler, refusal stays empty and the upgrade is accepted.
      if (auto up = s.get(s.upgrade)) refusal = up(r);
      if (refusal) return writeReply(sock, *refusal, false);
      websocket::stream<tcp::socket> ws(std::move(sock));
      ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(http::field::sec_websocket_protocol, "quillmere.node.v1");
      }));
      // 4 << 20 is 4194304 bytes (4 MiB); a longer message makes Read return nullopt.
      ws.read_message_max(4 << 20);
      ws.accept(req, ec);
      if (ec) return;
      beastPeer peer(ws);
      // The connection ends when the script returns, or right after the handshake if none is set.
      if (auto script = s.get(s.script)) script(peer);
      return;
    }
    auto handler = s.get(s.http);
    ScriptReply reply = handler ? handler(r) : ScriptReply{404, "{}"};
    writeReply(sock, reply, req.keep_alive());
    if (!req.keep_alive()) return;
  }
}

std::string ScriptServer::URL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void ScriptServer::OnHttp(HttpHandler h) {
  std::lock_guard lock(impl_->mu);
  impl_->http = std::move(h);
}
void ScriptServer::OnUpgrade(UpgradeHandler h) {
  std::lock_guard lock(impl_->mu);
  impl_->upgrade = std::move(h);
}
void ScriptServer::OnSocket(Script sc) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(sc);
}
std::vector<ScriptRequest> ScriptServer::Upgrades() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgrades;
}

}  // namespace node::testing
