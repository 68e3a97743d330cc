// Parsing of absolute URIs for every check that looks at a URL's host.
#pragma once

#include <string_view>

#include <boost/url/url_view.hpp>

namespace client {

// Parses `text` as an absolute URI. Boost.URL 1.81 ends a host that begins like an IPv4 address
// at that address: it reads "http://127.0.0.1.evil.test/" as the host 127.0.0.1 followed by the
// path ".evil.test/", while libcurl and browsers connect to 127.0.0.1.evil.test. Text whose
// path does not start with a slash after the authority is therefore refused, so that no check
// sees a host other than the one the network layer connects to.
boost::system::result<boost::urls::url_view> ParseURI(std::string_view text);

}  // namespace client
