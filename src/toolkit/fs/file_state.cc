#include "toolkit/fs/file_state.h"

namespace toolkit::fs {

void FileStates::RecordRead(const std::string&, int64_t, int64_t) {}
void FileStates::RecordWrite(const std::string&) {}
void FileStates::Reset() {}
bool FileStates::IsUnchanged(const std::string&, int64_t, int64_t) {
  return false;
}
std::string FileStates::CheckReadBeforeEdit(const std::string&) {
  return "";
}
void FileStates::LockFile(const std::string&) {}
void FileStates::UnlockFile(const std::string&) {}
std::shared_ptr<FileStates> NewFileStates() {
  return std::make_shared<FileStates>();
}
CallContext ContextWithFileStates(const CallContext& ctx, std::shared_ptr<FileStates> table) {
  CallContext c = ctx;
  c.fileStates = std::move(table);
  return c;
}
std::shared_ptr<FileStates> FileStatesFromContext(const CallContext& ctx) {
  return ctx.fileStates ? ctx.fileStates : NewFileStates();
}
std::string hashFileContent(const std::string&, int64_t, int64_t) {
  return "";
}

}  // namespace toolkit::fs
