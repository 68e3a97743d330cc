// The multipart builder of the page's forms: fields and file parts with names, file names and
// content types from the page. However hostile those texts, the body keeps its shape: the
// parts written, each with exactly the header lines written, none of them broken by a control
// character.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shell/multipart.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto created = shell::MultipartWriter::Create();
  check(created.has_value());
  shell::MultipartWriter& w = *created;
  std::vector<size_t> headerLines;
  while (in.remaining_bytes() > 0 && headerLines.size() < 16) {
    std::string name = in.ConsumeRandomLengthString(64);
    if (in.ConsumeBool()) {
      check(w.WriteField(name, in.ConsumeRandomLengthString(256)).has_value());
      headerLines.push_back(1);
      continue;
    }
    // A file part, as the API proxy builds it.
    std::string filename = in.ConsumeRandomLengthString(64);
    std::string contentType = in.ConsumeRandomLengthString(64);
    std::vector<std::pair<std::string, std::string>> header = {
        {"Content-Disposition", fmt::format("form-data; name=\"{}\"; filename=\"{}\"",
                                            shell::sanitizeMIMEHeaderToken(name),
                                            shell::sanitizeMIMEHeaderToken(filename))}};
    if (!contentType.empty()) {
      header.emplace_back("Content-Type", shell::dropControlCharacters(contentType));
    }
    check(w.WritePart(header, in.ConsumeRandomLengthString(256)).has_value());
    headerLines.push_back(header.size());
  }
  check(w.Close().has_value());
  std::string boundary = w.Boundary();
  std::string body = w.TakeBody();

  // Split at the delimiters: every part but the last closing one.
  std::string delimiter = "--" + boundary;
  check(body.starts_with(delimiter));
  check(body.ends_with("\r\n" + delimiter + "--\r\n") ||
        (headerLines.empty() && body == delimiter + "--\r\n"));
  std::vector<std::string> parts;
  size_t pos = delimiter.size();
  for (;;) {
    size_t next = body.find("\r\n" + delimiter, pos);
    if (next == std::string::npos) break;
    parts.push_back(body.substr(pos, next - pos));
    pos = next + 2 + delimiter.size();
  }
  check(parts.size() == headerLines.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    check(p.starts_with("\r\n"));
    size_t end = p.find("\r\n\r\n");
    check(end != std::string::npos);
    std::string header = p.substr(2, end - 2 + 2);  // every line with its CRLF
    size_t lines = 0;
    for (size_t at = 0; at < header.size();) {
      size_t eol = header.find("\r\n", at);
      check(eol != std::string::npos);
      for (size_t k = at; k < eol; ++k) check(static_cast<unsigned char>(header[k]) >= 32);
      ++lines;
      at = eol + 2;
    }
    check(lines == headerLines[i]);
  }
  return 0;
}
