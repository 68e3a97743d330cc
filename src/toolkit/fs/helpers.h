// Small pieces shared by the file tools.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "toolkit/tool.h"

namespace toolkit::fs {

// The frame of a writing tool's Execute: an ended context is the call's error, and a library
// failure (allocation, ...) inside `run` becomes the tool's "Error: …" text, ending this call
// and not the host.
template <typename Run>
base::Result<std::string> ExecuteGuarded(const CallContext& ctx, Run&& run) {
  if (ctx.ctx.Done()) return base::Fail(ctx.ctx.Err());
  try {
    return run();
  } catch (const std::exception& e) {
    return "Error: " + std::string(e.what());
  }
}

// Reads the lines of an open file descriptor in large blocks. A line ends at a line feed; a
// carriage return right before the line feed is dropped; a last line without a line feed still
// counts, and a file that ends with a line feed has no empty last line. A line of 16 MiB or more
// ends the reading at that line, as does a read error: the lines before it are all there is.
class LineScanner {
 public:
  static constexpr size_t kMaxLineBytes = 16 << 20;

  // `sizeHint`, when known, is the file's size: a small file then gets a buffer of its size
  // (at least 4 KiB) instead of the usual first 1 MiB, which costs a mapping of its own.
  // The lines are the same either way.
  explicit LineScanner(int fd, int64_t sizeHint = -1);
  LineScanner(const LineScanner&) = delete;
  LineScanner& operator=(const LineScanner&) = delete;
  ~LineScanner();

  // The next line (valid until the next call); false at the end.
  bool Next(std::string_view* line);
  // Counts the lines still to come without returning them (by the same rules). `cancelled` is
  // polled before each block; when it says true the count stops and returns what it has.
  template <typename Cancelled>
  int64_t CountRest(Cancelled cancelled);

  // Why the reading ended early: a line too long, or (ending it like the end of the file) a
  // read failure.
  bool TooLong() const { return tooLong_; }
  int ReadErrno() const { return readErrno_; }

 private:
  bool grow();
  void fill();
  bool countBlock(int64_t* lines);

  int fd_;
  size_t firstCap_;  // the buffer's size when it is first made
  char* buf_ = nullptr;
  size_t cap_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t run_ = 0;  // bytes of the unfinished line that CountRest has passed
  bool eof_ = false;
  bool tooLong_ = false;
  int readErrno_ = 0;
};

template <typename Cancelled>
int64_t LineScanner::CountRest(Cancelled cancelled) {
  int64_t lines = 0;
  while (!cancelled() && countBlock(&lines)) {
  }
  return lines;
}

// "s" unless n is 1.
inline std::string_view plural(int64_t n) {
  return n == 1 ? "" : "s";
}

}  // namespace toolkit::fs
