#include "platform/sandbox/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/sys_error.h"

namespace platform::sandbox {
namespace {

// The ruleset's attributes as the kernel reads them today: the kernel takes a longer structure
// than it knows as long as the fields it does not know are zero.
struct RulesetAttr {
  uint64_t handledFs = 0;
  uint64_t handledNet = 0;
  uint64_t scoped = 0;
};

// File-system rights by the ABI version that brought them: 1 has bits 0 to 12 (execute to
// make-symlink), 2 adds refer (13), 3 truncate (14), 5 ioctl on devices (15), 9 resolving
// pathname Unix sockets (16).
uint64_t fsRights(int abi) {
  int bits = abi >= 9 ? 17 : abi >= 5 ? 16 : abi >= 3 ? 15 : abi >= 2 ? 14 : 13;
  return (uint64_t{1} << bits) - 1;
}
// Network rights from ABI 4: bind and connect of TCP (bits 0 and 1).
uint64_t netRights(int abi) {
  return abi >= 4 ? 0b11 : 0;
}
// Scopes from ABI 6: abstract Unix sockets and signals (bits 0 and 1).
uint64_t scopes(int abi) {
  return abi >= 6 ? 0b11 : 0;
}
constexpr int kLastKnownAbi = 9;

long createRuleset(const RulesetAttr* attr, size_t size, uint32_t flags) {
  return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

// A kernel newer than this table may know file-system rights above the known ones: each one it
// accepts is handled too (and so denied outside the folder). One probe per bit, stopping at the
// first the kernel refuses: a microsecond or two, and only on such kernels. (Newer network
// rights and scopes are left to the system-call filter, which refuses every socket and every
// signal to another process.)
uint64_t withNewerBits(uint64_t known, uint64_t RulesetAttr::*field) {
  for (int bit = 0; bit < 64; ++bit) {
    uint64_t b = uint64_t{1} << bit;
    if (known & b) continue;
    RulesetAttr probe;
    probe.*field = b;
    long fd = createRuleset(&probe, sizeof probe, 0);
    if (fd < 0) break;
    ::close(static_cast<int>(fd));
    known |= b;
  }
  return known;
}

}  // namespace

int LandlockAbi() {
  long abi = createRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

base::Result<LandlockLayers> RestrictToFolder(const std::string& folder, const char* alsoRead,
                                              const char* alsoWrite) {
  LandlockLayers layers;
  layers.abi = LandlockAbi();
  if (layers.abi == 0) return layers;

  RulesetAttr attr{fsRights(layers.abi), netRights(layers.abi), scopes(layers.abi)};
  if (layers.abi > kLastKnownAbi) {
    attr.handledFs = withNewerBits(attr.handledFs, &RulesetAttr::handledFs);
  }
  long ruleset = createRuleset(&attr, sizeof attr, 0);
  if (ruleset < 0) return base::Fail(SysError("landlock_create_ruleset", errno));
  const int rulesetFd = static_cast<int>(ruleset);

  constexpr uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  for (auto [path, rights] : {std::pair{folder.c_str(), attr.handledFs}, std::pair{alsoRead, kRead},
                              std::pair{alsoWrite, attr.handledFs}}) {
    const int dir = path ? ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (dir < 0) continue;
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = rights;
    beneath.parent_fd = dir;
    long added =
        ::syscall(SYS_landlock_add_rule, rulesetFd, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
    int err = errno;
    ::close(dir);
    if (added != 0) {
      ::close(rulesetFd);
      return base::Fail(SysError("landlock_add_rule", path, err));
    }
  }
  long restricted = ::syscall(SYS_landlock_restrict_self, rulesetFd, 0);
  int err = errno;
  ::close(rulesetFd);
  if (restricted != 0) return base::Fail(SysError("landlock_restrict_self", err));
  layers.files = true;
  layers.network = attr.handledNet != 0;
  layers.scoped = attr.scoped != 0;
  return layers;
}

}  // namespace platform::sandbox
