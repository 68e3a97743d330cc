// Finding a fixed string of bytes in text, for the searches of grep.
#pragma once

#include <string>
#include <string_view>

namespace toolkit::fs {

// Looks for one needle. It compares two of the needle's bytes (the two that are least common in
// source text and prose) at 16 text positions at a time, and compares the whole needle only
// where both agree, so text without the needle goes by at vector speed whatever its bytes.
class LiteralFinder {
 public:
  explicit LiteralFinder(std::string needle);

  // The start of the first occurrence in `text` at or after `from`, or npos. An empty needle is
  // found at `from`.
  size_t Find(std::string_view text, size_t from) const;

  const std::string& needle() const { return needle_; }

 private:
  std::string needle_;
  size_t rare1_ = 0;  // offsets in the needle of the two bytes compared first
  size_t rare2_ = 0;
};

}  // namespace toolkit::fs
