#include "client/proxy.h"

#include <cstdlib>

#include <boost/asio/ip/address.hpp>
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

// Whether `host` is an IP address inside the network `entry` ("10.0.0.0/8", "fd00::/8").
bool inNetwork(const std::string& entry, const std::string& host) {
  size_t slash = entry.find('/');
  if (slash == std::string::npos) return false;
  boost::system::error_code ec1, ec2;
  auto net = boost::asio::ip::make_address(entry.substr(0, slash), ec1);
  auto ip = boost::asio::ip::make_address(host, ec2);
  if (ec1 || ec2 || net.is_v4() != ip.is_v4()) return false;
  int bits = 0;
  for (char c : entry.substr(slash + 1)) {
    if (c < '0' || c > '9' || bits > 128) return false;
    bits = bits * 10 + (c - '0');
  }
  std::vector<unsigned char> a, b;
  if (net.is_v4()) {
    auto x = net.to_v4().to_bytes(), y = ip.to_v4().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  } else {
    auto x = net.to_v6().to_bytes(), y = ip.to_v6().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  }
  if (bits > static_cast<int>(a.size() * 8)) return false;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xFF : (0xFF << (8 - bits)) & 0xFF;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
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
    if (e == "*" || e == host || inNetwork(e, host)) return true;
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
