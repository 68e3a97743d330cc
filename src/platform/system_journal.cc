/*
 * Decides from the descriptor and the socket path whether the journal is wanted, and only then
 * switches the logger's journal output on.
 */
#include "platform/system_journal.h"

#include <sys/stat.h>

#include "base/log.h"

namespace platform {

bool WantsJournal(int stderr_fd, const std::string& socket) {
  struct stat st;
  // st is filled only when stat succeeds, so its type is tested last.
  return ::isatty(stderr_fd) == 0 && ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

base::Result<bool> LogToJournalWithoutTerminal(int stderr_fd, const std::string& socket) {
  if (!WantsJournal(stderr_fd, socket)) return false;
  TRY(base::log::WriteToJournal(socket, kJournalIdentifier));
  return true;
}

}  // namespace platform
