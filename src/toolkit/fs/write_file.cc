/*
 * Writes the caller's content to a file in the workspace, replacing what was there, and answers
 * with a text whether it succeeds or fails. Execute hands the work to run, whose order matters:
 * the guard's check, the lock on the path, the look at the read table, the pre-image, the parent
 * folders, the write and finally the record. The table comes from the call context, which is how
 * earlier reads decide whether the answer carries a warning.
 */
#include "toolkit/fs/write_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "platform/sys_error.h"
#include "toolkit/fs/atomic_write.h"
#include "toolkit/fs/beneath.h"
#include "toolkit/fs/file_state.h"
#include "toolkit/fs/helpers.h"
#include "toolkit/fs/preimage.h"
#include "toolkit/params.h"

namespace toolkit::fs {
namespace {

constexpr char kDescription[] =
    "Writes content to a file, creating it and any necessary parent directories. Will overwrite "
    "existing files.\n"
    "\n"
    "Usage:\n"
    "- If the file already exists, it WILL be overwritten. You should read the file first to "
    "understand its current contents before overwriting.\n"
    "- ALWAYS prefer editing existing files using edit_file. Only use write_file when creating "
    "new files or when you need to completely rewrite a file.\n"
    "- Do not create documentation files (*.md, README) unless explicitly requested by the user.\n"
    "- Creates any missing parent directories automatically.";

base::Json schema() {
  base::Json props = base::Json::object();
  props["path"] = {
      {"type", "string"},
      {"description", "Path to the file to write (relative to workspace or absolute)"}};
  props["content"] = {{"type", "string"}, {"description", "Content to write to the file"}};
  base::Json s = base::Json::object();
  s["type"] = "object";
  s["properties"] = std::move(props);
  s["required"] = base::Json::array({"path", "content"});
  return s;
}

// A link counts as an entry itself, even a dangling one. Any failure of the query, not only a
// missing name, gives false.
bool exists(int dirFd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

class WriteFileTool : public BaseTool {
 public:
  explicit WriteFileTool(std::shared_ptr<const FsGuard> guard) : guard_(std::move(guard)) {
    TName = "write_file";
    TDescription = kDescription;
    TParameters = schema();
  }

  base::Result<std::string> Execute(const CallContext& ctx, const base::Json& params) override {
    return ExecuteGuarded(ctx, [&] { return run(ctx, params); });
  }

 private:
  std::string run(const CallContext& ctx, const base::Json& params) const {
    std::string path = paramString(params, "path");
    // Missing content reads as empty, so such a call leaves a file of 0 bytes.
    std::string content = paramString(params, "content");
    if (path.empty()) return "Error: path is required";
    auto resolved = guard_->ResolveAndCheckWrite(path);
    if (!resolved) return resolved.error().message();

    auto table = FileStatesFromContext(ctx);
    // Held until run returns, so the check, the write and the record form one step for this path.
    // The key is the resolved path, which different spellings of one file share.
    PathLockHold hold(table, *resolved);
    // The folders and the file are made through descriptors the kernel resolved beneath the
    // workspace: a folder swapped for a link meanwhile cannot carry the file outside.
    std::string dir = std::filesystem::path(*resolved).parent_path().string();
    auto at = PathBeneath::Of(*guard_, *resolved, /*makeRoot=*/true);
    if (!at) {
      return fmt::format(
          "Error: Cannot create directory {}: {}", dir,
          platform::SysError("mkdir", guard_->RootOf(*resolved), at.error()).message());
    }
    // Taken before the write, because RecordWrite changes the table. A parent that cannot be
    // opened is no failure here, as MakeParents may still create it, and a new file needs no
    // warning.
    std::string warning;
    if (auto entry = at->Parent(); entry && exists(entry->dir.get(), entry->name)) {
      warning = table->CheckReadBeforeEdit(*resolved);
    }
    // What was there is kept before anything changes; a pre-image that cannot be kept leaves
    // the call without an undo, never refused.
    (void)TakePreimage(ctx, *at, content);
    // The permission lookup and the write both use this one descriptor, so they act on the same
    // folder.
    auto entry = at->MakeParents(0755);
    if (!entry) {
      return fmt::format("Error: Cannot create directory {}: {}", dir, entry.error().message());
    }
    // A file that is replaced keeps its permission bits; a new one is readable by all.
    mode_t perm = permissionsAt(entry->dir.get(), entry->name, 0644);
    if (auto st =
            atomicWriteFileAt(ctx.ctx, entry->dir.get(), entry->name, *resolved, content, perm);
        !st) {
      return fmt::format("Error: Cannot write file: {}", st.error().message());
    }
    // Reached only after a successful write; a failed one leaves the table as it was.
    table->RecordWrite(*resolved);

    // The size is in bytes, not characters: "é" in UTF-8 counts as 2.
    std::string done = fmt::format("Successfully wrote {} bytes to {}", content.size(), path);
    return warning.empty() ? done : warning + "\n" + done;
  }

  std::shared_ptr<const FsGuard> guard_;
};

}  // namespace

std::unique_ptr<Tool> NewWriteFileTool(std::shared_ptr<const FsGuard> guard) {
  return std::make_unique<WriteFileTool>(std::move(guard));
}

}  // namespace toolkit::fs
