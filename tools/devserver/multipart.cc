/*
 * Splits an upload body into parts by searching for the boundary that the Content-Type header
 * names. ParseMultipart walks the body with one offset that moves from delimiter to delimiter, and
 * between two of them reads the header lines and copies the data. The helpers above it take header
 * text apart. A missing or broken delimiter fails the whole call, so a caller never gets a partial
 * list.
 */
#include "devserver/multipart.h"

#include <algorithm>
#include <cctype>

namespace devserver {
namespace {

constexpr size_t kMaxParts = 64;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of parameter `key` in a header such as `form-data; name="file"; filename="a.txt"`.
std::optional<std::string> param(std::string_view header, std::string_view key) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t semi = header.find(';', pos);
    // A quoted value may hold a ';'.
    size_t eq = header.find('=', pos);
    // A segment without its own '=' is skipped. In `form-data; name="x"` the first ';' is at 9 and
    // the first '=' at 15, so the search moves on to 10 and then reads name. The found name is
    // lowercased but key is not, so callers pass key in lower case.
    if (eq != std::string_view::npos && (semi == std::string_view::npos || eq < semi)) {
      std::string name = lower(trim(header.substr(pos, eq - pos)));
      size_t v = eq + 1;
      while (v < header.size() && header[v] == ' ') ++v;
      std::string value;
      size_t end;
      if (v < header.size() && header[v] == '"') {
        end = v + 1;
        while (end < header.size() && header[end] != '"') {
          // A backslash is dropped and the character after it taken as it is, so an escaped quote
          // does not end the value.
          if (header[end] == '\\' && end + 1 < header.size()) ++end;
          value += header[end++];
        }
        // Searched again from the closing quote, since the earlier semi may lie inside the quoted
        // value.
        semi = header.find(';', end);
      } else {
        end = semi == std::string_view::npos ? header.size() : semi;
        value = std::string(trim(header.substr(v, end - v)));
      }
      if (name == key) return value;
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<FormPart>> ParseMultipart(std::string_view content_type,
                                                   std::string_view body) {
  if (!lower(content_type).starts_with("multipart/form-data")) {
    return base::Fail(base::Error("multipart/form-data required"));
  }
  // Read from the original header, not the lowercased copy, because the boundary must match the
  // body's case exactly.
  auto boundary = param(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) {
    return base::Fail(base::Error("multipart boundary missing"));
  }
  std::string delim = "--" + *boundary;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return base::Fail(base::Error("multipart: no parts"));
  std::vector<FormPart> parts;
  while (true) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return parts;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") return base::Fail(base::Error("multipart: bad delimiter"));
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos)
      return base::Fail(base::Error("multipart: bad headers"));
    std::string_view head = body.substr(pos, head_end - pos);
    size_t data_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, not to the data. An empty part
    // gives next == data_start.
    size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos)
      return base::Fail(base::Error("multipart: unterminated part"));
    if (parts.size() >= kMaxParts) return base::Fail(base::Error("multipart: too many parts"));
    FormPart part;
    size_t line_start = 0;
    // The last line sets line_end to head.size(), so line_start becomes size + 2 and the loop
    // ends.
    while (line_start <= head.size()) {
      size_t line_end = head.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = head.size();
      std::string_view line = head.substr(line_start, line_end - line_start);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name = lower(trim(line.substr(0, colon)));
        std::string_view value = trim(line.substr(colon + 1));
        if (name == "content-disposition") {
          part.name = param(value, "name").value_or("");
          part.filename = param(value, "filename");
        } else if (name == "content-type") {
          part.content_type = std::string(value);
        }
      }
      line_start = line_end + 2;
    }
    part.data = std::string(body.substr(data_start, next - data_start));
    parts.push_back(std::move(part));
    // Skips only the line break, leaving pos on the delimiter that the top of the loop steps over.
    pos = next + 2;
  }
}

}  // namespace devserver
