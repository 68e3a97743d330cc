#include "platform/open_url.h"

#include "base/context.h"
#include "platform/process.h"

namespace platform {
namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

base::Error openFailure(const base::Error& cause, std::string_view output) {
  return base::Wrapf(cause, "open external url: {}: {}", cause, trimSpace(output));
}

}  // namespace

base::Status OpenExternalURL(const std::string& url) {
  return openURLWith("xdg-open", url, kOpenURLTimeout);
}

base::Status openURLWith(const std::string& program, const std::string& url,
                         std::chrono::steady_clock::duration timeout) {
  base::Context ctx = base::Context::Background().WithTimeout(timeout);
  auto proc = StartProcess(ctx, CommandSpec{.Command = program, .Args = {url}});
  if (!proc) return base::Fail(openFailure(proc.error(), ""));
  base::Status outcome = (*proc)->Wait();
  // A browser started by the opener may keep the output pipes open after the opener itself has
  // exited with 0; that is a success.
  if (!outcome && base::Is(outcome.error(), ErrWaitDelay)) outcome = base::Ok();
  if (outcome) return base::Ok();
  std::string output = (*proc)->Output() + (*proc)->ErrOutput();
  // A child killed at the time limit reports the signal; the time limit is the cause.
  base::Error cause = ctx.Done() ? ctx.Err() : outcome.error();
  return base::Fail(openFailure(cause, output));
}

}  // namespace platform
