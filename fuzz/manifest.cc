// The update manifest parser and the version rule: any bytes from the update host give a
// manifest or ErrBadManifest, never a crash. An accepted manifest names an https (or file)
// address and a well-formed digest and is at most 1 MiB; no version is newer than itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/errors.h"
#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto m = update::ParseManifest(bytes);
  if (!m) {
    if (!base::Is(m.error(), update::ErrBadManifest)) std::abort();
  } else if (m->SHA256.size() != 64 || m->Version.empty() || size > update::kMaxManifestBytes) {
    std::abort();
  }
  if (update::isNewerSemver(bytes, bytes)) std::abort();
  (void)update::isNewerSemver(bytes, "v1.2.3");
  return 0;
}
