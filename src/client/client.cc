#include "client/client.h"

#include <chrono>

#include "base/json.h"
#include "client/base_url.h"
#include "client/uri.h"

namespace client {

namespace {

// Time limit of a JSON request whose context carries no deadline.
constexpr auto kJSONRequestTimeout = std::chrono::seconds(20);
constexpr size_t kJSONAnswerLimit = 4 * 1024 * 1024;
constexpr size_t kRegisterAnswerLimit = 1024 * 1024;

struct hostAndScheme {
  std::string scheme;
  std::string host;
};

std::optional<hostAndScheme> splitURL(std::string_view text) {
  auto u = ParseURI(text);
  if (!u) return std::nullopt;
  std::string scheme(u->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hostAndScheme{scheme, std::string(u->encoded_host_address())};
}

base::Error serverError(int status) {
  return base::Wrapf(ErrServer, "{}: HTTP {}", ErrServer, status);
}

}  // namespace

base::Result<RedirectDecision> checkRedirect(std::string_view base, std::string_view target) {
  auto from = splitURL(base);
  if (!from) return RedirectDecision::UseLastResponse;
  auto to = splitURL(target);
  bool sameHost = to && to->host == from->host;
  bool downgrade = to && from->scheme == "https" && to->scheme != "https";
  if (!sameHost || downgrade) {
    return base::Fail(base::Errorf("client: redirect уводит токен с {} на {}", base, target));
  }
  return RedirectDecision::Follow;
}

base::Result<std::shared_ptr<const Client>> Client::Create(std::string_view address,
                                                           std::string token,
                                                           TransportOptions options) {
  std::string base = TRY(NormalizeBaseURL(address));
  return std::shared_ptr<const Client>(
      new Client(std::move(base), std::move(token), HttpTransport::Create(std::move(options))));
}

base::Result<Response> Client::send(const base::Context& ctx, HttpRequest req) const {
  if (auto ok = validateRequest(req); !ok) {
    return base::Fail(base::Wrapf(ok.error(), "client: build request: {}", ok.error()));
  }
  std::string base = base_;
  auto policy = [base](const std::string& target) { return checkRedirect(base, target); };
  auto resp = http_->RoundTrip(ctx, std::move(req), policy);
  if (!resp) {
    // The request's time ran out before an answer came: the server, not the network, failed.
    if (base::Is(resp.error(), base::ErrDeadlineExceeded)) {
      return base::Fail(base::Error::Wrap(resp.error(), "client: сервер не отвечает"));
    }
    if (base::Is(resp.error(), ErrStalled)) return resp;
    return base::Fail(base::Wrapf(resp.error(), "client: сеть недоступна: {}", resp.error()));
  }
  return resp;
}

base::Result<Response> Client::Do(const base::Context& ctx, std::string_view method,
                                  std::string_view path, std::string_view contentType,
                                  std::optional<std::string> body,
                                  const std::map<std::string, std::string>& headers,
                                  std::chrono::milliseconds idleLimit) const {
  HttpRequest req{std::string(method), base_ + std::string(path), {}, std::move(body)};
  req.idleLimit = idleLimit;
  req.headers.Set("Authorization", "Bearer " + token_);
  if (!contentType.empty()) req.headers.Set("Content-Type", std::string(contentType));
  for (const auto& [name, value] : headers) {
    if (!value.empty()) req.headers.Set(canonicalHeaderKey(name), value);
  }
  return send(ctx, std::move(req));
}

base::Result<Response> Client::DoStreamed(const base::Context& ctx, std::string_view method,
                                          std::string_view path, std::string_view contentType,
                                          int64_t length, BodySource source,
                                          const std::map<std::string, std::string>& headers,
                                          std::chrono::milliseconds idleLimit) const {
  HttpRequest req{std::string(method), base_ + std::string(path), {}, std::nullopt};
  req.idleLimit = idleLimit;
  req.bodySource = std::move(source);
  req.bodyLength = length;
  req.headers.Set("Authorization", "Bearer " + token_);
  if (!contentType.empty()) req.headers.Set("Content-Type", std::string(contentType));
  for (const auto& [name, value] : headers) {
    if (!value.empty()) req.headers.Set(canonicalHeaderKey(name), value);
  }
  return send(ctx, std::move(req));
}

base::Result<std::string> Client::getJSON(const base::Context& parent,
                                          std::string_view path) const {
  base::Context ctx = parent.Deadline() ? parent : parent.WithTimeout(kJSONRequestTimeout);
  HttpRequest req{"GET", base_ + std::string(path), {}, std::nullopt};
  req.headers.Set("Authorization", "Bearer " + token_);
  req.headers.Set("Accept", "application/json");
  Response resp = TRY(send(ctx, std::move(req)));
  auto body = resp.ReadAtMost(kJSONAnswerLimit);
  resp.Close();
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "client: чтение ответа: {}", body.error()));
  }
  int status = resp.status();
  if (status == 401 || status == 403) return base::Fail(ErrUnauthorized);
  if (status >= 400) return base::Fail(serverError(status));
  return std::move(*body);
}

