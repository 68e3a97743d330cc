// The capture buffer of one output stream of a child process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// 8 MiB: the most a LimitedBuffer keeps.
inline constexpr size_t kLimitedBufferLimit = 8'388'608;

// A growable byte buffer that keeps at most kLimitedBufferLimit bytes. Anything beyond is
// dropped and sets truncated(); a write always takes the whole chunk, so the reader of a pipe
// keeps draining it and the child never blocks on a full pipe.
class LimitedBuffer {
 public:
  // Keeps what fits of `chunk`; returns chunk.size().
  size_t Write(std::string_view chunk);

  const std::string& bytes() const { return bytes_; }
  bool truncated() const { return truncated_; }

 private:
  std::string bytes_;
  bool truncated_ = false;
};

}  // namespace platform
