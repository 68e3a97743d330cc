/*
 * Confines the calling process in a fixed order, stopping at the first step that fails, and turns
 * a kernel probe into one descriptive line. Steps already applied stay in force when a later one
 * fails, so an error leaves the process partly confined.
 */
#include "platform/sandbox/confine.h"

#include <sys/prctl.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/sandbox/limits.h"
#include "platform/sandbox/seccomp.h"
#include "platform/sys_error.h"

namespace platform::sandbox {

namespace {
// The sanitizer builds of the tests: their runtime reads the process's maps and threads in
// /proc (the leak check at exit); the normal build reads nothing outside the workspace.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* kRuntimeReads = "/proc/self";
#else
constexpr const char* kRuntimeReads = nullptr;
#endif
}  // namespace

base::Result<LandlockLayers> ConfineWorker(const std::string& workspace,
                                           const std::string& preimageDir) {
  // Landlock and an unprivileged seccomp filter both depend on this flag, so it is set first.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return base::Fail(base::Errorf("sandbox: {}", SysError("no_new_privs", errno)));
  }
  if (auto st = LimitWorker(); !st) return base::Fail(base::Errorf("sandbox: {}", st.error()));
  auto layers = RestrictToFolder(workspace, kRuntimeReads,
                                 preimageDir.empty() ? nullptr : preimageDir.c_str());
  if (!layers) return base::Fail(base::Errorf("sandbox: landlock: {}", layers.error()));
  // The filter goes last because it refuses the Landlock calls that the step above makes.
  if (auto st = InstallWorkerFilter(); !st) {
    return base::Fail(base::Errorf("sandbox: {}", st.error()));
  }
  return layers;
}

KernelSandbox ProbeKernelSandbox() {
  return {.landlockAbi = LandlockAbi()};
}

std::string DescribeSandbox(const KernelSandbox& probe) {
  if (!probe.landlock()) return "sandbox: landlock unavailable, seccomp, limits";
  std::string what = "files";
  // ABI 5, for example, passes this test but not the next and gives "files, network".
  if (probe.landlockAbi >= 4) what += ", network";
  if (probe.landlockAbi >= 6) what += ", scopes";
  return fmt::format("sandbox: landlock abi={} ({}), seccomp, limits", probe.landlockAbi, what);
}

}  // namespace platform::sandbox
