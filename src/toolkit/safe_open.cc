#include "toolkit/safe_open.h"

namespace toolkit {

base::Result<UniqueFd> SafeOpenFile(const std::string& path) {
  return base::Fail(base::Errorf("safe open {}: not implemented", path));
}
base::Result<std::string> SafeReadFile(const std::string& path) {
  return base::Fail(base::Errorf("safe open {}: not implemented", path));
}

}  // namespace toolkit
