#include "toolkit/safe_open.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "toolkit/testing/files.h"

namespace toolkit {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Makes a file of `size` bytes without writing them (a sparse file).
void makeSized(const std::string& path, int64_t size) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::ftruncate(fd.get(), size), 0);
}

void makeSocket(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
}

class SafeOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir / "file.txt", "hello");
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_symlink(dir / "file.txt", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    makeSocket(dir / "sock");
  }
  TempDir dir;
};

TEST_F(SafeOpenTest, OpensFilesAndDirectoriesButNoLinkInTheLastPart) {
  struct Case {
    std::string path;
    std::string wantError;  // empty: the open succeeds
  };
  const Case cases[] = {
      {dir / "file.txt", ""},
      {dir / "sub", ""},
      {dir / "sub/../file.txt", ""},
      {dir / "fifo", ""},  // returns at once even though no writer is there
      {dir / "link", "safe open " + (dir / "link") + ": Too many levels of symbolic links"},
      {dir / "missing", "safe open " + (dir / "missing") + ": No such file or directory"},
      {dir / "sock", "safe open " + (dir / "sock") + ": No such device or address"},
      {"relative/file.txt", "safe open requires absolute path: relative/file.txt"},
      {"", "safe open requires absolute path: "},
      {dir / std::string("file.txt\0x", 10),
       "safe open " + dir / std::string("file.txt\0x", 10) + ": Invalid argument"},
  };
  for (const auto& c : cases) {
    auto fd = SafeOpenFile(c.path);
    if (c.wantError.empty()) {
      ASSERT_TRUE(fd.has_value()) << c.path << ": " << fd.error().message();
      EXPECT_TRUE(fd->valid());
      EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << c.path;
    } else {
      ASSERT_FALSE(fd.has_value()) << c.path;
      EXPECT_EQ(fd.error().message(), c.wantError);
    }
  }
}

TEST_F(SafeOpenTest, ReadsRegularFilesOnly) {
  EXPECT_EQ(SafeReadFile(dir / "file.txt").value(), "hello");
  WriteFile(dir / "empty", "");
  EXPECT_EQ(SafeReadFile(dir / "empty").value(), "");

  struct Case {
    std::string path;
    std::string wantError;
  };
  const Case cases[] = {
      {dir / "sub", (dir / "sub") + " is a directory"},
      {dir / "fifo", (dir / "fifo") + " is a FIFO, not a regular file"},
      {dir / "link", "safe open " + (dir / "link") + ": Too many levels of symbolic links"},
      {"file.txt", "safe open requires absolute path: file.txt"},
  };
  for (const auto& c : cases) {
    auto data = SafeReadFile(c.path);
    ASSERT_FALSE(data.has_value()) << c.path;
    EXPECT_EQ(data.error().message(), c.wantError);
  }
}

// Opening a regular file by its name in an open directory: only a regular file, never through a
// link in its name.
TEST_F(SafeOpenTest, OpensOnlyARegularFileByNameInItsDirectory) {
  platform::UniqueFd dirFd(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dirFd.valid());
  struct Case {
    std::string name;
    std::string wantError;  // empty: the open succeeds
  };
  const Case cases[] = {
      {"file.txt", ""},
      {"sub", (dir / "sub") + " is a directory, not a regular file"},
      {"link", "safe open " + (dir / "link") + ": Too many levels of symbolic links"},
      {"fifo", (dir / "fifo") + " is a FIFO, not a regular file"},
      {"sock", "safe open " + (dir / "sock") + ": No such device or address"},
      {"missing", "safe open " + (dir / "missing") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    auto file = SafeOpenRegularFileAt(dirFd.get(), c.name, path);
    if (c.wantError.empty()) {
      ASSERT_TRUE(file.has_value()) << c.name << ": " << file.error().message();
      EXPECT_TRUE(file->fd.valid());
    } else {
      ASSERT_FALSE(file.has_value()) << c.name;
      EXPECT_EQ(file.error().message(), c.wantError) << c.name;
    }
  }
  EXPECT_EQ(SafeOpenRegularFileAt(dirFd.get(), "file.txt", dir / "file.txt")->size, 5);
  // Only one element of the directory: nothing that climbs out of it or goes deeper.
  for (const std::string name : {"", ".", "..", "sub/../file.txt", "/etc/hostname"}) {
    auto file = SafeOpenRegularFileAt(dirFd.get(), name, dir / "x");
    ASSERT_FALSE(file.has_value()) << name;
    EXPECT_EQ(file.error().message(), "safe open " + (dir / "x") + ": Invalid argument");
  }
}

TEST_F(SafeOpenTest, ReadsUpToTheSizeLimitExactly) {
  makeSized(dir / "at-limit", kMaxSafeReadBytes);
  auto data = SafeReadFile(dir / "at-limit");
  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(static_cast<int64_t>(data->size()), kMaxSafeReadBytes);

  makeSized(dir / "over-limit", kMaxSafeReadBytes + 1);
  auto over = SafeReadFile(dir / "over-limit");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(),
            (dir / "over-limit") + " exceeds maximum readable size (104857600 bytes)");
}

}  // namespace
}  // namespace toolkit
