// Finding fixed strings of bytes in text, for the searches of grep.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace toolkit::fs {

// Which vector instructions a finder uses: the best this processor has (AVX2 when it has it,
// else SSE2), or SSE2 alone (for tests that compare the two).
enum class LiteralSimd { kBest, kSse2 };

// Looks for the first place where any of a few needles starts, in one pass over the text. For
// each needle it compares two of its bytes (the two least common in source text and prose) at
// 16 or 32 text positions at a time, and compares the whole needle only where both agree, so
// text without the needles goes by at vector speed whatever its bytes.
class MultiLiteralFinder {
 public:
  static constexpr size_t kMaxNeedles = 8;

  // 1 to kMaxNeedles needles, none empty.
  explicit MultiLiteralFinder(std::vector<std::string> needles,
                              LiteralSimd simd = LiteralSimd::kBest);

  // The first position at or after `from` where one of the needles starts, or npos.
  size_t Find(std::string_view text, size_t from) const;

  const std::vector<std::string>& needles() const { return needles_; }

 private:
  struct Probe {
    size_t off1, off2;  // offsets in the needle of the two bytes compared first
    char c1, c2;
  };
  // Whether one of the needles starts at `p` (and ends by `end`).
  bool startsAt(const char* p, const char* end) const;
  size_t findSse2(const char* base, const char* p, const char* end) const;
  size_t findAvx2(const char* base, const char* p, const char* end) const;
  size_t findScalar(const char* base, const char* p, const char* end) const;

  std::vector<std::string> needles_;
  std::vector<Probe> probes_;
  size_t reach_ = 0;  // one past the largest probe offset
  bool avx2_ = false;
};

// Looks for one needle, as MultiLiteralFinder does.
class LiteralFinder {
 public:
  explicit LiteralFinder(std::string needle, LiteralSimd simd = LiteralSimd::kBest);

  // The start of the first occurrence in `text` at or after `from`, or npos. An empty needle is
  // found at `from`.
  size_t Find(std::string_view text, size_t from) const;

  const std::string& needle() const { return needle_; }

 private:
  std::string needle_;
  std::vector<MultiLiteralFinder> finder_;  // empty for a needle of fewer than two bytes
};

}  // namespace toolkit::fs