namespace {

template <typename T>
base::Result<T> decodedAnswer(base::Result<T> decoded) {
  if (!decoded) {
    return base::Fail(
        base::Wrapf(decoded.error(), "client: некорректный ответ сервера: {}", decoded.error()));
  }
  return decoded;
}

}  // namespace

base::Result<Capabilities> Client::Capabilities(const base::Context& ctx) const {
  std::string body = TRY(getJSON(ctx, "/api/v1/desktop/capabilities"));
  ::client::Capabilities caps = TRY(decodedAnswer(decodeCapabilities(body)));
  if (caps.api_major != 1 || !hasVersion(caps.desktop_chat, 1)) {
    return base::Fail(ErrIncompatible);
  }
  return caps;
}

base::Result<Me> Client::Me(const base::Context& ctx) const {
  std::string body = TRY(getJSON(ctx, "/api/v1/auth/validate"));
  ::client::Me me = TRY(decodedAnswer(decodeMe(body)));
  if (me.user_id == 0) return base::Fail(base::Error("client: сервер не вернул пользователя"));
  return me;
}

base::Result<std::vector<Agent>> Client::Agents(const base::Context& ctx) const {
  std::string body = TRY(getJSON(ctx, "/api/v1/agents"));
  return decodedAnswer(decodeAgents(body));
}

base::Result<RegisterNodeResponse> Client::RegisterNode(const base::Context& ctx,
                                                        const RegisterNodeRequest& r) const {
  HttpRequest req{"POST", base_ + "/api/v1/nodes", {}, base::WriteJson(registerNodeRequestJson(r))};
  req.headers.Set("Authorization", "Bearer " + token_);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  Response resp = TRY(send(ctx, std::move(req)));
  auto body = resp.ReadAtMost(kRegisterAnswerLimit);
  resp.Close();
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "client: чтение ответа: {}", body.error()));
  }
  int status = resp.status();
  if (status == 201) {
    auto decoded = decodeRegisterNodeResponse(*body);
    if (!decoded) {
      return base::Fail(base::Wrapf(decoded.error(), "client: некорректный ответ регистрации: {}",
                                    decoded.error()));
    }
    if (decoded->node_id.empty() || decoded->credential.empty()) {
      return base::Fail(base::Error("client: сервер не вернул node_id/credential"));
    }
    return decoded;
  }
  if (status == 409) return base::Fail(ErrInstallationRevoked);
  if (status == 401 || status == 403) return base::Fail(ErrUnauthorized);
  if (status < 400) {
    return base::Fail(base::Errorf("client: неожиданный статус регистрации: HTTP {}", status));
  }
  return base::Fail(serverError(status));
}

}  // namespace client
