/*
 * Keeps header fields as an ordered list and checks a request's method, field names, values and
 * URL. Lookup, replacement and removal share one case-blind comparison, so a field keeps the
 * spelling it was added with. Adding checks nothing; bad names and values are caught when
 * validateRequest walks the request.
 */
#include "client/http_request.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "client/uri.h"

namespace client {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool isTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  // strchr also finds the list's terminating NUL, so NUL has to be excluded separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

}  // namespace

void Headers::Set(std::string name, std::string value) {
  // Del needs name before it is moved away. The new field goes to the end of the list, not into
  // the old one's place.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return equalFold(f.first, name); });
}

std::string canonicalHeaderKey(std::string_view name) {
  if (!isToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    // A dash makes the next character upper case: "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

base::Status validateRequest(const HttpRequest& req) {
  if (!isToken(req.method)) return base::Fail(base::Errorf("invalid method \"{}\"", req.method));
  for (const auto& [name, value] : req.headers.All()) {
    if (!isToken(name)) return base::Fail(base::Errorf("invalid header field name \"{}\"", name));
    // The explicit length 3 keeps NUL in the search set; otherwise the literal would end before
    // it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::Fail(base::Errorf("invalid header field value for \"{}\"", name));
    }
  }
  if (!ParseURI(req.url)) {
    return base::Fail(base::Errorf("invalid URL \"{}\"", req.url));
  }
  return base::Ok();
}

}  // namespace client
