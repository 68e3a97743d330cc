/*
 * Builds the body by appending to one string. The first delimiter has no line break before it,
 * which first_ tracks, and closed_ makes further writes and a second Close fail. A caller creates
 * the writer, adds parts, closes it and then takes the body.
 */
#include "shell/multipart.h"

#include <openssl/rand.h>

#include <array>

#include <fmt/format.h>

namespace shell {

base::Result<MultipartWriter> MultipartWriter::Create() {
  std::array<unsigned char, 30> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return base::Fail(base::Error("random source unavailable"));
  }
  std::string boundary;
  // Two digits per byte, zero padded, so 30 bytes give 60 characters: 10 becomes "0a".
  for (unsigned char c : raw) boundary += fmt::format("{:02x}", c);
  return MultipartWriter(std::move(boundary));
}

void MultipartWriter::beginPart() {
  // The line break before a later delimiter belongs to the delimiter, not to the content of the
  // part it ends.
  body_ += first_ ? "--" : "\r\n--";
  body_ += boundary_;
  body_ += "\r\n";
  first_ = false;
}

base::Status MultipartWriter::WriteField(std::string_view name, std::string_view value) {
  std::string quoted;
  for (char c : dropControlCharacters(name)) {
    // The name a"b is written as a\"b, so the quote does not end the parameter.
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return WritePart({{"Content-Disposition", fmt::format("form-data; name=\"{}\"", quoted)}}, value);
}

base::Status MultipartWriter::WritePart(
    const std::vector<std::pair<std::string, std::string>>& header, std::string_view content) {
  if (closed_) return base::Fail(base::Error("multipart: writer is closed"));
  beginPart();
  for (const auto& [key, value] : header) {
    body_ += key;
    body_ += ": ";
    body_ += value;
    body_ += "\r\n";
  }
  // The empty line ends the header, even when no fields were given.
  body_ += "\r\n";
  body_ += content;
  return base::Ok();
}

base::Status MultipartWriter::Close() {
  if (closed_) return base::Fail(base::Error("multipart: writer is closed"));
  body_ += first_ ? "--" : "\r\n--";
  body_ += boundary_;
  body_ += "--\r\n";
  closed_ = true;
  return base::Ok();
}

std::string sanitizeMIMEHeaderToken(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Without the cast, UTF-8 bytes above 127 would be negative where char is signed, and would be
    // dropped.
    if (c != '"' && static_cast<unsigned char>(c) >= 32) out += c;
  }
  return out;
}

std::string dropControlCharacters(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 32) out += c;
  }
  return out;
}

}  // namespace shell
