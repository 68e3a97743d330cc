#include "node/channel/channel_conn.h"

#include <openssl/ssl.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "base/encoding.h"
#include "client/proxy.h"

namespace node {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

using plainStream = websocket::stream<beast::tcp_stream>;
using secureStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// How a blocking operation ended.
enum class waitEnd { Completed, Deadline, Context };

struct OpState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;
};

using doneFn = std::function<void(beast::error_code)>;

base::Error netError(std::string_view what, const beast::error_code& ec) {
  return base::Errorf("{}: {}", what, ec.message());
}

}  // namespace

struct WsConn::Impl {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::optional<ssl::context> tls;
  std::unique_ptr<plainStream> plain;
  std::unique_ptr<secureStream> secure;

  Impl() : thread([this] { io.run(); }) {}
  ~Impl() {
    drop();
    work.reset();
    thread.join();
  }

  beast::tcp_stream& lowest() {
    return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*secure);
  }

  template <typename Fn>
  void withStream(Fn&& fn) {
    if (plain) {
      fn(*plain);
    } else {
      fn(*secure);
    }
  }

  void drop() {
    asio::post(io, [this] {
      beast::error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
      lowest().socket().close(ignored);
    });
  }

  // Starts an operation on the I/O thread and waits until it completes, `deadline` passes or
  // `ctx` ends. In the last two cases the connection is dropped and the operation's (aborted)
  // completion is still awaited, so nothing it uses is released while it runs.
  std::pair<beast::error_code, waitEnd> run(const base::Context& ctx,
                                            std::optional<SteadyTime> deadline,
                                            std::function<void(doneFn)> start) {
    auto st = std::make_shared<OpState>();
    asio::post(io, [st, start = std::move(start)] {
      start([st](beast::error_code ec) {
        std::lock_guard lock(st->mu);
        st->done = true;
        st->ec = ec;
        st->cv.notify_all();
      });
    });
    base::DoneRegistration reg = ctx.OnDone([st] {
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock lock(st->mu);
    waitEnd end = waitEnd::Completed;
    while (!st->done) {
      if (ctx.Done()) {
        end = waitEnd::Context;
        break;
      }
      if (!deadline) {
        st->cv.wait(lock);
      } else if (st->cv.wait_until(lock, *deadline) == std::cv_status::timeout && !st->done) {
        end = waitEnd::Deadline;
        break;
      }
    }
    if (!st->done) {
      lock.unlock();
      drop();
      lock.lock();
      st->cv.wait(lock, [&] { return st->done; });
    }
    return {st->ec, end};
  }
};

namespace {

struct ParsedURL {
  bool secure = false;
  std::string host, port, hostHeader, target;
};

base::Result<ParsedURL> parseURL(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return base::Fail(base::Errorf("bad address {}: {}", url, u.error().message()));
  ParsedURL p;
  std::string scheme(u->scheme());
  if (scheme == "wss") {
    p.secure = true;
  } else if (scheme != "ws") {
    return base::Fail(base::Errorf("bad address {}: scheme {}", url, scheme));
  }
  p.host = std::string(u->encoded_host());
  if (p.host.starts_with('[') && p.host.ends_with(']'))
    p.host = p.host.substr(1, p.host.size() - 2);
  p.port = u->has_port() ? std::string(u->port()) : (p.secure ? "443" : "80");
  p.hostHeader = std::string(u->encoded_host_and_port());
  p.target = std::string(u->encoded_resource());
  if (p.target.empty()) p.target = "/";
  return p;
}

struct ParsedProxy {
  std::string host, port, display, authorization;
};

// An HTTP proxy's address; its user and password become a Basic Proxy-Authorization.
base::Result<ParsedProxy> parseProxy(const std::string& proxy) {
  auto u = boost::urls::parse_uri(proxy);
  std::string display = client::ProxyForDisplay(proxy);
  if (!u) return base::Fail(base::Errorf("proxy {}: address not readable", display));
  if (u->scheme() != "http") {
    return base::Fail(
        base::Errorf("proxy {}: only http:// proxies can carry the channel", display));
  }
  ParsedProxy p;
  p.display = display;
  p.host = std::string(u->encoded_host());
  if (p.host.starts_with('[') && p.host.ends_with(']'))
    p.host = p.host.substr(1, p.host.size() - 2);
  p.port = u->has_port() ? std::string(u->port()) : "1080";  // libcurl's default proxy port
  if (u->has_userinfo()) {
    p.authorization =
        "Basic " + base::EncodeBase64(std::string(u->user()) + ":" + std::string(u->password()));
  }
  return p;
}

// The status code of an HTTP answer's first line ("HTTP/1.1 200 Connection established"), or
// 0 when it is not one.
int statusOf(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.")) return 0;
  size_t sp = answer.find(' ');
  if (sp == std::string_view::npos || sp + 4 > answer.size()) return 0;
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return 0;
    code = code * 10 + (answer[i] - '0');
  }
  return code;
}

constexpr size_t kMaxProxyAnswer = 16384;

}  // namespace

