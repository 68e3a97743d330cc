// HTTP requests over libcurl. Redirects are followed by our own loop, so that a redirect policy
// can refuse one before anything is sent to the new address; at most kMaxRedirects are
// followed within one request. Answer bodies are streamed: the caller reads them with a cap of
// its own, and at most a small window of the body is held in memory ahead of the reader.
//
// The transport uses the environment's proxy settings (http_proxy, HTTPS_PROXY, NO_PROXY, as
// libcurl reads them), verifies certificates against the system's roots, keeps connections for
// reuse, sends no User-Agent and no Accept header unless the request sets one, and has no
// overall time limit: the request's context ends it (and, when the request sets one, its idle
// limit).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/http_request.h"

namespace client {

struct TransportOptions {
  // A PEM file of trusted certificate authorities that replaces the system's roots; empty in
  // the product. Tests trust their own authority through it.
  std::string caFile;
};

enum class RedirectDecision { Follow, UseLastResponse };
// Called with the absolute target of each redirect before it is followed. An error fails the
// request as a transport failure.
using RedirectPolicy = std::function<base::Result<RedirectDecision>(const std::string& target)>;

inline constexpr int kMaxRedirects = 10;

// An answer whose body is still being received. Move-only; closing (or destroying) it ends the
// transfer.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  const Headers& headers() const;

  // Reads up to buf.size() bytes of the body; 0 means the body has ended. Fails when the
  // transfer fails, the request's context ends, or nothing arrives for its idle limit.
  base::Result<size_t> Read(std::span<char> buf);
  // Reads until the body ends or `limit` bytes are in hand, whichever comes first.
  base::Result<std::string> ReadAtMost(size_t limit);
  void Close();

  struct Transfer;

 private:
  friend class HttpTransport;
  explicit Response(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
};

// Safe for concurrent use: each request has its own transfer; idle connection caches are
// pooled between requests.
class HttpTransport {
 public:
  static std::shared_ptr<HttpTransport> Create(TransportOptions options);

  // Sends the request and returns once the final answer's status and headers are in. Every
  // failure here is a transport failure (no answer, time-out, refused or broken redirect).
  base::Result<Response> RoundTrip(const base::Context& ctx, HttpRequest req,
                                   const RedirectPolicy& policy) const;

  struct Pool;

 private:
  explicit HttpTransport(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
};

}  // namespace client
