#include "client/proxy.h"

#include <cstdlib>
#include <vector>

#include "client/base_url.h"
#include "client/uri.h"

namespace client {
namespace {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first of the variables that is set and not empty.
std::optional<std::string> variable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v && *v) return std::string(v);
  }
  return std::nullopt;
}

// Whether an entry of no_proxy names `host` (lower case, without brackets and final dot).
bool noProxyMatches(std::string_view list, const std::string& host) {
  std::string entry;
  auto matches = [&](std::string e) {
    while (e.starts_with('.')) e.erase(0, 1);
    while (e.ends_with('.')) e.pop_back();
    if (e.starts_with('[') && e.ends_with(']')) e = e.substr(1, e.size() - 2);
    e = asciiLower(e);
    if (e.empty()) return false;
    if (e == "*" || e == host) return true;
    return host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.';
  };
  for (char c : list) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (matches(entry)) return true;
      entry.clear();
    } else {
      entry += c;
    }
  }
  return matches(entry);
}

}  // namespace

std::optional<std::string> ProxyFor(std::string_view url) {
  auto u = ParseURI(url);
  if (!u) return std::nullopt;
  std::string host = asciiLower(u->host_address());
  while (host.ends_with('.')) host.pop_back();
  if (hostIsLoopback(host)) return std::nullopt;
  if (auto list = variable({"no_proxy", "NO_PROXY"}); list && noProxyMatches(*list, host)) {
    return std::nullopt;
  }
  std::string scheme = asciiLower(u->scheme());
  std::optional<std::string> proxy;
  if (scheme == "http") proxy = variable({"http_proxy"});
  if (scheme == "https") proxy = variable({"https_proxy", "HTTPS_PROXY"});
  if (!proxy) proxy = variable({"all_proxy", "ALL_PROXY"});
  if (!proxy) return std::nullopt;
  if (proxy->find("://") == std::string::npos) *proxy = "http://" + *proxy;
  return proxy;
}

std::string ProxyForDisplay(std::string_view proxy) {
  auto u = ParseURI(proxy);
  if (!u) return "(proxy address not readable)";
  std::string out = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
  return out;
}

}  // namespace client
