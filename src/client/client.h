// The client of the server's HTTP API. It holds the normalised server address and the user's
// API token, signs every request with the token, refuses redirects that would carry the token
// to another host or down from HTTPS, and maps answers to the fixed errors of errors.h.
//
// A Client is immutable after New and safe for use from several threads at once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/errors.h"
#include "client/http_transport.h"
#include "client/records.h"

namespace client {

// The redirect policy: a target on the same host name as `base` (ports aside) is followed,
// unless it steps from https down to http; anything else is refused with an error that names
// both addresses. When `base` does not parse, the redirect answer is returned as it is.
base::Result<RedirectDecision> checkRedirect(std::string_view base, std::string_view target);

class Client {
 public:
  // Normalises the address (its error is returned unchanged) and builds the client. The token
  // is not checked here.
  static base::Result<std::shared_ptr<const Client>> Create(std::string_view address,
                                                            std::string token,
                                                            TransportOptions options = {});

  const std::string& BaseURL() const { return base_; }

  // Sends one request to the address followed by `path`, signed with the token. `contentType`
  // is set when not empty; each extra header with a non-empty value is set last under its
  // canonical name (so it replaces one set before). No status is interpreted; the caller reads
  // the body with a cap of its own. The context bounds the whole exchange, body included;
  // an `idleLimit` above zero ends it with ErrStalled once nothing has moved for that long.
  base::Result<Response> Do(const base::Context& ctx, std::string_view method,
                            std::string_view path, std::string_view contentType,
                            std::optional<std::string> body,
                            const std::map<std::string, std::string>& headers,
                            std::chrono::milliseconds idleLimit = {}) const;

  // Do with a body of `length` bytes read from `source` as it is sent (see HttpRequest).
  base::Result<Response> DoStreamed(const base::Context& ctx, std::string_view method,
                                    std::string_view path, std::string_view contentType,
                                    int64_t length, BodySource source,
                                    const std::map<std::string, std::string>& headers,
                                    std::chrono::milliseconds idleLimit = {}) const;

  base::Result<::client::Capabilities> Capabilities(const base::Context& ctx) const;
  base::Result<::client::Me> Me(const base::Context& ctx) const;
  base::Result<std::vector<Agent>> Agents(const base::Context& ctx) const;
  base::Result<RegisterNodeResponse> RegisterNode(const base::Context& ctx,
                                                  const RegisterNodeRequest& req) const;

 private:
  Client(std::string base, std::string token, std::shared_ptr<HttpTransport> http)
      : base_(std::move(base)), token_(std::move(token)), http_(std::move(http)) {}

  // Sends a request and returns the answer, with the build and transport failures worded.
  base::Result<Response> send(const base::Context& ctx, HttpRequest req) const;
  // The shared routine of the JSON GET requests: status and body up to 4 MiB.
  base::Result<std::string> getJSON(const base::Context& ctx, std::string_view path) const;

  std::string base_;
  std::string token_;
  std::shared_ptr<HttpTransport> http_;
};

}  // namespace client
