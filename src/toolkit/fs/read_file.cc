#include "toolkit/fs/read_file.h"

namespace toolkit::fs {

std::unique_ptr<Tool> NewReadFileTool(std::shared_ptr<const FsGuard>) {
  return nullptr;
}

}  // namespace toolkit::fs
