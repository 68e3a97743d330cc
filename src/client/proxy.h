// Which proxy a connection to a server goes through: the one decision for the HTTP client and
// the node channel. The environment's variables are read as libcurl reads them:
//   - no_proxy (else NO_PROXY): "*", or a list of host names, domains (with or without a
//     leading dot, matching the name and every name under it), IP addresses and networks
//     ("10.0.0.0/8"), separated by commas or blanks, letters in any case: a match goes
//     directly;
//   - then the scheme's variable: http_proxy (lower case only, as libcurl, since HTTP_PROXY
//     can be set by a web server's request headers in CGI programs), https_proxy (else
//     HTTPS_PROXY) for https;
//   - then all_proxy (else ALL_PROXY).
// A value without a scheme is an HTTP proxy ("proxy:3128" is "http://proxy:3128"). A server on
// this machine (localhost, 127.0.0.0/8, ::1) is always reached directly: a proxy would receive
// its token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace client {

// The proxy for `url` ("https://host:port/..."), or nullopt for a direct connection.
std::optional<std::string> ProxyFor(std::string_view url);

// `proxy` without the user and password it may carry, for messages: "http://proxy:3128".
std::string ProxyForDisplay(std::string_view proxy);

}  // namespace client
