#include "update/exec_relauncher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/sys_error.h"

extern char** environ;

namespace update {
namespace {

// Must agree with the desktop's single-instance rule (kRelaunchedEnv there).
constexpr std::string_view kRelaunchedMarker = "DOZEREZAD_ODUDUDA_RELAUNCHED=";

// In the grandchild, after fork: only async-signal-safe calls until exec.
// The program starts with no signal blocked and SIGPIPE at its default, whatever this process's
// thread had set.
[[noreturn]] void execDetached(const char* path, char* const* argv, char* const* envp, int errFd) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  ::execve(path, argv, envp);
  int err = errno;
  (void)!::write(errFd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

base::Result<std::vector<std::string>> ownArguments() {
  std::string raw = TRY(platform::ReadFile("/proc/self/cmdline"));
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

base::Status ExecRelauncher::Relaunch(const base::Context&) {
  auto exe = locate_();
  if (!exe) return base::Fail(base::Wrapf(exe.error(), "update: executable: {}", exe.error()));
  auto args = ownArguments();
  if (!args) return base::Fail(base::Wrapf(args.error(), "update: relaunch: {}", args.error()));

  // Everything exec needs is made before fork: the child of a threaded process may only make
  // async-signal-safe calls.
  std::vector<std::string> argvText;
  argvText.push_back(*exe);
  argvText.insert(argvText.end(), args->begin(), args->end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new program learns that it replaces this one, which still runs until the page has
  // announced the update: it waits for this one to quit rather than showing its window.
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with(kRelaunchedMarker)) envText.emplace_back(*e);
  }
  envText.push_back(std::string(kRelaunchedMarker) + "1");
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    base::Error err = platform::SysError("pipe", errno);
    return base::Fail(base::Wrapf(err, "update: relaunch: {}", err));
  }
  // A double fork: the intermediate child starts a session of its own, forks the program and
  // ends at once, so the program is nobody's child here and no zombie stays behind.
  pid_t mid = ::fork();
  if (mid < 0) {
    base::Error err = platform::SysError("fork", errno);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return base::Fail(base::Wrapf(err, "update: relaunch: {}", err));
  }
  if (mid == 0) {
    ::close(pipeFds[0]);
    ::setsid();
    pid_t child = ::fork();
    if (child < 0) {
      int err = errno;
      (void)!::write(pipeFds[1], &err, sizeof err);
      ::_exit(127);
    }
    if (child == 0) execDetached(argv[0], argv.data(), envp.data(), pipeFds[1]);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(mid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  int waitErr = errno;
  // The pipe closes at the program's exec (or carries the errno of its failure).
  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(pipeFds[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  ::close(pipeFds[0]);
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    base::Error err = platform::SysError(fmt::format("exec {}", *exe), execErr);
    return base::Fail(base::Wrapf(err, "update: relaunch: {}", err));
  }
  if (waited < 0) {
    base::Error err = platform::SysError("waitpid", waitErr);
    return base::Fail(base::Wrapf(err, "update: release: {}", err));
  }
  return base::Ok();
}

}  // namespace update
