#include "toolkit/fs/grep_literal.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace toolkit::fs {
namespace {

// How common a byte is in source code and prose, higher for more common, from a rough model:
// space and lower-case letters (in the order of their frequency in English) most, then the
// punctuation of code, digits, upper-case letters, other ASCII, and control and non-ASCII bytes
// least. Only the order matters.
int commonness(unsigned char c) {
  static constexpr std::string_view kLower = "etaoinsrhldcumfpgwybvkxjqz";
  static constexpr std::string_view kCode = "\n.(),;_=\"/-:'*{}>[]<\t#&+!";
  if (c == ' ') return 255;
  if (const size_t i = kLower.find(static_cast<char>(c)); i != std::string_view::npos) {
    return 250 - static_cast<int>(i) * 2;
  }
  if (const size_t i = kCode.find(static_cast<char>(c)); i != std::string_view::npos) {
    return 190 - static_cast<int>(i) * 2;
  }
  if (c >= '0' && c <= '9') return 130;
  if (c >= 'A' && c <= 'Z') return 110;
  if (c >= 0x20 && c < 0x7f) return 90;
  return 50;
}

}  // namespace

LiteralFinder::LiteralFinder(std::string needle) : needle_(std::move(needle)) {
  const auto rank = [&](size_t i) { return commonness(static_cast<unsigned char>(needle_[i])); };
  for (size_t i = 1; i < needle_.size(); ++i) {
    if (rank(i) < rank(rare1_)) rare1_ = i;
  }
  // The second byte differs from the first where the needle allows, so that the two tests
  // filter more than one would.
  rare2_ = rare1_ == 0 && needle_.size() > 1 ? 1 : 0;
  for (size_t i = 0; i < needle_.size(); ++i) {
    if (i == rare1_) continue;
    const bool differs = needle_[i] != needle_[rare1_];
    const bool bestDiffers = needle_[rare2_] != needle_[rare1_];
    if ((differs && !bestDiffers) || (differs == bestDiffers && rank(i) < rank(rare2_))) {
      rare2_ = i;
    }
  }
}

size_t LiteralFinder::Find(std::string_view text, size_t from) const {
  const size_t m = needle_.size();
  if (from > text.size() || text.size() - from < m) return std::string_view::npos;
  if (m == 0) return from;
  const char* const base = text.data();
  if (m == 1) {
    const void* p = std::memchr(base + from, needle_[0], text.size() - from);
    return p ? static_cast<const char*>(p) - base : std::string_view::npos;
  }
  const char* p = base + from;
  const char* const last = base + text.size() - m;  // the last possible start
  const char c1 = needle_[rare1_];
  const char c2 = needle_[rare2_];
#if defined(__SSE2__)
  // Sixteen starts at a time; every load ends at or before the last start's needle end.
  const __m128i v1 = _mm_set1_epi8(c1);
  const __m128i v2 = _mm_set1_epi8(c2);
  for (; last - p >= 15; p += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + rare1_));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + rare2_));
    uint32_t hits = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, v1), _mm_cmpeq_epi8(b, v2))));
    while (hits != 0) {
      const char* start = p + __builtin_ctz(hits);
      if (std::memcmp(start, needle_.data(), m) == 0) return start - base;
      hits &= hits - 1;
    }
  }
#endif
  for (; p <= last; ++p) {
    if (p[rare1_] == c1 && p[rare2_] == c2 && std::memcmp(p, needle_.data(), m) == 0) {
      return p - base;
    }
  }
  return std::string_view::npos;
}

}  // namespace toolkit::fs
