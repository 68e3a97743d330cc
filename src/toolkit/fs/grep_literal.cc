#include "toolkit/fs/grep_literal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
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
  // The bands don't overlap: letters run from 250 for "e" down to 200 for "z", and code
  // punctuation from 190 down to 142, still above the digits' 130.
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

// The offsets of the two bytes of `needle` (not empty) compared first: the rarest, and the
// rarest of the others, preferring one that differs from the first so that the two tests
// filter more than one would.
void rareBytes(const std::string& needle, size_t* rare1, size_t* rare2) {
  const auto rank = [&](size_t i) { return commonness(static_cast<unsigned char>(needle[i])); };
  size_t r1 = 0;
  for (size_t i = 1; i < needle.size(); ++i) {
    if (rank(i) < rank(r1)) r1 = i;
  }
  // Starts on an index other than r1 whenever there is one; a one-byte needle gets offset 0 twice.
  size_t r2 = r1 == 0 && needle.size() > 1 ? 1 : 0;
  for (size_t i = 0; i < needle.size(); ++i) {
    if (i == r1) continue;
    const bool differs = needle[i] != needle[r1];
    const bool bestDiffers = needle[r2] != needle[r1];
    // Being different outweighs being rare: in "xxa", r1 is 0 and r2 moves from the second "x" to
    // the more common "a".
    if ((differs && !bestDiffers) || (differs == bestDiffers && rank(i) < rank(r2))) r2 = i;
  }
  *rare1 = r1;
  *rare2 = r2;
}

// Asked of the processor the first time a finder wants it, not at every start of the
// executable: __builtin_cpu_supports would link the compiler runtime's start-up probe, a dozen
// cpuid instructions, each an exit to the hypervisor under virtualisation (tens of µs in every
// tool worker's start, grep or not).
bool hasAvx2() {
#if defined(__x86_64__)
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    constexpr unsigned kOsXsave = 1u << 27, kAvx = 1u << 28;
    if ((c & (kOsXsave | kAvx)) != (kOsXsave | kAvx)) return false;
    unsigned lo = 0, hi = 0;  // the system saves the SSE and AVX registers (XCR0 bits 1 and 2)
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0b110) != 0b110) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & (1u << 5)) != 0;  // AVX2
  }();
  return has;
#else
  return false;
#endif
}

}  // namespace

MultiLiteralFinder::MultiLiteralFinder(std::vector<std::string> needles, LiteralSimd simd)
    : needles_(std::move(needles)), avx2_(simd == LiteralSimd::kBest && hasAvx2()) {
  for (const auto& n : needles_) {
    Probe probe{};
    rareBytes(n, &probe.off1, &probe.off2);
    probe.c1 = n[probe.off1];
    probe.c2 = n[probe.off2];
    probes_.push_back(probe);
    // Shared by all needles, so that one bound covers every probe load. "struct" is probed at "u"
    // (3) and "c" (4), which gives 5.
    reach_ = std::max({reach_, probe.off1 + 1, probe.off2 + 1});
  }
}

bool MultiLiteralFinder::startsAt(const char* p, const char* end) const {
  for (const auto& n : needles_) {
    // The block loops guarantee room for the probe bytes only, so a needle may still run past
    // `end` here.
    if (static_cast<size_t>(end - p) >= n.size() && std::memcmp(p, n.data(), n.size()) == 0) {
      return true;
    }
  }
  return false;
}

size_t MultiLiteralFinder::findScalar(const char* base, const char* p, const char* end) const {
  for (; p < end; ++p) {
    for (size_t i = 0; i < needles_.size(); ++i) {
      const Probe& pr = probes_[i];
      const std::string& n = needles_[i];
      // The length test comes first because it also keeps both probe reads inside the text.
      if (static_cast<size_t>(end - p) >= n.size() && p[pr.off1] == pr.c1 && p[pr.off2] == pr.c2 &&
          std::memcmp(p, n.data(), n.size()) == 0) {
        return p - base;
      }
    }
  }
  return std::string_view::npos;
}

