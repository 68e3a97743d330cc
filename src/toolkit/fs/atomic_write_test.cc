#include "toolkit/fs/atomic_write.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "toolkit/fs/beneath.h"
#include "toolkit/testing/files.h"

namespace toolkit::fs {
namespace {

using testing::Exists;
using testing::HasTempFile;
using testing::ModeOf;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The folder that holds `path`, opened as the writing tools open it: beneath `dir`, the
// workspace. Invalid when it cannot be opened.
platform::UniqueFd folderOf(const TempDir& dir, const std::string& path) {
  auto at = PathBeneath::Of(*NewFsGuard(dir.path()), path);
  if (!at) return platform::UniqueFd();
  auto entry = at->Parent();
  return entry ? std::move(entry->dir) : platform::UniqueFd();
}

// Writes `path` as the writing tools write it: by its name in its folder opened beneath `dir`.
base::Status writeAsTool(const base::Context& ctx, const TempDir& dir, const std::string& path,
                         std::string_view data, mode_t perm) {
  platform::UniqueFd folder = folderOf(dir, path);
  EXPECT_TRUE(folder) << path;
  return atomicWriteFileAt(ctx, folder.get(), std::filesystem::path(path).filename(), path, data,
                           perm);
}

// Sets the process umask for one test and restores it afterwards.
class Umask {
 public:
  // umask returns the previous mask while setting the new one, so a single call both saves and
  // sets.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicWriteFile, WritesExactBytesAndBits) {
  Umask umask(077);  // the bits asked for are the bits the file gets
  struct Case {
    const char* name;
    std::string old_content;  // empty: no file before
    std::string data;
    mode_t perm;
  } cases[] = {
      {"new", "", "hello\n", 0644},
      {"replace", "old and longer content", "new", 0640},
      {"empty", "something", "", 0644},
      {"binary", "", std::string("a\0b\xff\xfe\r\n", 7), 0755},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir / c.name;
    if (!c.old_content.empty()) WriteFile(path, c.old_content);
    auto st = writeAsTool(base::Context::Background(), dir, path, c.data, c.perm);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(ReadFile(path), c.data) << c.name;
    EXPECT_EQ(ModeOf(path), c.perm) << c.name;
  }
  EXPECT_FALSE(HasTempFile(dir.path()));
}

TEST(AtomicWriteFile, FailuresLeaveTargetAndNoTemporaryFile) {
  TempDir dir;
  WriteFile(dir / "keep.txt", "original");
  std::filesystem::create_directories(dir / "adir/inner");
  platform::UniqueFd top = folderOf(dir, dir / "keep.txt");
  ASSERT_TRUE(top);
  // A folder removed after it was opened: the write finds no folder to make its file in.
  std::filesystem::create_directories(dir / "nope");
  platform::UniqueFd nope = folderOf(dir, dir / "nope/x.txt");
  ASSERT_TRUE(nope);
  std::filesystem::remove(dir / "nope");
  auto cancelled = base::Context::Background().Child();
  cancelled.Cancel();
  struct Case {
    const char* name;
    base::Context ctx;
    int folder;
    std::string file;  // its name in the folder
    std::string error_part;
  } cases[] = {
      {"missing folder", base::Context::Background(), nope.get(), "x.txt", "No such file"},
      {"target is a folder", base::Context::Background(), top.get(), "adir", "rename "},
      {"NUL in path", base::Context::Background(), top.get(), std::string("keep.txt\0x", 10),
       "Invalid argument"},
      {"cancelled", cancelled, top.get(), "keep.txt", "context canceled"},
  };
  for (const auto& c : cases) {
    const std::string path = (c.folder == nope.get() ? dir / "nope" : dir.path()) + "/" + c.file;
    auto st = atomicWriteFileAt(c.ctx, c.folder, c.file, path, "new content", 0644);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().message().find(c.error_part), std::string::npos)
        << c.name << ": " << st.error().message();
  }
  EXPECT_EQ(ReadFile(dir / "keep.txt"), "original");
  EXPECT_TRUE(Exists(dir / "adir/inner"));
  EXPECT_FALSE(Exists(dir / "nope"));
  EXPECT_FALSE(HasTempFile(dir.path()));
}

// A write that the system cuts short (here: the file-size limit) keeps the old file whole.
TEST(AtomicWriteFile, FailedWriteKeepsOriginal) {
  TempDir dir;
  std::string path = dir / "big.txt";
  WriteFile(path, "original");
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = writeAsTool(base::Context::Background(), dir, path, std::string(100000, 'x'), 0644);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("write " + dir.path() + "/.quillmere-tmp-"))
      << st.error().message();
  EXPECT_EQ(ReadFile(path), "original");
  EXPECT_FALSE(HasTempFile(dir.path()));
}

TEST(PermissionsAt, KeepsBitsOfRegularFilesOnly) {
  TempDir dir;
  WriteFile(dir / "run.sh", "#!/bin/sh\n");
  ::chmod((dir / "run.sh").c_str(), 0750);
  platform::UniqueFd folder = folderOf(dir, dir / "run.sh");
  ASSERT_TRUE(folder);
  EXPECT_EQ(permissionsAt(folder.get(), "run.sh", 0644), 0750);
  EXPECT_EQ(permissionsAt(folder.get(), "missing", 0644), 0644);
  EXPECT_EQ(permissionsAt(folder.get(), ".", 0644), 0644);
  // A link is not followed.
  std::filesystem::create_symlink(dir / "run.sh", dir / "link");
  EXPECT_EQ(permissionsAt(folder.get(), "link", 0644), 0644);
}

}  // namespace
}  // namespace toolkit::fs
