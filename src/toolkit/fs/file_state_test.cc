#include "toolkit/fs/file_state.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "toolkit/testing/files.h"
#include "toolkit/testing/open_as_read_file.h"

namespace toolkit::fs {
namespace {

using toolkit::testing::OpenAsReadFile;
using toolkit::testing::TempDir;
using toolkit::testing::WriteFile;

std::string lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// Sets the modification time of `path` to `sec` seconds after the epoch.
void setMtime(const std::string& path, time_t sec) {
  // utimensat takes the access time first and the modification time second; only the second
  // matters to the table.
  struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The table's calls as read_file makes them: on the file opened as the tool opens it, below
// `dir`, the workspace.
void recordRead(FileStates& t, const TempDir& dir, const std::string& path, int64_t offset,
                int64_t limit) {
  platform::UniqueFd fd = OpenAsReadFile(dir.path(), path);
  t.RecordRead(path, fd.get(), offset, limit);
}
bool isUnchanged(FileStates& t, const TempDir& dir, const std::string& path, int64_t offset,
                 int64_t limit) {
  platform::UniqueFd fd = OpenAsReadFile(dir.path(), path);
  return t.IsUnchanged(path, fd.get(), offset, limit);
}
std::string hashAsReadFile(const TempDir& dir, const std::string& path, int64_t offset,
                           int64_t limit) {
  platform::UniqueFd fd = OpenAsReadFile(dir.path(), path);
  return hashOpenFile(fd.get(), offset, limit);
}

// The text as the table returns it, without the line feed that the edit tool adds after it.
std::string warning(const std::string& path) {
  return "Warning: You are editing " + path +
         " without reading it first. Read the file first to avoid overwriting important content.";
}

TEST(FileStates, RecordWriteAndReset) {
  TempDir dir;
  const std::string f = dir / "f.txt";
  WriteFile(f, lines(3));
  FileStates t;
  EXPECT_EQ(t.CheckReadBeforeEdit(f), warning(f));
  EXPECT_FALSE(isUnchanged(t, dir, f, 1, 2000));

  recordRead(t, dir, f, 1, 2000);
  EXPECT_EQ(t.CheckReadBeforeEdit(f), "");
  EXPECT_TRUE(isUnchanged(t, dir, f, 1, 2000));
  EXPECT_FALSE(isUnchanged(t, dir, f, 2, 2000));
  EXPECT_FALSE(isUnchanged(t, dir, f, 1, 10));

  t.RecordWrite(f);
  EXPECT_EQ(t.CheckReadBeforeEdit(f), warning(f));
  EXPECT_FALSE(isUnchanged(t, dir, f, 1, 2000));

  recordRead(t, dir, f, 1, 2000);
  t.Reset();
  EXPECT_EQ(t.CheckReadBeforeEdit(f), warning(f));

  // A file that is gone cannot be opened, and is not recorded.
  EXPECT_FALSE(OpenAsReadFile(dir.path(), dir / "missing"));
  recordRead(t, dir, dir / "missing", 1, 10);
  EXPECT_EQ(t.CheckReadBeforeEdit(dir / "missing"), warning(dir / "missing"));
}

TEST(FileStates, UnchangedFollowsTheFingerprintedBlocks) {
  TempDir dir;
  const std::string f = dir / "f.txt";
  const std::string original = lines(5000);  // about 50 KB: many 4096-byte blocks
  struct Case {
    const char* name;
    std::function<std::string(std::string)> change;
    bool unchanged;
  };
  const Case cases[] = {
      {"touched only", [](std::string s) { return s; }, true},
      {"changed inside the window", [](std::string s) { return s.replace(3, 1, "X"); }, false},
      {"changed far after the window",
       [](std::string s) { return s.replace(s.size() - 3, 1, "X"); }, true},
      {"truncated", [](std::string s) { return s.substr(0, 20); }, false},
  };
  for (const auto& c : cases) {
    WriteFile(f, original);
    setMtime(f, 1000000);
    FileStates t;
    recordRead(t, dir, f, 1, 10);
    WriteFile(f, c.change(original));
    setMtime(f, 2000000);
    EXPECT_EQ(isUnchanged(t, dir, f, 1, 10), c.unchanged) << c.name;
  }
}

// A file that is not a regular one is recorded without a fingerprint: a FIFO opened as read_file
// opens it (as one swapped in after the tool's check would be), and a socket, which cannot be
// opened for reading, held by a descriptor that only names it.
TEST(FileStates, FileNotRegularIsNeverUnchanged) {
  TempDir dir;
  const std::string sock = dir / "sock";
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string path;
    platform::UniqueFd fd;
  };
  Case cases[] = {
      {fifo, OpenAsReadFile(dir.path(), fifo)},
      {sock, platform::UniqueFd(::open(sock.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC))},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.fd) << c.path;
    EXPECT_EQ(hashOpenFile(c.fd.get(), 1, 10), "") << c.path;
    FileStates t;
    t.RecordRead(c.path, c.fd.get(), 1, 10);
    EXPECT_EQ(t.CheckReadBeforeEdit(c.path), "") << c.path;            // recorded,
    EXPECT_FALSE(t.IsUnchanged(c.path, c.fd.get(), 1, 10)) << c.path;  // but without a fingerprint
  }
}

TEST(FileStates, HashIsStableAndHexadecimal) {
  TempDir dir;
  WriteFile(dir / "empty", "");
  std::string h = hashAsReadFile(dir, dir / "empty", 1, 2000);
  EXPECT_EQ(h, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  WriteFile(dir / "f", lines(10));
  EXPECT_EQ(hashAsReadFile(dir, dir / "f", 1, 2000), hashAsReadFile(dir, dir / "f", 1, 2000));
  // Limits at the edge of the integer range do not overflow.
  EXPECT_EQ(hashAsReadFile(dir, dir / "f", INT64_MAX, INT64_MAX).size(), 64u);
}

TEST(FileStates, TheThousandAndFirstPathEvictsTheFirst) {
  TempDir dir;
  FileStates t;
  std::vector<std::string> paths;
  for (int i = 0; i <= 1000; ++i) {
    paths.push_back(dir / ("f" + std::to_string(i)));
    WriteFile(paths.back(), "x");
  }
  for (size_t i = 0; i < 1000; ++i) recordRead(t, dir, paths[i], 1, 1);
  EXPECT_EQ(t.CheckReadBeforeEdit(paths[0]), "");
  recordRead(t, dir, paths[1000], 1, 1);
  EXPECT_NE(t.CheckReadBeforeEdit(paths[0]), "");
  EXPECT_EQ(t.CheckReadBeforeEdit(paths[1]), "");
  EXPECT_EQ(t.CheckReadBeforeEdit(paths[1000]), "");
}

// The second holder of a path gets it only after the first let go. `events` records the order.
void expectSerialised(FileStates& t, const std::string& path) {
  std::mutex m;
  std::vector<std::string> events;
  auto log = [&](std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  };
  t.LockFile(path);
  std::promise<void> started;
  std::thread second([&] {
    started.set_value();
    t.LockFile(path);
    log("second locked");
    t.UnlockFile(path);
  });
  // Shows only that the thread runs, not that it already waits for the lock. The expected order
  // holds either way, because the path is locked before the thread starts.
  started.get_future().wait();
  // Logged before the unlock: afterwards the second thread could log first.
  log("first unlocking");
  t.UnlockFile(path);
  second.join();
  EXPECT_EQ(events, (std::vector<std::string>{"first unlocking", "second locked"}));
}

TEST(FileStates, LockFileSerialisesOnePath) {
  FileStates t;
  expectSerialised(t, "/w/a");
  // Unlocking what is not held does nothing, and the path can be locked again.
  t.UnlockFile("/w/never");
  // This path still has a lock entry, but it is not held. The call must leave the user count as it
  // is, since eviction relies on that count.
  t.UnlockFile("/w/a");
  t.LockFile("/w/a");
  t.UnlockFile("/w/a");
  // Other paths are not blocked by a held one.
  t.LockFile("/w/a");
  // Taken by the same thread while "/w/a" is held, so a lock shared by both paths would hang the
  // test here.
  t.LockFile("/w/b");
  t.UnlockFile("/w/b");
  t.UnlockFile("/w/a");
}

TEST(FileStates, HeldLockSurvivesTheBound) {
  FileStates t;
  t.LockFile("/w/held");
  // 1500 further paths exceed the bound of 1000, so eviction runs many times with the held path as
  // the oldest entry. If it were dropped, the second thread would create a new lock and get in at
  // once.
  for (int i = 0; i < 1500; ++i) {
    std::string p = "/w/p" + std::to_string(i);
    t.LockFile(p);
    t.UnlockFile(p);
  }
  std::atomic<bool> secondIn{false};
  std::thread second([&] {
    t.LockFile("/w/held");
    secondIn = true;
    t.UnlockFile("/w/held");
  });
  // Whatever the scheduling, the second holder cannot be in while the first holds the path.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(secondIn.load());
    std::this_thread::yield();
  }
  t.UnlockFile("/w/held");
  second.join();
  EXPECT_TRUE(secondIn.load());
}

TEST(FileStates, ContextCarriesTheTable) {
  CallContext plain;
  auto a = FileStatesFromContext(plain);
  auto b = FileStatesFromContext(plain);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);  // a fresh table each time, stored nowhere

  auto table = NewFileStates();
  CallContext carrying = ContextWithFileStates(plain, table);
  EXPECT_EQ(FileStatesFromContext(carrying), table);
  // The table was put into a copy; the context passed in keeps none.
  EXPECT_EQ(plain.fileStates, nullptr);
}

}  // namespace
}  // namespace toolkit::fs
