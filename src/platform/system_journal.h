// The systemd journal as a second home of the diagnostic lines, for a program whose standard
// error nobody reads (started from the menu or at login).
#pragma once

#include <unistd.h>

#include <string>

#include "base/error.h"

namespace platform {

// journald's socket of the native protocol.
inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
// The name the lines carry in the journal (SYSLOG_IDENTIFIER).
inline constexpr const char* kJournalIdentifier = "dozerezad-odududa";

// Whether the lines go to the journal too: `stderr_fd` is no terminal and `socket` is a socket.
bool WantsJournal(int stderr_fd, const std::string& socket);

// When WantsJournal: every line of the logger also goes to the journal from the call on. True
// when it does; an unreachable journal is the logger's error.
base::Result<bool> LogToJournalWithoutTerminal(int stderr_fd = STDERR_FILENO,
                                               const std::string& socket = kJournalSocket);

}  // namespace platform
