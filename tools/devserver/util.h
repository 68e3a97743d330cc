// Small helpers of the development server: random identifiers, digests, times and the pieces
// of URL handling that the HTTP layer and the handlers share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devserver {

// n random bytes as 2n lowercase hexadecimal digits (OpenSSL's generator).
std::string RandomHex(size_t n);
// 32 random hexadecimal digits in the groups 8-4-4-4-12.
std::string NewUuid();
// Lowercase hexadecimal SHA-256 of the bytes.
std::string Sha256Hex(std::string_view bytes);
// Compares two texts in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The current time in UTC as RFC 3339 without fractional seconds ("2026-01-02T03:04:05Z"),
// optionally shifted by a number of seconds.
std::string NowRfc3339(int64_t shift_seconds = 0);
int64_t NowMillis();

// Percent-decoding of a URL component; "+" stays "+" unless `plus_is_space`.
std::optional<std::string> PercentDecode(std::string_view in, bool plus_is_space);
std::string PercentEncode(std::string_view in);
// "a=1&b=x%20y" → {a: 1, b: "x y"}; the first of repeated keys wins. Undecodable pairs are
// dropped.
std::map<std::string, std::string> ParseQuery(std::string_view query);
// "/api/v1/agents/7" → {"api", "v1", "agents", "7"}; empty segments are kept out.
std::vector<std::string> SplitPath(std::string_view path);
// A decimal 64-bit integer, nothing else (no sign unless `allow_negative`).
std::optional<int64_t> ParseInt(std::string_view text, bool allow_negative = false);

std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

// The text with ASCII capitals made small; other bytes stay.
std::string LowerAscii(std::string s);
// The text without leading and trailing spaces, tabs and line breaks.
std::string Trimmed(const std::string& s);

// Guess of a MIME type from a file name's extension.
std::string MimeTypeFor(std::string_view name);

}  // namespace devserver
