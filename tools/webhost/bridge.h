// The browser host's request handling without the network: the page's files and the calls of
// the bound methods. A call is POST /bridge/<qualified method name> with the JSON array of the
// arguments as body and the page's secret in X-Bridge-Secret; the answer is 200 with the JSON
// result, or an error status with {"error": message}.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "shell/host.h"

namespace webhost {

inline constexpr std::string_view kSecretHeader = "X-Bridge-Secret";
inline constexpr std::string_view kBridgePrefix = "/bridge/";

struct HttpAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
};

class Bridge {
 public:
  // `secret` must not be empty.
  Bridge(std::string secret, const std::vector<std::shared_ptr<shell::Service>>& services,
         shell::AssetHandler assets);

  // `target` is the request target (path and query), `secret` the X-Bridge-Secret header
  // (empty when absent). `ctx` bounds the call; the host ends it when it quits.
  HttpAnswer Handle(const base::Context& ctx, std::string_view method, std::string_view target,
                    std::string_view secret, std::string_view body) const;

  // The answers' JSON error body.
  static HttpAnswer Error(int status, std::string_view message);

 private:
  HttpAnswer call(const base::Context& ctx, std::string_view name, std::string_view body) const;
  HttpAnswer file(std::string_view path) const;

  std::string secret_;
  std::map<std::string, shell::MethodFn, std::less<>> methods_;
  shell::AssetHandler assets_;
};

// A new random secret: 32 bytes from the system's secure source as lowercase hex.
std::string NewSecret();

}  // namespace webhost
