/*
 * Formats log messages as lines and delivers each one to the outputs in use. Line and Structured
 * end in emit, which puts the time in front and then, holding the mutex, hands the line either to
 * the sink alone or to the journal socket, standard error and the log file in that order. The
 * journal and file states are globals swapped under the same mutex, so outputs can change while
 * other threads log. Failures to deliver a line are ignored; only setting up a journal or file
 * returns an error.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace base::log {
namespace {

// Guards the sink and the log file; nothing else is taken while it is held.
std::mutex mu;
Sink sink = nullptr;
void* sinkUser = nullptr;

// An fd of -1 means no file is in use. The size starts from what is found on opening and grows
// with each line written, so emit needs no fstat per line.
struct LogFile {
  std::string path;
  int fd = -1;
  size_t size = 0;
  size_t limit = 0;
  int keep = 0;
};
LogFile file;

struct Journal {
  int fd = -1;
  std::string identifier;
};
Journal journal;

constexpr int kPriorityInfo = 6, kPriorityWarning = 4, kPriorityError = 3;

// Writes all of `line` to `fd`; false when a write failed.
bool writeAll(int fd, std::string_view line) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

int openLog(const std::string& path) {
  // O_APPEND puts each write at the file's current end, even with several writers, and O_NOFOLLOW
  // makes the open fail when the last path component is a symbolic link.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Moves path.(keep-2) to path.(keep-1), ..., path to path.1, and opens a new path (mu held).
void rotate() {
  ::close(file.fd);
  file.fd = -1;
  // The highest number goes first so that no file is overwritten before it has moved. With keep 3,
  // path.1 becomes path.2, replacing the oldest, and then path becomes path.1.
  for (int i = file.keep - 1; i >= 1; --i) {
    std::string from = i == 1 ? file.path : file.path + "." + std::to_string(i - 1);
    (void)::rename(from.c_str(), (file.path + "." + std::to_string(i)).c_str());
  }
  // With keep 1 the loop above does nothing, so the old file is removed to let openLog start an
  // empty one.
  if (file.keep <= 1) (void)::unlink(file.path.c_str());
  file.fd = openLog(file.path);
  file.size = 0;
}

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

bool needsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7F) return true;
  }
  return false;
}

std::string quoteValue(std::string_view v) {
  std::string out = "\"";
  // The bytes must be unsigned: as signed chars, UTF-8 bytes from 0x80 up would compare below 0x20
  // and come out as \x escapes.
  for (unsigned char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Writes one line at a syslog priority (the journal's only).
void emit(std::string_view text, int priority) {
  std::string line = timestamp();
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mu);
  if (sink) {
    sink(line, sinkUser);
    return;
  }
  if (journal.fd >= 0) {
    // Taken from text, not line, to leave out the time. Dropping the final line feeds also lets a
    // one-line message keep the plain form in FormatJournalEntry.
    std::string_view message = text;
    while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    std::string entry = FormatJournalEntry(message, priority, journal.identifier);
    (void)::send(journal.fd, entry.data(), entry.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  // One write per line so that lines of several threads or processes never interleave.
  (void)writeAll(STDERR_FILENO, line);
  if (file.fd < 0) return;
  // A line that would take the file past its limit starts the next one.
  if (file.size > 0 && file.size + line.size() > file.limit) rotate();
  // fd is tested again because rotate may have failed to open the new file; file output then stays
  // off until WriteToFile succeeds.
  if (file.fd >= 0 && writeAll(file.fd, line)) file.size += line.size();
}

}  // namespace

void Line(std::string_view text) {
  emit(text, kPriorityInfo);
}

void Line(std::string_view text, Level level) {
  emit(text, level == Level::Info   ? kPriorityInfo
             : level == Level::Warn ? kPriorityWarning
                                    : kPriorityError);
}

std::string FormatJournalEntry(std::string_view message, int priority,
                               std::string_view identifier) {
  if (message.size() > kJournalMessageLimit) message = message.substr(0, kJournalMessageLimit);
  std::string out;
  // The plain form only for text without control characters (a tab is fine).
  const bool plain = std::none_of(message.begin(), message.end(), [](char c) {
    return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F;
  });
  // A line feed ends a field in the plain form, so the rest of a message holding one would be read
  // as further fields.
  if (plain) {
    out = "MESSAGE=";
    out.append(message);
    out += '\n';
  } else {
    // The binary form: the name, a line feed, the length as 64-bit little endian, the bytes.
    out = "MESSAGE\n";
    uint64_t n = message.size();
    // Lowest byte first: a message of 9 bytes gives 09 followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
    out.append(message);
    out += '\n';
  }
  out += fmt::format("PRIORITY={}\n", priority);
  out += "SYSLOG_IDENTIFIER=";
  out.append(identifier);
  out += '\n';
  return out;
}

Status WriteToJournal(const std::string& socket_path, std::string_view identifier) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a final zero byte, which the zeroed addr supplies, and a zero
  // byte inside it would end the path early.
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path ||
      socket_path.find('\0') != std::string::npos)
    return Fail(Errorf("journal {}: {}", socket_path, std::strerror(EINVAL)));
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("journal {}: {}", socket_path, std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(Errorf("journal {}: {}", socket_path, std::strerror(err)));
  }
  // Only a connected socket gets this far, so a failed call leaves the journal already in use
  // untouched.
  std::lock_guard lock(mu);
  if (journal.fd >= 0) ::close(journal.fd);
  journal = {fd, std::string(identifier)};
  return Ok();
}

void StopWritingToJournal() {
  std::lock_guard lock(mu);
  if (journal.fd >= 0) ::close(journal.fd);
  journal = {};
}

Status WriteToFile(const std::string& path, size_t limit, int keep) {
  int fd = openLog(path);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  (void)::fstat(fd, &st);
  std::lock_guard lock(mu);
  if (file.fd >= 0) ::close(file.fd);
  // Bytes already in the file count towards the limit, so a file at or over it is rotated at once
  // below.
  file = {path, fd, static_cast<size_t>(st.st_size), limit, keep < 1 ? 1 : keep};
  if (file.size >= file.limit) rotate();
  return Ok();
}

std::string FormatStructured(Level level, std::string_view message,
                             std::initializer_list<Field> fields) {
  std::string out = level == Level::Info ? "INFO " : level == Level::Warn ? "WARN " : "ERROR ";
  out.append(message);
  for (const Field& f : fields) {
    out += ' ';
    out += f.key;
    out += '=';
    out += needsQuotes(f.value) ? quoteValue(f.value) : f.value;
  }
  return out;
}

void Structured(Level level, std::string_view message, std::initializer_list<Field> fields) {
  Line(FormatStructured(level, message, fields), level);
}

void StopWritingToFile() {
  std::lock_guard lock(mu);
  if (file.fd >= 0) ::close(file.fd);
  file = {};
}

void SetSinkForTesting(Sink s, void* user) {
  std::lock_guard lock(mu);
  sink = s;
  sinkUser = user;
}

}  // namespace base::log
