/*
 * Turns log text into time-stamped lines and hands them to the installed sink or, without one, to
 * standard error. Structured fields are first flattened to key=value text, then take the same path
 * through `Line` as plain text.
 */
#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace base::log {
namespace {

// Guards the sink pair and the output. It stays held while the sink runs, so a sink must not log
// or replace itself: the mutex is not recursive.
std::mutex mu;
Sink sink = nullptr;
void* sinkUser = nullptr;

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

// An empty value is quoted so that it stays visible as `key=""`. A backslash alone does not force
// quotes, so `a\b` is written as it is and doubled only inside a quoted value.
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
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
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
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// Only field values are quoted; the message and the keys are copied unchanged.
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

void SetSinkForTesting(Sink s, void* user) {
  // Both pointers change under one lock, so `Line` never pairs a new sink with the old user
  // pointer.
  std::lock_guard lock(mu);
  sink = s;
  sinkUser = user;
}

}  // namespace base::log
