// The rules for server addresses: HTTPS everywhere, plain HTTP only on this machine.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace client {

// Trims the text, checks it and returns it written back out without trailing slashes
// ("https://example.test/api/" becomes "https://example.test/api"). Fails with ErrBadURL or
// ErrInsecureURL.
base::Result<std::string> NormalizeBaseURL(std::string_view text);

// True when `host` (without port and brackets) is an IPv4 dotted quad in 127.0.0.0/8 or the
// IPv6 loopback address (also in its IPv4-mapped form).
bool hostIsLoopbackIP(std::string_view host);

// True when `host` names this machine: a loopback address as above, "localhost" or a name under
// it ("app.localhost"), letters in any case, with or without the final dot.
bool hostIsLoopback(std::string_view host);

}  // namespace client
