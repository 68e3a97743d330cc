// The process-wide logger. Every line goes to standard error with the local date and time in
// front ("2026/12/15 04:31:24 "), to the log file once one is set (WriteToFile), and to the
// systemd journal once its socket is set (WriteToJournal). The host
// writes plain lines with Logf; the node runtime writes structured lines: a level, a fixed message
// and named fields ("INFO node connected connection_id=abc node_id=n-1"). Secrets are never passed
// to the logger.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace base::log {

enum class Level { Info, Warn, Error };

struct Field {
  std::string key;
  std::string value;
  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  template <typename T>
  Field(std::string k, const T& v) : key(std::move(k)), value(fmt::format("{}", v)) {}
};

// Writes one line (a trailing line feed is added when missing).
void Line(std::string_view text);
// The same at a level, which only the journal sees (as its priority).
void Line(std::string_view text, Level level);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

void Structured(Level level, std::string_view message, std::initializer_list<Field> fields);
inline void Info(std::string_view m, std::initializer_list<Field> f = {}) {
  Structured(Level::Info, m, f);
}
inline void Warn(std::string_view m, std::initializer_list<Field> f = {}) {
  Structured(Level::Warn, m, f);
}
inline void Error(std::string_view m, std::initializer_list<Field> f = {}) {
  Structured(Level::Error, m, f);
}

// The text of a structured line without the time stamp (for tests).
std::string FormatStructured(Level level, std::string_view message,
                             std::initializer_list<Field> fields);

// From now on every line also goes to the file at `path` (appended; made with mode 0600). When
// the next line would take the file past `limit` bytes, the file is rotated first: `path`
// becomes `path`.1, the older ones move up, and no more than `keep` files are left (`path` and
// `keep` - 1 older ones). A line that cannot be written to the file still goes to standard
// error. Calling it again replaces the file.
inline constexpr size_t kLogFileLimit = 5 * 1024 * 1024;
inline constexpr int kLogFilesKept = 3;
Status WriteToFile(const std::string& path, size_t limit = kLogFileLimit, int keep = kLogFilesKept);
// Lines go to standard error alone again.
void StopWritingToFile();

// One entry of the journal's native protocol: MESSAGE (in the length-prefixed form when it
// holds a control character other than a tab; at most kJournalMessageLimit bytes of it), PRIORITY
// (syslog's: 6 info, 4 warning, 3 error) and SYSLOG_IDENTIFIER.
inline constexpr size_t kJournalMessageLimit = 48 * 1024;
std::string FormatJournalEntry(std::string_view message, int priority, std::string_view identifier);
// From now on every line also goes, without its time stamp, as one datagram to the journal's
// socket at `socket_path` (journald's is /run/systemd/journal/socket), under `identifier`. A
// datagram the journal does not take at once is dropped: the logger never waits for it.
// Fails when the socket cannot be reached ("journal /path: Connection refused"). Calling it
// again replaces the socket.
Status WriteToJournal(const std::string& socket_path, std::string_view identifier);
// Lines go to the journal no more.
void StopWritingToJournal();

// Tests can capture lines; nullptr restores standard error.
using Sink = void (*)(std::string_view line, void* user);
void SetSinkForTesting(Sink sink, void* user);

}  // namespace base::log
