/*
 * Scans the text from left to right, copying printable ASCII and whole UTF-8 characters and
 * writing the rest as backslash escapes.
 */
#include "base/quote.h"

#include <fmt/format.h>

#include "base/json.h"

namespace base {

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Keep whole valid multi-byte characters; escape bytes that are not part of one.
      std::string_view rest = text.substr(i, std::min<size_t>(4, text.size() - i));
      size_t n = 0;
      // The shortest valid prefix is exactly one character: for F0 9F 98 80 the lengths 2 and 3
      // fail and 4 succeeds.
      for (size_t len = 2; len <= rest.size() && n == 0; ++len) {
        if (IsValidUtf8(rest.substr(0, len))) n = len;
      }
      if (n) {
        out.append(text.substr(i, n));
        i += n;
      } else {
        // Only one byte is consumed, so the scan can pick up a valid character right after a bad
        // byte: FF 61 becomes `\xffa`.
        out += fmt::format("\\x{:02x}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

}  // namespace base
