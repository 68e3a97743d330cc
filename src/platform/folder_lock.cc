#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/sys_error.h"

namespace platform {

const base::Error& ErrFolderLocked =
    base::Error::Sentinel("the data folder is in use by another process");

base::Result<std::unique_ptr<FolderLock>> FolderLock::Take(const std::string& dir,
                                                           const std::string& note) {
  std::string path = dir + "/" + kFileName;
  // Close-on-exec: children (workers, the web view's processes, an updated program) must not
  // inherit the lock and keep the folder locked after this process.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(SysError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return base::Fail(ErrFolderLocked);
    return base::Fail(SysError("flock", path, err));
  }
  std::unique_ptr<FolderLock> lock(new FolderLock(fd));
  // The note is a hint for the next start, so a failure to write it leaves the lock in force.
  if (::ftruncate(fd, 0) == 0 && !note.empty()) {
    std::string text = note + "\n";
    (void)!::pwrite(fd, text.data(), text.size(), 0);
  }
  return lock;
}

std::string FolderLock::ReadNote(const std::string& dir) {
  auto text = ReadFileIfExists(dir + "/" + kFileName);
  if (!text || !*text) return "";
  std::string note = **text;
  if (auto end = note.find('\n'); end != std::string::npos) note.resize(end);
  return note;
}

FolderLock::~FolderLock() {
  ::close(fd_);
}

}  // namespace platform
