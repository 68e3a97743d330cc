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
  // Never killed: an opener that is still running at the time limit is the browser itself,
  // started in the foreground, and stays open, detached in its own process group.
  auto proc =
      StartProcess(base::Context::Background(), CommandSpec{.Command = program, .Args = {url}});
  if (!proc) return base::Fail(openFailure(proc.error(), ""));
  if (!(*proc)->Done().WaitFor(timeout)) return base::Ok();
  base::Status outcome = (*proc)->Wait();
  // A browser started by the opener may keep the output pipes open after the opener itself has
  // exited with 0; that is a success.
  if (!outcome && base::Is(outcome.error(), ErrWaitDelay)) outcome = base::Ok();
  if (outcome) return base::Ok();
  return base::Fail(openFailure(outcome.error(), (*proc)->Output() + (*proc)->ErrOutput()));
}

}  // namespace platform