#if defined(__x86_64__)
// Sixteen starts at a time; every load ends at or before `end`.
size_t MultiLiteralFinder::findSse2(const char* base, const char* p, const char* end) const {
  __m128i v1[kMaxNeedles], v2[kMaxNeedles];
  for (size_t i = 0; i < probes_.size(); ++i) {
    v1[i] = _mm_set1_epi8(probes_[i].c1);
    v2[i] = _mm_set1_epi8(probes_[i].c2);
  }
  // A load at the largest offset, reach_ - 1, covers 16 bytes and so needs reach_ + 15 of them;
  // with a reach of 5, the loop runs while 20 bytes are left.
  for (; end - p >= static_cast<ptrdiff_t>(reach_ + 15); p += 16) {
    uint32_t hits = 0;
    for (size_t i = 0; i < probes_.size(); ++i) {
      const auto* a = reinterpret_cast<const __m128i*>(p + probes_[i].off1);
      const auto* b = reinterpret_cast<const __m128i*>(p + probes_[i].off2);
      // Bit k stands for the start p + k. Merging the needles' masks loses which needle agreed, so
      // startsAt tries them all.
      hits |= static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(
          _mm_cmpeq_epi8(_mm_loadu_si128(a), v1[i]), _mm_cmpeq_epi8(_mm_loadu_si128(b), v2[i]))));
    }
    // Takes the lowest set bit first and then clears it, so the first confirmed start is the
    // earliest.
    for (; hits != 0; hits &= hits - 1) {
      const char* start = p + __builtin_ctz(hits);
      if (startsAt(start, end)) return start - base;
    }
  }
  return findScalar(base, p, end);
}

// Thirty-two starts at a time; every load ends at or before `end`.
__attribute__((target("avx2"))) size_t MultiLiteralFinder::findAvx2(const char* base, const char* p,
                                                                    const char* end) const {
  __m256i v1[kMaxNeedles], v2[kMaxNeedles];
  for (size_t i = 0; i < probes_.size(); ++i) {
    v1[i] = _mm256_set1_epi8(probes_[i].c1);
    v2[i] = _mm256_set1_epi8(probes_[i].c2);
  }
  for (; end - p >= static_cast<ptrdiff_t>(reach_ + 31); p += 32) {
    uint32_t hits = 0;
    for (size_t i = 0; i < probes_.size(); ++i) {
      const auto* a = reinterpret_cast<const __m256i*>(p + probes_[i].off1);
      const auto* b = reinterpret_cast<const __m256i*>(p + probes_[i].off2);
      hits |= static_cast<uint32_t>(
          _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(a), v1[i]),
                                                _mm256_cmpeq_epi8(_mm256_loadu_si256(b), v2[i]))));
    }
    for (; hits != 0; hits &= hits - 1) {
      const char* start = p + __builtin_ctz(hits);
      if (startsAt(start, end)) return start - base;
    }
  }
  // Fewer than reach_ + 31 bytes are left, so the SSE2 loop runs at most once before the scalar
  // one.
  return findSse2(base, p, end);
}
#else
size_t MultiLiteralFinder::findSse2(const char* base, const char* p, const char* end) const {
  return findScalar(base, p, end);
}
size_t MultiLiteralFinder::findAvx2(const char* base, const char* p, const char* end) const {
  return findScalar(base, p, end);
}
#endif

size_t MultiLiteralFinder::Find(std::string_view text, size_t from) const {
  // Needles are not empty, so none can start at the end of the text.
  if (from >= text.size()) return std::string_view::npos;
  const char* const base = text.data();
  const char* const end = base + text.size();
  return avx2_ ? findAvx2(base, base + from, end) : findSse2(base, base + from, end);
}

LiteralFinder::LiteralFinder(std::string needle, LiteralSimd simd) : needle_(std::move(needle)) {
  if (needle_.size() >= 2) finder_.emplace_back(std::vector<std::string>{needle_}, simd);
}

size_t LiteralFinder::Find(std::string_view text, size_t from) const {
  const size_t m = needle_.size();
  // Testing `from` first keeps the unsigned subtraction from wrapping around.
  if (from > text.size() || text.size() - from < m) return std::string_view::npos;
  if (m == 0) return from;
  if (m == 1) {
    const void* p = std::memchr(text.data() + from, needle_[0], text.size() - from);
    return p ? static_cast<const char*>(p) - text.data() : std::string_view::npos;
  }
  return finder_.front().Find(text, from);
}

}  // namespace toolkit::fs
