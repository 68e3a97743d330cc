#include "toolkit/fs/beneath.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>

#include <gtest/gtest.h>

#include "toolkit/testing/files.h"

namespace toolkit::fs {
namespace {

using toolkit::testing::TempDir;
using toolkit::testing::WriteFile;

// With TOOLKIT_TEST_DESCRIPTOR_WALK set (the second run of this binary), every test opens
// through the descriptor walk, so the tool kit's cases are run both ways.
bool walkFromEnvironment() {
  return std::getenv("TOOLKIT_TEST_DESCRIPTOR_WALK") != nullptr;
}
const bool kWalkForcedAtStart = [] {
  ForceDescriptorWalk(walkFromEnvironment());
  return walkFromEnvironment();
}();

// Sets the walk for one test and puts the binary's choice back afterwards.
class WalkFor {
 public:
  explicit WalkFor(bool on) { ForceDescriptorWalk(on); }
  ~WalkFor() { ForceDescriptorWalk(kWalkForcedAtStart); }
};

std::string readAll(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

class OpenBeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ws = dir / "ws";
    WriteFile(ws + "/f.txt", "inside\n");
    WriteFile(ws + "/sub/g.txt", "inside too\n");
    WriteFile(dir / "out/f.txt", "OUTSIDE\n");
    std::filesystem::create_symlink(dir / "out", ws + "/absolute");
    std::filesystem::create_symlink("../out", ws + "/relative");
    std::filesystem::create_symlink("sub", ws + "/within");
    std::filesystem::create_symlink("f.txt", ws + "/last");
    root.reset(::open(ws.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
  }

  TempDir dir;
  std::string ws;
  platform::UniqueFd root;
};

TEST_P(OpenBeneathTest, StaysBeneathTheFolder) {
  const bool walk = GetParam();
  WalkFor mode(walk);
  struct Case {
    const char* rel;
    const char* content;  // null: the open must fail
  };
  const Case cases[] = {
      {"f.txt", "inside\n"},
      {"./sub//g.txt", "inside too\n"},
      {"../out/f.txt", nullptr},
      {"sub/../../out/f.txt", nullptr},
      {"absolute/f.txt", nullptr},
      {"relative/f.txt", nullptr},
      // The last name is never followed, even to a file inside.
      {"last", nullptr},
      // A link inside that stays inside: the kernel follows it, the walk refuses every link.
      {"within/g.txt", walk ? nullptr : "inside too\n"},
  };
  for (const auto& c : cases) {
    auto fd = OpenBeneath(root.get(), c.rel, O_RDONLY);
    if (c.content) {
      ASSERT_TRUE(fd.has_value()) << c.rel << ": " << std::strerror(fd.error());
      EXPECT_EQ(readAll(fd->get()), c.content) << c.rel;
    } else {
      ASSERT_FALSE(fd.has_value()) << c.rel;
      EXPECT_TRUE(fd.error() == EXDEV || fd.error() == ELOOP || fd.error() == ENOTDIR)
          << c.rel << ": " << std::strerror(fd.error());
    }
  }
  // The folder itself.
  auto self = OpenBeneath(root.get(), ".", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(UsesOpenat2(), !walk);
}

// A link of /proc that names an open file is refused, though the file is inside.
TEST_P(OpenBeneathTest, RefusesMagicLinks) {
  WalkFor mode(GetParam());
  platform::UniqueFd slash(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  platform::UniqueFd file(::open((ws + "/f.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(slash && file);
  auto fd = OpenBeneath(slash.get(), "proc/self/fd/" + std::to_string(file.get()) + "/", O_RDONLY);
  EXPECT_FALSE(fd.has_value());
  auto viaLink = OpenBeneath(slash.get(), "proc/self/fd/" + std::to_string(file.get()), O_RDONLY);
  EXPECT_FALSE(viaLink.has_value());
}

TEST_P(OpenBeneathTest, MakesParentsAndRefusesToLeave) {
  WalkFor mode(GetParam());
  auto guard = NewFsGuard(ws);
  auto at = PathBeneath::Of(*guard, ws + "/a/b/c.txt");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->Rel(), "a/b/c.txt");
  auto entry = at->MakeParents(0755);
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  EXPECT_EQ(entry->name, "c.txt");
  EXPECT_TRUE(std::filesystem::is_directory(ws + "/a/b"));
  // A folder on the way that is a link to the outside is not passed through.
  auto out = PathBeneath::Of(*guard, ws + "/absolute/new/x.txt");
  ASSERT_TRUE(out.has_value());
  auto made = out->MakeParents(0755);
  EXPECT_FALSE(made.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "out/new"));
  // A file on the way is no folder.
  auto file = PathBeneath::Of(*guard, ws + "/f.txt/x");
  ASSERT_TRUE(file.has_value());
  auto notDir = file->MakeParents(0755);
  ASSERT_FALSE(notDir.has_value());
  EXPECT_EQ(notDir.error().message(), "mkdir " + ws + "/f.txt: Not a directory");
}

INSTANTIATE_TEST_SUITE_P(Resolvers, OpenBeneathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Walk" : "Openat2";
                         });

TEST(OpenBeneath, RefusedOpenat2FallsBackToTheWalk) {
  TempDir dir;
  WriteFile(dir / "f.txt", "inside\n");
  platform::UniqueFd root(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A filter that answers openat2 with EPERM, as a sandbox's filter may.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {static_cast<unsigned short>(std::size(code)), code};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(3);
    }
    ForceDescriptorWalk(false);  // undecided again: the first call finds out
    auto fd = OpenBeneath(root.get(), "f.txt", O_RDONLY);
    if (!fd || readAll(fd->get()) != "inside\n") ::_exit(1);
    ::_exit(UsesOpenat2() ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the open failed, 2: openat2 was kept, 3: no filter";
}

// The whole binary runs with the resolver it was started with: the kernel's, or the walk.
TEST(OpenBeneath, RunsWithTheResolverOfTheRun) {
  TempDir dir;
  platform::UniqueFd root(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(OpenBeneath(root.get(), ".", O_RDONLY | O_DIRECTORY).has_value());
  EXPECT_EQ(UsesOpenat2(), !walkFromEnvironment());
}

TEST(FileKind, NamesEachKind) {
  EXPECT_EQ(FileKind(S_IFIFO | 0600), "FIFO");
  EXPECT_EQ(FileKind(S_IFCHR | 0600), "character device");
  EXPECT_EQ(FileKind(S_IFBLK | 0600), "block device");
  EXPECT_EQ(FileKind(S_IFSOCK | 0600), "socket");
  EXPECT_EQ(FileKind(S_IFDIR | 0700), "directory");
}

}  // namespace
}  // namespace toolkit::fs
