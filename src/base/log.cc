#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

struct LogFile {
  std::string path;
  int fd = -1;
  size_t size = 0;
  size_t limit = 0;
  int keep = 0;
};
LogFile file;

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
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Moves path.(keep-2) to path.(keep-1), ..., path to path.1, and opens a new path (mu held).
void rotate() {
  ::close(file.fd);
  file.fd = -1;
  for (int i = file.keep - 1; i >= 1; --i) {
    std::string from = i == 1 ? file.path : file.path + "." + std::to_string(i - 1);
    (void)::rename(from.c_str(), (file.path + "." + std::to_string(i)).c_str());
  }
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

}  // namespace

void Line(std::string_view text) {
  std::string line = timestamp();
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mu);
  if (sink) {
    sink(line, sinkUser);
    return;
  }
  // One write per line so that lines of several threads or processes never interleave.
  (void)writeAll(STDERR_FILENO, line);
  if (file.fd < 0) return;
  // A line that would take the file past its limit starts the next one.
  if (file.size > 0 && file.size + line.size() > file.limit) rotate();
  if (file.fd >= 0 && writeAll(file.fd, line)) file.size += line.size();
}

Status WriteToFile(const std::string& path, size_t limit, int keep) {
  int fd = openLog(path);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  (void)::fstat(fd, &st);
  std::lock_guard lock(mu);
  if (file.fd >= 0) ::close(file.fd);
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
  Line(FormatStructured(level, message, fields));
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
