// The inbound frame parser and the duplicate-key scan that the dispatcher runs over a body:
// neither may crash, hang or read out of bounds on any bytes. A frame that decodes keeps a body
// that is valid JSON (it is spliced into frames unchanged), and re-encoding it must succeed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "nodeproto/duplicate_keys.h"
#include "nodeproto/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)nodeproto::HasDuplicateKeys(bytes);
  auto env = nodeproto::parseInbound(bytes);
  if (!env) return 0;
  (void)nodeproto::HasDuplicateKeys(env->Body);
  if (!env->Body.empty() && !base::ParseJson(env->Body)) std::abort();
  if (!nodeproto::encodeEnvelope(*env)) std::abort();
  return 0;
}
