#include "client/base_url.h"

#include <algorithm>
#include <cctype>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/url.hpp>

#include "client/errors.h"
#include "client/uri.h"

namespace client {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

bool hostIsLoopbackIP(std::string_view host) {
  if (auto v4 = boost::urls::parse_ipv4_address(host)) {
    return (v4->to_uint() >> 24) == 127;
  }
  if (auto v6 = boost::urls::parse_ipv6_address(host)) {
    if (v6->is_loopback()) return true;
    if (v6->is_v4_mapped()) return v6->to_bytes()[12] == 127;
  }
  return false;
}

bool hostIsLoopback(std::string_view host) {
  if (hostIsLoopbackIP(host)) return true;
  std::string name = lower(host);
  if (name.ends_with('.')) name.pop_back();
  return name == "localhost" || name.ends_with(".localhost");
}

base::Result<std::string> NormalizeBaseURL(std::string_view text) {
  auto parsed = ParseURI(trimSpace(text));
  if (!parsed) return base::Fail(ErrBadURL);
  boost::urls::url u(*parsed);
  std::string scheme = lower(u.scheme());
  std::string host = std::string(u.encoded_host_address());
  if (scheme.empty() || host.empty() || u.has_userinfo()) return base::Fail(ErrBadURL);
  if (scheme == "http") {
    if (host != "localhost" && !hostIsLoopbackIP(host)) return base::Fail(ErrInsecureURL);
  } else if (scheme != "https") {
    return base::Fail(ErrBadURL);
  }
  if (u.has_query() || u.has_fragment()) return base::Fail(ErrBadURL);
  u.set_scheme(scheme);
  std::string out(u.buffer());
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace client
