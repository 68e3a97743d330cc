/*
 * Appends each chunk only up to the limit, so bytes_ never exceeds it and room cannot wrap.
 */
#include "platform/process_capture.h"

namespace platform {

size_t LimitedBuffer::Write(std::string_view chunk) {
  size_t room = kLimitedBufferLimit - bytes_.size();
  if (chunk.size() > room) {
    truncated_ = true;
    bytes_.append(chunk.substr(0, room));
  } else {
    bytes_.append(chunk);
  }
  return chunk.size();
}

}  // namespace platform
