/*
 * Exercises FolderLock on real files, with a new temporary folder made before each test and
 * removed after it. Contention is tried while a lock is held, first in the same process and then
 * from a forked child, before the lock is released and taken again. The other tests find the
 * lock's descriptor through /proc to check its close-on-exec flag, and compare exact error texts
 * when the open fails.
 */
#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

class FolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dz-lock-XXXXXX").string();
    // mkdtemp replaces the X's in place, so dir_ is copied from tmpl only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FolderLockTest, OneHolderAtATimeAndTheNoteForTheNext) {
  auto first = FolderLock::Take(dir_, "unix:path=/run/user/1000/bus");
  ASSERT_TRUE(first) << first.error().message();
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(FolderLock::ReadNote(dir_), "unix:path=/run/user/1000/bus");

  // Another open of the file, in this process or another, cannot take it while it is held.
  auto second = FolderLock::Take(dir_, "other");
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrFolderLocked)) << second.error().message();
  // Take truncates the file only once flock succeeds, so a refused caller cannot wipe the holder's
  // note.
  EXPECT_EQ(FolderLock::ReadNote(dir_), "unix:path=/run/user/1000/bus") << "the note stays";
  pid_t child = ::fork();
  if (child == 0) {
    auto taken = FolderLock::Take(dir_, "child");
    ::_exit(!taken && base::Is(taken.error(), ErrFolderLocked) ? 0 : 1);
  }
  int status = 0;
  // The child must be gone before the release below: fork duplicated the lock's descriptor, and
  // flock holds until the last duplicate closes.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Released with its holder; the next holder's note replaces the old one (a shorter one too).
  first->reset();
  auto next = FolderLock::Take(dir_, "short");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(FolderLock::ReadNote(dir_), "short");
}

// A program started by this one (a worker, an updated program) does not inherit the lock.
TEST_F(FolderLockTest, NotInheritedAcrossExec) {
  auto held = FolderLock::Take(dir_, "");
  ASSERT_TRUE(held);
  bool cloexec = false;
  for (int fd = 3; fd < 1024; ++fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (std::string(target) == dir_ + "/lock") cloexec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
  }
  EXPECT_TRUE(cloexec);
}

TEST_F(FolderLockTest, FailuresNameTheFile) {
  std::filesystem::create_directory(dir_ + "/linked");
  // O_NOFOLLOW makes open fail with ELOOP on a symlink, whether or not its target exists.
  std::filesystem::create_symlink("/tmp/elsewhere", dir_ + "/linked/lock");
  struct Case {
    std::string dir, error;
  } cases[] = {
      {dir_ + "/missing", "open " + dir_ + "/missing/lock: No such file or directory"},
      {dir_ + "/linked", "open " + dir_ + "/linked/lock: Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    auto taken = FolderLock::Take(c.dir, "note");
    ASSERT_FALSE(taken) << c.dir;
    EXPECT_EQ(taken.error().message(), c.error);
    EXPECT_FALSE(base::Is(taken.error(), ErrFolderLocked));
  }
  EXPECT_EQ(FolderLock::ReadNote(dir_ + "/missing"), "");
}

}  // namespace
}  // namespace platform
