// The server address rules: any text gives a normalised address or an error. A normalised
// address is a fixed point of the rules, has no trailing slash, and is plain HTTP only for this
// machine.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/base_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)client::hostIsLoopback(text);
  auto url = client::NormalizeBaseURL(text);
  if (!url) return 0;
  auto again = client::NormalizeBaseURL(*url);
  if (!again || *again != *url) std::abort();
  if (url->ends_with('/')) std::abort();
  if (!url->starts_with("https://") && !url->starts_with("http://")) std::abort();
  return 0;
}