WsConn::WsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConn::~WsConn() = default;

std::expected<std::unique_ptr<WsConn>, WsDialFailure> WsConn::Dial(const base::Context& ctx,
                                                                   const WsDialRequest& req) {
  auto fail = [](base::Error e, int status = 0) {
    return std::unexpected(WsDialFailure{status, std::move(e)});
  };
  auto url = parseURL(req.Url);
  if (!url) return fail(url.error());

  auto impl = std::make_unique<Impl>();
  Impl& c = *impl;
  if (url->secure) {
    c.tls.emplace(ssl::context::tls_client);
    beast::error_code ec;
    if (req.CaFile.empty()) {
      c.tls->set_default_verify_paths(ec);
    } else {
      c.tls->load_verify_file(req.CaFile, ec);
    }
    if (ec) return fail(netError("tls roots", ec));
    c.tls->set_verify_mode(ssl::verify_peer);
    c.secure = std::make_unique<secureStream>(c.io, *c.tls);
    c.secure->next_layer().set_verify_callback(ssl::host_name_verification(url->host));
    if (!SSL_set_tlsext_host_name(c.secure->next_layer().native_handle(), url->host.c_str())) {
      return fail(base::Error("tls: server name not accepted"));
    }
  } else {
    c.plain = std::make_unique<plainStream>(c.io);
  }

  auto ended = [&](waitEnd end, const beast::error_code& ec, std::string_view what) {
    return end == waitEnd::Context ? ctx.Err() : netError(what, ec);
  };

  // Through a proxy, the connection goes to the proxy, which resolves the server's name.
  std::optional<ParsedProxy> proxy;
  if (!req.Proxy.empty()) {
    auto parsed = parseProxy(req.Proxy);
    if (!parsed) return fail(parsed.error());
    proxy = std::move(*parsed);
  }
  const std::string& peerHost = proxy ? proxy->host : url->host;
  const std::string& peerPort = proxy ? proxy->port : url->port;
  std::string peerName = proxy ? "proxy " + proxy->display + ": " : "";

  // Name resolution.
  auto resolver = std::make_shared<tcp::resolver>(c.io);
  auto endpoints = std::make_shared<tcp::resolver::results_type>();
  auto [rec, rend] = c.run(ctx, std::nullopt, [&, resolver, endpoints](doneFn done) {
    resolver->async_resolve(peerHost, peerPort,
                            [endpoints, done](beast::error_code ec, tcp::resolver::results_type r) {
                              *endpoints = std::move(r);
                              done(ec);
                            });
  });
  if (rec || rend != waitEnd::Completed) {
    return fail(ended(rend, rec, peerName + "resolve " + peerHost));
  }

  auto [cec, cend] = c.run(ctx, std::nullopt, [&c, endpoints](doneFn done) {
    c.lowest().async_connect(*endpoints,
                             [done](beast::error_code ec, const tcp::endpoint&) { done(ec); });
  });
  if (cec || cend != waitEnd::Completed) return fail(ended(cend, cec, peerName + "connect"));

  if (proxy) {
    // The tunnel: CONNECT host:port, and an answer of 2xx with nothing after its headers.
    std::string authority =
        (url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host) + ":" +
        url->port;
    auto request = std::make_shared<std::string>("CONNECT " + authority +
                                                 " HTTP/1.1\r\nHost: " + authority + "\r\n");
    if (!proxy->authorization.empty()) {
      *request += "Proxy-Authorization: " + proxy->authorization + "\r\n";
    }
    *request += "\r\n";
    auto answer = std::make_shared<std::string>();
    auto [pec, pend] = c.run(ctx, std::nullopt, [&c, request, answer](doneFn done) {
      asio::async_write(c.lowest(), asio::buffer(*request),
                        [&c, request, answer, done](beast::error_code ec, size_t) {
                          if (ec) return done(ec);
                          asio::async_read_until(
                              c.lowest(), asio::dynamic_buffer(*answer, kMaxProxyAnswer),
                              "\r\n\r\n", [answer, done](beast::error_code e, size_t) { done(e); });
                        });
    });
    if (pend != waitEnd::Completed) return fail(ctx.Err());
    if (pec) return fail(netError(peerName + "CONNECT", pec));
    int status = statusOf(*answer);
    if (status == 407) {
      return fail(base::Errorf("proxy {} asks for authentication (HTTP 407)", proxy->display));
    }
    if (status < 200 || status > 299) {
      return fail(status == 0
                      ? base::Errorf("proxy {}: not an HTTP answer to CONNECT", proxy->display)
                      : base::Errorf("proxy {} refused CONNECT: HTTP {}", proxy->display, status));
    }
    if (!answer->ends_with("\r\n\r\n") || answer->find("\r\n\r\n") + 4 != answer->size()) {
      return fail(base::Errorf("proxy {}: data after its answer to CONNECT", proxy->display));
    }
  }
  // Frames go out at once: with Nagle's algorithm a frame written while the previous one
  // waits for its (delayed) acknowledgement would be held back up to 40 ms.
  {
    beast::error_code ignored;
    c.lowest().socket().set_option(tcp::no_delay(true), ignored);
  }

  if (c.secure) {
    auto [tec, tend] = c.run(ctx, std::nullopt, [&c](doneFn done) {
      c.secure->next_layer().async_handshake(ssl::stream_base::client,
                                             [done](beast::error_code ec) { done(ec); });
    });
    if (tec || tend != waitEnd::Completed) return fail(ended(tend, tec, "tls handshake"));
  }

  auto res = std::make_shared<websocket::response_type>();
  std::string authorization = req.Authorization, subprotocol = req.Subprotocol;
  size_t limit = req.ReadLimit;
  auto [hec, hend] =
      c.run(ctx, std::nullopt, [&c, &url, res, authorization, subprotocol, limit](doneFn done) {
        c.withStream([&](auto& ws) {
          ws.set_option(websocket::stream_base::decorator([=](websocket::request_type& r) {
            if (!authorization.empty()) r.set(http::field::authorization, authorization);
            if (!subprotocol.empty()) r.set(http::field::sec_websocket_protocol, subprotocol);
          }));
          if (limit > 0) ws.read_message_max(limit);
          ws.async_handshake(*res, url->hostHeader, url->target,
                             [done](beast::error_code ec) { done(ec); });
        });
      });
  if (hend != waitEnd::Completed) return fail(ctx.Err());
  if (hec) {
    int status = res->result_int();
    if (status != 0 && status != 101) {
      return fail(base::Errorf("HTTP {}", status), status);
    }
    return fail(netError("websocket handshake", hec));
  }
  std::string chosen(res->base()[http::field::sec_websocket_protocol]);
  if (!chosen.empty() && chosen != req.Subprotocol) {
    c.drop();
    return fail(base::Errorf("server chose subprotocol \"{}\"", chosen));
  }
  return std::unique_ptr<WsConn>(new WsConn(std::move(impl)));
}

