/*
 * Turns a request's method, target, secret and body into a status, a content type and a body,
 * without touching the network. Handle splits on the path: the bridge prefix leads to call(),
 * which looks the name up in a table filled by the constructor, and other paths lead to file() and
 * the asset handler. Failures of a bridge call come back as JSON errors, a missing file as plain
 * text.
 */
#include "webhost/bridge.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json.h"
#include "shell/errors.h"

namespace webhost {
namespace {

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a guess matched. It needs equal lengths, hence the size check first.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Without a "?" or "#" the search gives npos and the whole target is kept; "/index.html?x=1"
// becomes "/index.html". Percent-escapes stay as they are.
std::string_view pathOf(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

}  // namespace

// Keeps the call functions but not the services, so whatever those functions refer to must outlive
// the Bridge. When two methods share a name, the later one replaces the earlier.
Bridge::Bridge(std::string secret, const std::vector<std::shared_ptr<shell::Service>>& services,
               shell::AssetHandler assets)
    : secret_(std::move(secret)), assets_(std::move(assets)) {
  for (const auto& s : services) {
    for (shell::Method& m : s->Methods()) methods_[m.name] = std::move(m.call);
  }
}

HttpAnswer Bridge::Error(int status, std::string_view message) {
  base::Json j = base::Json::object();
  j["error"] = std::string(message);
  return {status, "application/json; charset=utf-8", base::WriteJson(j)};
}

HttpAnswer Bridge::Handle(const base::Context& ctx, std::string_view method,
                          std::string_view target, std::string_view secret,
                          std::string_view body) const {
  std::string_view path = pathOf(target);
  if (path.starts_with(kBridgePrefix)) {
    // Checked before the verb and the name, so a caller without the secret gets 403 whether or not
    // the method exists.
    if (!sameSecret(secret, secret_)) return Error(403, "webhost: bridge secret required");
    if (method != "POST") return Error(405, "webhost: bridge calls are POST requests");
    return call(ctx, path.substr(kBridgePrefix.size()), body);
  }
  if (method != "GET" && method != "HEAD") return Error(405, "webhost: method not allowed");
  return file(path);
}

HttpAnswer Bridge::call(const base::Context& ctx, std::string_view name,
                        std::string_view body) const {
  auto it = methods_.find(name);
  if (it == methods_.end()) {
    return Error(404, fmt::format("webhost: unknown method {}", base::QuoteJson(name)));
  }
  auto args = base::ParseJson(body);
  if (!args || !args->is_array()) {
    // The parser's message is added for malformed JSON; a valid body of another type, such as
    // {"a":1}, gets the bare sentence.
    return Error(400, fmt::format("webhost: the body must be a JSON array of arguments{}",
                                  args ? "" : ": " + args.error().message()));
  }
  auto result = it->second(ctx, *args);
  if (!result) {
    // base::Is also recognises the error inside a wrapped one, so a method may add detail and
    // still be answered with 400.
    int status = base::Is(result.error(), shell::ErrBadArguments) ? 400 : 500;
    return Error(status, result.error().message());
  }
  return {200, "application/json; charset=utf-8", base::WriteJson(*result)};
}

HttpAnswer Bridge::file(std::string_view path) const {
  // The asset handler's paths have no leading "/".
  std::string_view name = path.starts_with('/') ? path.substr(1) : path;
  auto asset = assets_(name);
  // Whatever error the handler gives becomes a 404, and its message is not passed on.
  if (!asset) return {404, "text/plain; charset=utf-8", "not found\n"};
  return {200, asset->mime_type, std::move(asset->content)};
}

std::string NewSecret() {
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();
  std::string out;
  // The zero padding keeps two digits per byte, 0x0a as "0a", so the result has 64 characters
  // every time.
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace webhost
