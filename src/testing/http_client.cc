#include "testing/http_client.h"

#include <cctype>
#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace dztest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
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

}  // namespace dztest
