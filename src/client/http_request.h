// The parts of an HTTP request that the transport sends: method, URL, header fields, body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace client {

// Header fields in the order they were added; names are compared without regard to case.
class Headers {
 public:
  // Replaces every field of that name with one field.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of the field, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  void Clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// "content-type" -> "Content-Type": each word capitalised. Names that are not valid header
// names are returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// A request body read piece by piece: fills the buffer and answers how many bytes it put there
// (0 only once the body has ended), or an error, which ends the transfer with it.
using BodySource = std::function<base::Result<size_t>(std::span<char>)>;

struct HttpRequest {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // Instead of `body`: a body of exactly `bodyLength` bytes taken from `bodySource` as the
  // transfer sends it, so that it is never held whole. Not repeated by a redirect.
  BodySource bodySource = {};
  int64_t bodyLength = 0;
  // When above zero: the transfer fails with ErrStalled once no byte has moved in either
  // direction for this long (waiting for the connection and the first answer included; time
  // in which the reader of the answer or the body source holds the transfer does not count).
  std::chrono::milliseconds idleLimit{0};
};

// Checks what would otherwise let the caller's text change the request's shape: the method and
// the header names must be tokens, header values must not hold line breaks or NUL, and the URL
// must parse. The error names the offending part.
base::Status validateRequest(const HttpRequest& req);

}  // namespace client
