// The check and decoding of a call frame's body (call.offer, call.start, call.cancel): any
// bytes give either the decoded identity or the text of a protocol.error, never a crash. An
// accepted full identity has every field that the dispatcher relies on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/encoding.h"
#include "node/exec/dispatch_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (bool full : {true, false}) {
    auto checked = node::checkCallBody(body, full);
    if (!checked) {
      if (checked.error().empty()) std::abort();
      continue;
    }
    if (checked->CallID.empty()) std::abort();
    if (full && (!base::IsSha256Hex(checked->ArgsDigest) || checked->AgentID == 0 ||
                 checked->ArgsJSON.empty() == checked->ArgsBlobID.empty())) {
      std::abort();
    }
  }
  return 0;
}
