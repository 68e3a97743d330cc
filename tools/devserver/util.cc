/*
 * Small helpers for the server: random identifiers, digests, time stamps, the parsing of paths,
 * queries, numbers and Base64, and media types by file name. They share no changing state, so they
 * can be called in any order. Malformed input gives nullopt where a single value is parsed, while
 * ParseQuery drops just the bad pair. Letters are tested by ASCII range, so the locale has no
 * influence.
 */
#include "devserver/util.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace devserver {
namespace {

const char kHex[] = "0123456789abcdef";

// The bytes must be unsigned: a negative char would index before the start of kHex.
std::string toHex(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// Returns -1 for anything but a hex digit, which callers must test before combining two values.
// For 'b' the sum is 98 - 97 + 10 = 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Upper and lower case lie 32 apart in ASCII. Bytes above 127 stay as they are, so UTF-8 text is
// not damaged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

// n counts bytes, not characters: RandomHex(16) returns 32 digits. Zero skips the generator and
// gives an empty string.
std::string RandomHex(size_t n) {
  std::vector<unsigned char> buf(n);
  if (n > 0 && RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
    // The generator failing is not something a development server can cure; a time-based
    // value keeps identifiers unique enough for one process.
    uint64_t t =
        static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    // Takes the clock value byte by byte, lowest first. The i % 8 keeps the shift below 64 bits,
    // so the pattern repeats from the ninth byte.
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(t >> ((i % 8) * 8));
  }
  return toHex(buf.data(), n);
}

// Cuts 32 random digits into groups of 8, 4, 4, 4 and 12; substr(20) takes the last twelve.
std::string NewUuid() {
  std::string h = RandomHex(16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// Only len bytes are converted, since the buffer is sized for the longest digest and SHA-256 fills
// just 32 of it.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return toHex(md, len);
}

// Lengths must agree first, because CRYPTO_memcmp reads a.size() bytes from both sides. Its
// running time does not depend on where the contents differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A shift of -60 gives the time one minute ago. gmtime_r yields UTC, which the literal Z in the
// format promises.
std::string NowRfc3339(int64_t shift_seconds) {
  std::time_t t = std::time(nullptr) + shift_seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One bad escape rejects the whole input. With plus_is_space off, a "+" stays a plus.
std::optional<std::string> PercentDecode(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be there: "%4" has size 2 and is refused at i = 0, while "%41" has size 3
      // and gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// "/" is kept so that a whole path can be encoded at once. The loop variable is unsigned so that
// high bytes index the table correctly: 0xC3 picks entries 12 and 3 and becomes %C3.
std::string PercentEncode(std::string_view in) {
  std::string out;
  for (unsigned char c : in) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    }
  }
  return out;
}

// Splits before decoding, so an escaped "&" or "=" stays part of its key or value. emplace keeps
// the first of repeated keys: a=1&a=2 gives 1.
std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // The last pair sets amp to the query's size, so pos ends one past it and the loop stops. A pos
  // equal to the size is still valid for substr and gives an empty pair.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      // Without "=", eq is npos and substr(0, npos) takes the whole pair as the key, with an empty
      // value.
      auto key = PercentDecode(pair.substr(0, eq), true);
      auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
      if (key && value) out.emplace(*key, *value);
    }
    pos = amp + 1;
  }
  return out;
}

// Empty segments are dropped, so "/a//b/" and "a/b" both give {"a", "b"}. Nothing is decoded, and
// "." and ".." stay ordinary segments.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) out.emplace_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

std::optional<int64_t> ParseInt(std::string_view text, bool allow_negative) {
  bool negative = false;
  if (allow_negative && !text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // Eighteen digits always fit in int64_t, whose largest value has nineteen, so the sum below
  // cannot overflow. Leading zeros count towards the limit, and a lone "-" is empty by now and
  // refused.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

std::string Base64Encode(std::string_view bytes) {
  // Every started group of three bytes takes four characters: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Text without its padding is refused here, as a full group has four characters.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = 0;
  // For "YQ==" the decoder reports 3 bytes and pad becomes 2, which leaves the single byte "a".
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Only the text after the last dot counts, in any case. A name with no dot looks up "", which is
// not in the table and so gets the general binary type, like any unknown ending.
std::string MimeTypeFor(std::string_view name) {
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : lower(name.substr(dot + 1));
  static const std::map<std::string, std::string> kTypes = {
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"log", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"json", "application/json"},
      {"yaml", "application/x-yaml"},
      {"yml", "application/x-yaml"},
      {"xml", "application/xml"},
      {"js", "application/javascript"},
      {"py", "text/x-python; charset=utf-8"},
      {"go", "text/plain; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"webp", "image/webp"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// Text of nothing but whitespace has no first position and returns early. For " a b " the bounds
// are 1 and 3, so three characters remain and the inner space is kept.
std::string Trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

}  // namespace devserver
