// The self-update's verification and apply, for bench/update-verify.
//
//   bench-update_verify evaluate MANIFEST FILE KEY_BASE64   reads FILE and evaluates it
//   bench-update_verify apply MANIFEST KEY_BASE64 TARGET    applies the release of MANIFEST (a
//                                                           file URL) over TARGET; prints the
//                                                           process's peak resident memory
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "update/applier.h"
#include "update/evaluate.h"
#include "update/exec_swapper.h"
#include "update/http_downloader.h"

namespace {

// Returns 1 so that main can report and leave in one statement; a wrong argument count ends with
// the same status as a failed check.
int fail(const std::string& message) {
  std::fprintf(stderr, "bench-update_verify: %s\n", message.c_str());
  return 1;
}

// Null when the key does not parse: the error's own text stops here and does not reach the caller.
std::shared_ptr<const update::Verifier> verifier(const char* key) {
  auto v = update::VerifierFromBase64(key);
  return v ? *v : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: evaluate MANIFEST FILE KEY | apply MANIFEST KEY TARGET");
  auto manifest = update::readWholeFile(argv[2]);
  if (!manifest) return fail(manifest.error().message());
  // Both modes take four arguments, but the key is the fourth for evaluate and the third for
  // apply; any first word other than "evaluate" goes on to apply.
  if (std::strcmp(argv[1], "evaluate") == 0) {
    auto payload = update::readWholeFile(argv[3]);
    if (!payload) return fail(payload.error().message());
    auto plan = update::Coordinator(verifier(argv[4]), nullptr).Evaluate(*manifest, *payload);
    if (!plan) return fail(plan.error().message());
    std::puts("ok");
    return 0;
  }
  std::string target = argv[4];
  // Local files are allowed because the manifest's release is a file URL. The swapper's callback
  // holds its own copy of the target path.
  update::Applier applier(std::make_shared<update::HTTPDownloader>(client::TransportOptions{},
                                                                   update::LocalFiles::Allowed),
                          verifier(argv[3]),
                          std::make_shared<update::ExecSwapper>(
                              [target]() -> base::Result<std::string> { return target; }),
                          nullptr, "");
  auto out = applier.Apply(base::Context::Background(), *manifest, true, {});
  if (out.error) return fail(out.error->message());
  // Read after Apply, since ru_maxrss is a high-water mark: it covers the whole process so far,
  // start-up and manifest included. Linux gives it in KiB.
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak_kib %ld\n", ru.ru_maxrss);
  return 0;
}
