// A multipart/form-data body built in memory: a random boundary, parts in the order they are
// added, each with its header fields, and the closing delimiter.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace shell {

class MultipartWriter {
 public:
  // Picks a random boundary of 60 hexadecimal digits.
  static base::Result<MultipartWriter> Create();

  const std::string& Boundary() const { return boundary_; }
  std::string FormDataContentType() const { return "multipart/form-data; boundary=" + boundary_; }

  // A plain field: Content-Disposition form-data with the name quoted (backslash and double
  // quote escaped by a backslash).
  base::Status WriteField(std::string_view name, std::string_view value);
  // A part with the given header fields, written in the order given.
  base::Status WritePart(const std::vector<std::pair<std::string, std::string>>& header,
                         std::string_view content);
  // Writes the closing delimiter; nothing may be added afterwards.
  base::Status Close();

  std::string&& TakeBody() { return std::move(body_); }

 private:
  explicit MultipartWriter(std::string boundary) : boundary_(std::move(boundary)) {}
  void beginPart();

  std::string boundary_;
  std::string body_;
  bool first_ = true;
  bool closed_ = false;
};

// Drops every double quote and every character below code 32 (carriage return and line feed
// included), so that the text cannot end its quoted header parameter or the header line.
std::string sanitizeMIMEHeaderToken(std::string_view text);

// Drops the characters below code 32, so that the text stays on its header line.
std::string dropControlCharacters(std::string_view text);

}  // namespace shell
