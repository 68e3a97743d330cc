// The read-tracking table: which files a tool call has read, with which window and in which
// state, so that read_file can answer "unchanged since last read", write_file and edit_file can
// warn about changes to files that were never read, and changes of one path are serialised.
//
// Paths are the resolved absolute paths the guard returns, compared as exact text. At most 1000
// read records and 1000 path locks are kept; the oldest give way first.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "toolkit/tool.h"

namespace toolkit::fs {

struct ReadState {
  struct timespec mtime = {};
  int64_t offset = 0;
  int64_t limit = 0;
  // Fingerprint of the read window; empty when the file could not be opened.
  std::string contentHash;
  bool canDedup = false;
};

class FileStates {
 public:
  static constexpr size_t kMaxPaths = 1000;

  // Records a read of `path` with this window, for the file open as `fd`, the one the tool
  // read: it is queried and fingerprinted through that descriptor, never opened again by name
  // (nothing is recorded when the descriptor cannot be queried).
  void RecordRead(const std::string& path, int fd, int64_t offset, int64_t limit);
  // Forgets the read record of `path`.
  void RecordWrite(const std::string& path);
  // Forgets every read record (locks stay).
  void Reset();
  // True when `path` was recorded with this same window and its content there is unchanged,
  // with the file's present state taken from `fd`, the file open as `path`.
  bool IsUnchanged(const std::string& path, int fd, int64_t offset, int64_t limit);
  // Empty text when `path` has a read record, else the read-before-edit warning.
  std::string CheckReadBeforeEdit(const std::string& path);
  // Serialise changes of one path within this process: LockFile waits while another holder has
  // the path; UnlockFile releases it (and does nothing for a path that is not held).
  void LockFile(const std::string& path);
  void UnlockFile(const std::string& path);

 private:
  struct PathLock {
    std::mutex m;
    std::condition_variable cv;
    bool held = false;  // guarded by m
    int users = 0;      // holders and waiters; guarded by the table's mu_
  };
  void record(const std::string& path, const struct timespec& mtime, int64_t offset, int64_t limit,
              std::string hash);
  void evictStateLocked();
  void evictFileLocksLocked();

  // Lock order: mu_ before a PathLock's m; a PathLock is never waited for while mu_ is held.
  std::mutex mu_;
  std::map<std::string, ReadState> state_;
  std::map<std::string, std::shared_ptr<PathLock>> fileLocks_;
  std::deque<std::string> recordOrder_;
  std::deque<std::string> fileLockOrder_;
};

std::shared_ptr<FileStates> NewFileStates();

// A copy of `ctx` that carries `table`.
CallContext ContextWithFileStates(const CallContext& ctx, std::shared_ptr<FileStates> table);
// The table `ctx` carries, or a new empty one that is stored nowhere.
std::shared_ptr<FileStates> FileStatesFromContext(const CallContext& ctx);

// Fingerprint (SHA-256, lower-case hex) of the 4096-byte blocks of the file open as `fd` that
// hold lines `offset` .. `offset + limit`, read from its start with pread (its position is left
// alone); empty text when the file cannot be queried or is not a regular file. The reading ends
// where read_file's ends: after the window, or at a line too long for its reader
// (LineScanner::kMaxLineBytes), so a huge file of one line costs 16 MiB, not all.
std::string hashOpenFile(int fd, int64_t offset, int64_t limit);

}  // namespace toolkit::fs
