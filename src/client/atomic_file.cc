/*
 * Replaces a file in one step and reads a file whole. A write creates the missing directories,
 * fills a temporary file beside the target, flushes and closes it, then renames it over the
 * target, so a reader opening the path finds either the old content or the new. Each failing step
 * returns an error that names the area and the step.
 */
#include "client/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace client {

namespace {

constexpr int kMaxTempAttempts = 10000;

// "a/b" gives "a", "/x" gives "/" and "x" gives ".". Both "/" and "." are their own parents, which
// is what ends the recursion in `makeDirs`.
std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates `dir` and its missing parents with mode 0700.
base::Status makeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(sysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = parentDir(dir);
  if (parent != dir) TRY(makeDirs(parent));
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(sysError("mkdir", dir, errno));
  }
  return base::Ok();
}

struct tempFile {
  int fd = -1;
  std::string name;
};

// The random number takes the place of the first `*`: "a-*.tmp" becomes "a-123.tmp". Without a
// star it is appended to the pattern. The caller owns the returned descriptor.
base::Result<tempFile> createTemp(const std::string& dir, std::string_view pattern) {
  size_t star = pattern.find('*');
  std::string prefix(pattern.substr(0, star));
  std::string suffix(star == std::string_view::npos ? "" : pattern.substr(star + 1));
  std::random_device rd;
  for (int i = 0; i < kMaxTempAttempts; ++i) {
    std::string name = dir + "/" + prefix + std::to_string(rd()) + suffix;
    // O_EXCL refuses a name that already exists instead of opening it, so only EEXIST leads to
    // another try.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return tempFile{fd, name};
    if (errno != EEXIST)
      return base::Fail(sysError("open", dir + "/" + std::string(pattern), errno));
  }
  return base::Fail(sysError("open", dir + "/" + std::string(pattern), EEXIST));
}

// A write may take only part of the data; the loop drops what was taken and goes on with the rest.
base::Status writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(sysError("write", name, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Error wrapStep(std::string_view area, std::string_view step, base::Error cause) {
  return base::Wrapf(cause, "{} {}: {}", area, step, cause);
}

}  // namespace

// The error number is a parameter so that a caller can save errno before a later call changes it.
base::Error sysError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

base::Status writeFileAtomic(const std::string& path, std::string_view content,
                             std::string_view area, std::string_view tempPattern) {
  std::string dir = parentDir(path);
  if (auto ok = makeDirs(dir); !ok) return base::Fail(wrapStep(area, "dir", ok.error()));
  auto tmp = createTemp(dir, tempPattern);
  if (!tmp) return base::Fail(wrapStep(area, "tmp", tmp.error()));
  // Whatever happens below, the temporary name does not outlive this call; after the rename
  // there is nothing left to remove.
  struct remover {
    std::string name;
    ~remover() { ::unlink(name.c_str()); }
  } cleanup{tmp->name};

  // The content is flushed before the rename, so the target never names a file whose data
  // did not reach the disk.
  auto written = writeAll(tmp->fd, content, tmp->name);
  if (written && ::fsync(tmp->fd) != 0) written = base::Fail(sysError("fsync", tmp->name, errno));
  if (!written) {
    ::close(tmp->fd);
    return base::Fail(wrapStep(area, "write", written.error()));
  }
  // The descriptor is closed before the rename, and a failure reported here still leaves the
  // target untouched.
  if (::close(tmp->fd) != 0) {
    return base::Fail(wrapStep(area, "close", sysError("close", tmp->name, errno)));
  }
  // The umask can clear bits of the mode given to open; this sets exactly 0600.
  if (::chmod(tmp->name.c_str(), 0600) != 0) {
    return base::Fail(wrapStep(area, "chmod", sysError("chmod", tmp->name, errno)));
  }
  if (::rename(tmp->name.c_str(), path.c_str()) != 0) {
    return base::Fail(wrapStep(area, "rename", sysError("rename", tmp->name, errno)));
  }
  return base::Ok();
}

base::Result<FileContent> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a normal result, a default `FileContent`; an existing empty file returns
    // true with no bytes.
    if (errno == ENOENT) return FileContent{};
    return base::Fail(sysError("open", path, errno));
  }
  FileContent out{true, {}};
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::Fail(sysError("read", path, err));
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace client
