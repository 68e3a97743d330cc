// Errors are values. An Error carries a message, an optional wrapped cause and, for the fixed
// errors of the program (ErrUnauthorized, ErrExecutorStopped, ...), an identity that Is() finds
// through any number of wrappings and joins.
//
//   inline const base::Error& ErrClosed = base::Error::Sentinel("node: channel closed");
//   return base::Wrapf(ErrClosed, "dial: {}", ErrClosed);   // message "dial: node: channel closed"
//   if (base::Is(err, ErrClosed)) ...
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  // A plain error with the given message.
  explicit Error(std::string message);

  // A fixed error: its identity is its own, so copies and wrappings of it match Is().
  static Error Fixed(std::string message);
  // A fixed error for a program-wide constant. It is never destroyed, so a task that is still
  // running while the process exits (one waiting for a child, the deadline timer) can still copy
  // it after static objects have been destroyed.
  static const Error& Sentinel(std::string message);
  // An error whose message is `message` (which usually already contains the cause's text, as a
  // %w format writes it) and whose cause stays recognisable.
  static Error Wrap(Error cause, std::string message);
  // Several independent failures as one error; the message lists them on separate lines.
  // Returns nullopt-like empty handling is the caller's: Join of an empty list is not allowed.
  static Error Join(std::vector<Error> errors);

  const std::string& message() const { return data_->message; }
  const Error* cause() const { return data_->cause.get(); }
  const std::vector<Error>& joined() const { return data_->joined; }

  // True when this error, or anything it wraps or joins, has target's identity (or, for
  // errors without identity, is the very same error object).
  bool Is(const Error& target) const;

 private:
  struct Data {
    std::string message;
    const void* identity = nullptr;
    std::shared_ptr<const Error> cause;
    std::vector<Error> joined;
  };
  explicit Error(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  std::shared_ptr<const Data> data_;
};

inline bool Is(const Error& err, const Error& target) {
  return err.Is(target);
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() {
  return {};
}
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

// Errorf("journal open: {}", err) — a new error with a formatted message.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf(cause, "data dir: {}", cause) — a formatted message that keeps `cause` recognisable.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  return Error::Wrap(std::move(cause), std::move(msg));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

// TRY(expr): evaluates an expected value; on error returns it from the enclosing function,
// otherwise yields the value (nothing for Status).
#define TRY(expr)                                                             \
  ({                                                                          \
    auto _try_result = (expr);                                                \
    if (!_try_result) return std::unexpected(std::move(_try_result).error()); \
    std::move(_try_result).value();                                           \
  })
