// FIFOs, devices and sockets in the workspace: the tools that read content refuse them at once,
// naming their kind, and never hang. And a file that is one endless line is read only as far as
// the line limit, by the tool and by its read-tracking fingerprint alike.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "toolkit/fs/edit_file.h"
#include "toolkit/fs/file_state.h"
#include "toolkit/fs/grep.h"
#include "toolkit/fs/helpers.h"
#include "toolkit/fs/read_file.h"
#include "toolkit/testing/files.h"
#include "toolkit/testing/open_as_read_file.h"

namespace toolkit::fs {
namespace {

using base::Json;
using toolkit::testing::TempDir;

// A call that does not answer within this bound counts as hung.
constexpr int kHangMillis = 5000;

// Runs the call in a child process, so that a call that hangs can be ended; its answer, or
// "[hung]".
std::string answerOrHang(Tool& tool, const Json& params) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "[pipe failed]";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    CallContext call;
    call.fileStates = NewFileStates();
    auto r = tool.Execute(call, params);
    std::string answer = r ? *r : "[context error]";
    for (size_t at = 0; at < answer.size();) {
      ssize_t n = ::write(fds[1], answer.data() + at, answer.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  pollfd p{fds[0], POLLIN, 0};
  char buf[4096];
  for (;;) {
    if (::poll(&p, 1, kHangMillis) <= 0) {
      ::kill(child, SIGKILL);
      answer = "[hung]";
      break;
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return answer;
}

// Bytes this process has read so far (read and pread alike).
int64_t bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

TEST(SpecialFiles, AreRefusedWithTheirKindAndNeverHang) {
  TempDir dir;
  const std::string ws = dir / "ws";
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  struct Special {
    std::string name;
    std::string kind;
  };
  std::vector<Special> specials;
  ASSERT_EQ(::mkfifo((ws + "/fifo").c_str(), 0600), 0);
  specials.push_back({"fifo", "FIFO"});
  // /dev/zero's numbers: a read of it never ends.
  if (::mknod((ws + "/zero").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0) {
    specials.push_back({"zero", "character device"});
  } else {
    std::printf("[special files] no character device: mknod: %s\n", std::strerror(errno));
  }
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = ws + "/sock";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  sockPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  specials.push_back({"sock", "socket"});

  auto guard = NewFsGuard(ws);
  auto read = NewReadFileTool(guard);
  auto edit = NewEditFileTool(guard);
  auto grep = NewGrepTool(guard, 1);
  for (const auto& s : specials) {
    const std::string tail = ws + "/" + s.name + " is a " + s.kind + ", not a regular file";
    EXPECT_EQ(answerOrHang(*read, {{"path", s.name}}), "Error: Cannot open file: " + tail);
    EXPECT_EQ(answerOrHang(*edit, {{"path", s.name}, {"old_string", "a"}, {"new_string", "b"}}),
              "Error: Cannot read file: " + tail);
    EXPECT_EQ(answerOrHang(*grep, {{"pattern", "a"}, {"path", s.name}}),
              "Error: Cannot search file: " + tail);
  }
  ::close(sock);
}

// A sparse file of 1 GiB without a line feed: read_file ends the reading at the line limit,
// and its fingerprint stops there too, instead of reading the whole gibibyte.
TEST(SpecialFiles, OneEndlessLineIsReadOnlyToTheLineLimit) {
  TempDir dir;
  const std::string ws = dir / "ws";
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  {
    platform::UniqueFd fd(::open((ws + "/huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), int64_t{1} << 30), 0);
  }
  const int64_t limit = static_cast<int64_t>(LineScanner::kMaxLineBytes);
  auto tool = NewReadFileTool(NewFsGuard(ws));
  CallContext call;
  call.fileStates = NewFileStates();
  const int64_t before = bytesRead();
  auto r = tool->Execute(call, {{"path", "huge"}});
  const int64_t spent = bytesRead() - before;
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "<file path=\"huge\">\n</file>");
  // The reader's 16 MiB and the fingerprint's 16 MiB, and a little more for the blocks.
  EXPECT_LT(spent, 2 * limit + (1 << 20)) << spent;

  const int64_t hashBefore = bytesRead();
  platform::UniqueFd huge = toolkit::testing::OpenAsReadFile(ws, ws + "/huge");
  ASSERT_TRUE(huge);
  EXPECT_EQ(hashOpenFile(huge.get(), 1, INT64_MAX).size(), 64u);
  EXPECT_LT(bytesRead() - hashBefore, limit + (1 << 20));
}

}  // namespace
}  // namespace toolkit::fs
