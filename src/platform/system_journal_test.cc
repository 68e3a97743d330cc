/*
 * Checks the choice of the journal against a real Unix datagram socket, a pipe and a
 * pseudo-terminal. A table of cases asks WantsJournal and LogToJournalWithoutTerminal the same
 * question; then one logged line is read back from the socket, and at last the socket is closed to
 * provoke the error. The logger's journal output is shared by all these steps, so each step that
 * turns it on stops it again.
 */
#include "platform/system_journal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"

namespace platform {
namespace {

// The journal is used only where standard error is no terminal and the socket is there.
TEST(SystemJournal, OnlyWithoutATerminalAndWithTheSocket) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("dz-sysjournal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string socketPath = (dir / "socket").string();
  // Bound but never listened on: a datagram socket receives without accepting connections.
  int server = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Here stat succeeds, so only the check of the file type can reject it.
  std::ofstream(dir / "file") << "not a socket";

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The master side of a pseudo-terminal passes isatty, so the test needs no real terminal.
  int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  ASSERT_TRUE(::isatty(terminal));

  struct Case {
    const char* name;
    int fd;
    std::string socket;
    bool want;
  } cases[] = {
      {"a pipe and the socket", pipeFds[1], socketPath, true},
      {"a terminal", terminal, socketPath, false},
      {"no socket", pipeFds[1], (dir / "missing").string(), false},
      {"a file in its place", pipeFds[1], (dir / "file").string(), false},
      {"a folder in its place", pipeFds[1], dir.string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WantsJournal(c.fd, c.socket), c.want);
    auto used = LogToJournalWithoutTerminal(c.fd, c.socket);
    // The Result holds a value even when the journal is not wanted; the bool inside tells the two
    // apart.
    ASSERT_TRUE(used) << used.error().message();
    EXPECT_EQ(*used, c.want);
    base::log::StopWritingToJournal();
  }

  // Once on, a line reaches the socket under the program's name.
  ASSERT_TRUE(LogToJournalWithoutTerminal(pipeFds[1], socketPath).value());
  base::log::Line("journal check");
  std::string buf(4096, '\0');
  // Without waiting, a line that never arrived gives -1 and fails the test instead of hanging it.
  ssize_t n = ::recv(server, buf.data(), buf.size(), MSG_DONTWAIT);
  base::log::StopWritingToJournal();
  ASSERT_GT(n, 0);
  buf.resize(static_cast<size_t>(n));
  EXPECT_EQ(buf, base::log::FormatJournalEntry("journal check", 6, kJournalIdentifier));

  // A socket file nobody listens on is the logger's error.
  ::close(server);
  // Closing the server leaves its file in place, so WantsJournal still says yes and the failure
  // comes from connecting.
  auto refused = LogToJournalWithoutTerminal(pipeFds[1], socketPath);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "journal " + socketPath + ": Connection refused");

  ::close(terminal);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform
