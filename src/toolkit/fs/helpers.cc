/*
 * Turns a file descriptor into lines through one growable buffer, either handing them out as views
 * or only counting them. Bytes in [start_, end_) have been read but not yet consumed, so a count
 * can take over wherever Next stopped; the switch goes one way, since counting discards the bytes
 * of an unfinished line. Next refills through fill, which keeps that line whole and grows the
 * buffer for it, while countBlock carries just its length in run_.
 */
#include "toolkit/fs/helpers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace toolkit::fs {
namespace {

constexpr size_t kFirstBufferBytes = 1 << 20;
constexpr size_t kSmallestBufferBytes = 4 << 10;
// Counting reads smaller blocks than the line buffer holds so that each block is still in the
// processor's cache when it is counted.
constexpr size_t kCountBlockBytes = 256 << 10;

// Number of line feeds in [p, p + n), sixteen bytes at a time: each lane of `acc` counts the
// matches of its byte position, and is summed before it can overflow.
int64_t countLineFeeds(const char* p, size_t n) {
  typedef signed char Bytes __attribute__((vector_size(16)));
  const Bytes feeds = {'\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
                       '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n'};
  int64_t total = 0;
  while (n >= sizeof(Bytes)) {
    Bytes acc = {};
    // A lane holds at most 255, hence the cap: 10000 bytes are 625 vectors, taken as 255, 255 and
    // 115 rounds.
    size_t rounds = std::min<size_t>(n / sizeof(Bytes), 255);
    for (size_t r = 0; r < rounds; ++r) {
      Bytes v;
      std::memcpy(&v, p, sizeof v);
      acc -= (v == feeds);  // a match compares as -1
      p += sizeof v;
    }
    n -= rounds * sizeof(Bytes);
    // The lanes are signed, so 200 matches are stored as -56; the cast reads them back as 200.
    for (size_t i = 0; i < sizeof(Bytes); ++i) total += static_cast<unsigned char>(acc[i]);
  }
  for (; n > 0; --n, ++p) total += *p == '\n';
  return total;
}

}  // namespace

LineScanner::LineScanner(int fd, int64_t sizeHint)
    : fd_(fd),
      firstCap_(sizeHint < 0 ? kFirstBufferBytes
                             : std::clamp<size_t>(static_cast<size_t>(sizeHint) + 1,
                                                  kSmallestBufferBytes, kFirstBufferBytes)) {}

LineScanner::~LineScanner() {
  std::free(buf_);
}

bool LineScanner::grow() {
  size_t grown = cap_ == 0 ? firstCap_ : std::min(cap_ * 2, kMaxLineBytes);
  // The old pointer stays in buf_ until realloc succeeds, so a failure neither leaks it nor loses
  // the bytes already read.
  char* p = static_cast<char*>(std::realloc(buf_, grown));
  if (p == nullptr) {
    // Out of memory ends the reading like a failed read.
    readErrno_ = ENOMEM;
    eof_ = true;
    return false;
  }
  buf_ = p;
  cap_ = grown;
  return true;
}

void LineScanner::fill() {
  // Moving the unfinished line to the front overwrites what earlier views from Next point at.
  if (start_ > 0) {
    std::memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Full even after the move means the whole buffer is one line without a line feed, or that there
  // is no buffer yet.
  if (end_ == cap_) {
    if (cap_ >= kMaxLineBytes) {
      tooLong_ = true;
      return;
    }
    if (!grow()) return;
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_ + end_, cap_ - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0) readErrno_ = errno;
      // A failed read also counts as the end, so bytes already buffered still come out as a last
      // line.
      eof_ = true;
    }
    return;
  }
}

bool LineScanner::Next(std::string_view* line) {
  for (;;) {
    if (tooLong_) return false;
    size_t avail = end_ - start_;
    if (avail > 0) {
      char* begin = buf_ + start_;
      if (auto* feed = static_cast<char*>(std::memchr(begin, '\n', avail))) {
        size_t len = static_cast<size_t>(feed - begin);
        start_ += len + 1;
        if (len > 0 && begin[len - 1] == '\r') --len;
        *line = std::string_view(begin, len);
        return true;
      }
      if (eof_) {
        start_ = end_;
        *line = std::string_view(begin, avail);
        return true;
      }
    } else if (eof_) {
      return false;
    }
    fill();
  }
}

bool LineScanner::countBlock(int64_t* lines) {
  if (tooLong_) return false;
  if (start_ == end_) {
    if (eof_) {
      if (run_ > 0) ++*lines;  // the last line has no line feed
      run_ = 0;
      return false;
    }
    // A failed grow has set eof_, so the next call finishes the count.
    if (buf_ == nullptr && !grow()) return true;
    start_ = end_ = 0;
    for (;;) {
      ssize_t n = ::read(fd_, buf_, std::min(cap_, kCountBlockBytes));
      if (n > 0) {
        end_ = static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n < 0) readErrno_ = errno;
        eof_ = true;
      }
      return true;
    }
  }
  const char* begin = buf_ + start_;
  size_t avail = end_ - start_;
  start_ = end_;
  auto* first = static_cast<const char*>(std::memchr(begin, '\n', avail));
  if (first == nullptr) {
    run_ += avail;
  } else {
    // Only the line running into this block can reach the bound; one that starts and ends inside
    // the buffer is always shorter.
    run_ += static_cast<size_t>(first - begin);
  }
  if (run_ >= kMaxLineBytes) {
    tooLong_ = true;
    return false;
  }
  if (first != nullptr) {
    *lines += countLineFeeds(first, avail - static_cast<size_t>(first - begin));
    auto* last = static_cast<const char*>(memrchr(begin, '\n', avail));
    // For "ab\ncd\nef" the last feed is at 5 of 8 bytes, leaving run_ at 2.
    run_ = avail - static_cast<size_t>(last - begin) - 1;
  }
  return true;
}

}  // namespace toolkit::fs
