#include "toolkit/fs/file_state.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "toolkit/fs/helpers.h"
#include "toolkit/sha256.h"

namespace toolkit::fs {
namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

}  // namespace

std::string hashOpenFile(int fd, int64_t offset, int64_t limit) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "";
  const int64_t stopAbove = saturatingAdd(offset, limit);
  // Line feeds before the first line of the window.
  const int64_t windowStart = saturatingAdd(offset, -1);
  Sha256 digest;
  char block[4096];
  int64_t lineFeeds = 0;
  size_t run = 0;  // bytes since the last line feed
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, block, sizeof block, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    bool passedWindow = false;
    for (ssize_t i = 0; i < n && !passedWindow; ++i) {
      if (block[i] != '\n') {
        ++run;
        continue;
      }
      run = 0;
      passedWindow = ++lineFeeds > stopAbove;
    }
    // Every block that holds a byte of the window counts, the one where it ends included, so
    // that a change anywhere in the window changes the fingerprint.
    if (lineFeeds >= windowStart) digest.Update(std::string_view(block, static_cast<size_t>(n)));
    // A line too long for the reader ends the file for read_file, and so for its fingerprint.
    if (passedWindow || run >= LineScanner::kMaxLineBytes) break;
  }
  return digest.HexDigest();
}

void FileStates::RecordRead(const std::string& path, int fd, int64_t offset, int64_t limit) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  record(path, st.st_mtim, offset, limit, hashOpenFile(fd, offset, limit));
}

void FileStates::record(const std::string& path, const struct timespec& mtime, int64_t offset,
                        int64_t limit, std::string hash) {
  std::lock_guard lock(mu_);
  const bool canDedup = !hash.empty();
  state_[path] = ReadState{mtime, offset, limit, std::move(hash), canDedup};
  recordOrder_.push_back(path);
  evictStateLocked();
}

void FileStates::evictStateLocked() {
  while (state_.size() > kMaxPaths && !recordOrder_.empty()) {
    state_.erase(recordOrder_.front());
    recordOrder_.pop_front();
  }
}

void FileStates::RecordWrite(const std::string& path) {
  std::lock_guard lock(mu_);
  state_.erase(path);
}

void FileStates::Reset() {
  std::lock_guard lock(mu_);
  state_.clear();
  recordOrder_.clear();
}

bool FileStates::IsUnchanged(const std::string& path, int fd, int64_t offset, int64_t limit) {
  ReadState recorded;
  {
    std::lock_guard lock(mu_);
    auto it = state_.find(path);
    if (it == state_.end()) return false;
    recorded = it->second;
  }
  if (!recorded.canDedup || recorded.offset != offset || recorded.limit != limit) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (sameTime(st.st_mtim, recorded.mtime)) return true;
  return hashOpenFile(fd, offset, limit) == recorded.contentHash;
}

std::string FileStates::CheckReadBeforeEdit(const std::string& path) {
  std::lock_guard lock(mu_);
  if (state_.contains(path)) return "";
  return "Warning: You are editing " + path +
         " without reading it first. Read the file first to avoid overwriting important content.";
}

void FileStates::LockFile(const std::string& path) {
  std::shared_ptr<PathLock> pathLock;
  {
    std::lock_guard lock(mu_);
    auto& slot = fileLocks_[path];
    if (!slot) {
      slot = std::make_shared<PathLock>();
      fileLockOrder_.push_back(path);
    }
    pathLock = slot;
    ++pathLock->users;
    evictFileLocksLocked();
  }
  std::unique_lock held(pathLock->m);
  pathLock->cv.wait(held, [&] { return !pathLock->held; });
  pathLock->held = true;
}

// A lock that is held or waited for is never dropped: a later LockFile of its path would make a
// second lock and let two changes of one path run at once. Such locks keep their place in the
// order and the bound is met again once they are free.
void FileStates::evictFileLocksLocked() {
  auto it = fileLockOrder_.begin();
  while (fileLocks_.size() > kMaxPaths && it != fileLockOrder_.end()) {
    auto found = fileLocks_.find(*it);
    if (found != fileLocks_.end() && found->second->users > 0) {
      ++it;
      continue;
    }
    if (found != fileLocks_.end()) fileLocks_.erase(found);
    it = fileLockOrder_.erase(it);
  }
}

void FileStates::UnlockFile(const std::string& path) {
  std::lock_guard lock(mu_);
  auto found = fileLocks_.find(path);
  if (found == fileLocks_.end()) return;
  PathLock& pathLock = *found->second;
  {
    std::lock_guard held(pathLock.m);
    if (!pathLock.held) return;
    pathLock.held = false;
  }
  --pathLock.users;
  pathLock.cv.notify_one();
}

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

}  // namespace toolkit::fs
