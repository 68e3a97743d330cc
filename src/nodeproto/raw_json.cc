#include "nodeproto/raw_json.h"

#include <cstdint>

#include "base/encoding.h"

namespace nodeproto {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// Reads the four hex digits at s[i]; -1 when they are not there.
int32_t readHex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = base::HexDigitValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the \u escape at s[i] (pointing at the 'u'), a surrogate pair included. A lone
// surrogate stands for U+FFFD, as it does when the full parser replaces it. Returns the index
// after the escape, or 0 when the escape is malformed.
size_t readUnicodeEscape(std::string_view s, size_t i, std::string& out) {
  int32_t cp = readHex4(s, i + 1);
  if (cp < 0) return 0;
  i += 5;
  if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
    int32_t low = readHex4(s, i + 2);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
      return i + 6;
    }
  }
  appendUtf8(out, (cp >= 0xD800 && cp <= 0xDFFF) ? 0xFFFD : static_cast<uint32_t>(cp));
  return i;
}

// Skips a value that is not a string: a nested object or array whole (counting brackets, with
// strings stepped over), or a literal or number up to the next delimiter. Iterative, so deep
// nesting cannot exhaust the stack. Returns the index after the value, or 0 when malformed.
size_t skipNonString(std::string_view s, size_t i) {
  if (s[i] != '{' && s[i] != '[') {
    size_t start = i;
    while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']' &&
           s[i] != ':' && s[i] != '"') {
      ++i;
    }
    return i == start ? 0 : i;
  }
  size_t depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      auto str = readRawString(s.substr(i));
      if (!str) return 0;
      i += str->Length;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return 0;
}

// Skips one value at s[i] (after white space); the index after it, or 0 when malformed.
size_t skipValue(std::string_view s, size_t i) {
  i = skipSpace(s, i);
  if (i >= s.size()) return 0;
  if (s[i] == '"') {
    auto str = readRawString(s.substr(i));
    return str ? i + str->Length : 0;
  }
  return skipNonString(s, i);
}

}  // namespace

std::optional<RawString> readRawString(std::string_view s) {
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  ++i;
  std::string out;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') return RawString{std::move(out), i + 1};
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    char e = s[i + 1];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        size_t next = readUnicodeEscape(s, i + 1, out);
        if (next == 0) return std::nullopt;
        i = next;
        continue;
      }
      default:
        return std::nullopt;
    }
    i += 2;
  }
  return std::nullopt;
}

bool forEachRawMember(
    std::string_view s,
    const std::function<bool(const std::string& key, std::string_view value)>& member) {
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return false;
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return true;
  for (;;) {
    auto key = readRawString(s.substr(i));
    if (!key) return false;
    i = skipSpace(s, i + key->Length);
    if (i >= s.size() || s[i] != ':') return false;
    size_t start = skipSpace(s, i + 1);
    size_t end = skipValue(s, start);
    if (end == 0) return false;
    if (!member(key->Value, s.substr(start, end - start))) return true;
    i = skipSpace(s, end);
    if (i >= s.size()) return false;
    if (s[i] == '}') return true;
    if (s[i] != ',') return false;
    i = skipSpace(s, i + 1);
  }
}

}  // namespace nodeproto