base::Status WsConn::WriteText(const base::Context& ctx, std::string_view bytes) {
  auto text = std::make_shared<std::string>(bytes);
  Impl& c = *impl_;
  auto [ec, end] = c.run(ctx, std::nullopt, [&c, text](doneFn done) {
    c.withStream([&](auto& ws) {
      ws.text(true);
      ws.async_write(asio::buffer(*text), [text, done](beast::error_code e, size_t) { done(e); });
    });
  });
  if (end == waitEnd::Context) return base::Fail(ctx.Err());
  if (ec) return base::Fail(netError("write", ec));
  return base::Ok();
}

base::Result<std::string> WsConn::Read(const base::Context& ctx, std::chrono::nanoseconds idle) {
  auto buffer = std::make_shared<beast::flat_buffer>();
  Impl& c = *impl_;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<SteadyTime::duration>(idle);
  auto [ec, end] = c.run(ctx, deadline, [&c, buffer](doneFn done) {
    c.withStream([&](auto& ws) {
      ws.async_read(*buffer, [buffer, done](beast::error_code e, size_t) { done(e); });
    });
  });
  if (end == waitEnd::Context) return base::Fail(ctx.Err());
  if (end == waitEnd::Deadline) {
    return base::Fail(
        base::Errorf("nothing received for {} s",
                     std::chrono::duration_cast<std::chrono::duration<double>>(idle).count()));
  }
  if (ec) return base::Fail(netError("read", ec));
  return beast::buffers_to_string(buffer->data());
}

void WsConn::Close(uint16_t code, std::string_view reason) {
  Impl& c = *impl_;
  websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
  c.run(base::Context::Background(), std::chrono::steady_clock::now() + kCloseTimeout,
        [&c, why](doneFn done) {
          c.withStream(
              [&](auto& ws) { ws.async_close(why, [done](beast::error_code e) { done(e); }); });
        });
  c.drop();
}

void WsConn::Drop() {
  impl_->drop();
}

}  // namespace node
