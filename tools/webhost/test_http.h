// Test support: one blocking HTTP/1.1 request to a loopback port, as the page's calls reach
// the browser test host.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/json.h"

namespace webhost {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A status of 0 means that no complete answer arrived: connecting, writing or reading failed.
struct Answer {
  int status = 0;
  std::string body;
  std::string contentType;
  // A body that is not JSON gives a default Json instead of an error, so check the status first
  // where the difference matters.
  base::Json json() const { return base::ParseJson(body).value_or(base::Json()); }
};

// Opens a new connection for each call and reports network errors through the status, without
// throwing for them.
inline Answer request(uint16_t port, beast::http::verb method, const std::string& target,
                      const std::string& body = "",
                      const std::map<std::string, std::string>& headers = {}) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(90));
  Answer a;
  beast::error_code ec;
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return a;
  beast::http::request<beast::http::string_body> req(method, target, 11);
  req.set(beast::http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Sets Content-Length from the body, so it must follow the assignment above.
  req.prepare_payload();
  beast::http::write(stream, req, ec);
  if (ec) return a;
  beast::flat_buffer buf;
  beast::http::response_parser<beast::http::string_body> parser;
  // Raises Beast's default limit for response bodies to 64 MiB; a longer body makes the read fail
  // and leaves the status at 0.
  parser.body_limit(64 << 20);
  beast::http::read(stream, buf, parser, ec);
  if (ec) return a;
  a.status = parser.get().result_int();
  a.body = parser.get().body();
  a.contentType = std::string(parser.get()[beast::http::field::content_type]);
  return a;
}

}  // namespace webhost
