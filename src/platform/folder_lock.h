// One running program per data folder: an exclusive flock on a file in the folder, held for the
// rest of the process. The lock goes with the process however it ends (the kernel drops it), so
// a crash never leaves the folder locked.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace platform {

// Another process holds the folder's lock.
extern const base::Error& ErrFolderLocked;

class FolderLock {
 public:
  // The lock file's name in the folder.
  static constexpr char kFileName[] = "lock";

  // Takes the lock on `dir`/lock without waiting (the file is made, mode 0600, when missing)
  // and writes `note` into the file for a later start to read. ErrFolderLocked when another
  // process holds it; any other failure is the system's error.
  static base::Result<std::unique_ptr<FolderLock>> Take(const std::string& dir,
                                                        const std::string& note);
  // What the holder wrote into the lock file of `dir` (empty when there is none).
  static std::string ReadNote(const std::string& dir);

  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform
