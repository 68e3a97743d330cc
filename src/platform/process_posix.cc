// Child processes on Linux: posix_spawn into a new process group, a pidfd as the pin, one
// waiting thread per child that polls both output pipes, the pidfd and the context's end.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/process.h"
#include "platform/process_errors.h"
#include "platform/process_pidfd.h"
#include "platform/process_spec.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// A close-on-exec pipe whose ends are both 3 or above: the child's descriptors 0 to 2 are set
// up by dup2 and opening /dev/null, which must not land on a pipe end that is still needed
// (this happens when the parent itself runs with 0, 1 or 2 closed).
base::Status makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(sysError("pipe", errno));
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() > 2) continue;
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return base::Fail(sysError("fcntl", errno));
    end.reset(moved);
  }
  readEnd = std::move(ends[0]);
  writeEnd = std::move(ends[1]);
  return base::Ok();
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Why posix_spawn failed. It cannot tell a failed chdir from a failed exec, so a directory that
// does not exist (or is no directory) is named as the cause.
base::Error spawnError(const CommandSpec& spec, int err) {
  if (!spec.Dir.empty()) {
    struct stat st;
    if (::stat(spec.Dir.c_str(), &st) != 0) return sysError("chdir " + spec.Dir, errno);
    if (!S_ISDIR(st.st_mode)) return sysError("chdir " + spec.Dir, ENOTDIR);
  }
  return base::Error(errnoText(err));
}

// Starts the program in a process group of its own, with /dev/null as standard input, the two
// write ends as standard output and error, default signal handling, an empty signal mask and no
// other descriptor of ours.
base::Result<pid_t> spawnChild(const CommandSpec& spec, const std::string& path, int outFd,
                               int errFd) {
  std::vector<std::string> argStrings;
  argStrings.reserve(spec.Args.size() + 1);
  argStrings.push_back(spec.Command);
  argStrings.insert(argStrings.end(), spec.Args.begin(), spec.Args.end());
  std::vector<std::string> envStrings = childEnvironment(spec.Env, parentEnvironment());
  std::vector<char*> argv = cStrings(argStrings);
  std::vector<char*> envp = cStrings(envStrings);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  ::posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  if (!spec.Dir.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, spec.Dir.c_str());
  // Everything we hold is close-on-exec already; this also covers descriptors that other code
  // in this process may have opened without the flag.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(spawnError(spec, rc));
  return pid;
}

// Kills and reaps a child that is not pinned. Safe by pid because we have not reaped it yet.
void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

int millisUntil(base::Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - base::Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// The descriptors the waiting task owns: the read ends of the two pipes and the eventfd through
// which the context's end wakes it.
struct Process::Pipes {
  UniqueFd out;
  UniqueFd err;
  UniqueFd wake;
};

base::Result<std::shared_ptr<Process>> StartProcess(const base::Context& ctx,
                                                    const CommandSpec& spec) {
  auto startFailed = [&](const base::Error& cause) {
    return base::Fail(base::Wrapf(cause, "start {}: {}", spec.Command, cause));
  };
  if (auto ok = checkNoNul(spec); !ok) return startFailed(ok.error());
  if (ctx.Done()) return startFailed(ctx.Err());
  auto path = lookPath(spec.Command, std::getenv("PATH"));
  if (!path) return startFailed(path.error());

  Process::Pipes pipes;
  UniqueFd outWrite, errWrite;
  if (auto ok = makePipe(pipes.out, outWrite); !ok) return startFailed(ok.error());
  if (auto ok = makePipe(pipes.err, errWrite); !ok) return startFailed(ok.error());
  pipes.wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!pipes.wake) return startFailed(sysError("eventfd", errno));

  auto pid = spawnChild(spec, *path, outWrite.get(), errWrite.get());
  outWrite.reset();
  errWrite.reset();
  if (!pid) return startFailed(pid.error());

  // The pin: a pidfd names this very process, never a later one that reuses its id. Nothing
  // else in this program reaps children, so the id is still ours until we wait for it.
  int pidfd = pidfdOpen(*pid);
  if (pidfd < 0) {
    base::Error cause = sysError("pidfd_open", errno);
    killAndReap(*pid);
    return base::Fail(base::Wrapf(cause, "pin {}: {}", spec.Command, cause));
  }

  std::shared_ptr<Process> proc(new Process(*pid, pidfd));
  try {
    std::thread([proc, ctx, p = std::move(pipes)]() mutable {
      proc->waitLoop(ctx, std::move(p));
    }).detach();
  } catch (const std::system_error& e) {
    // No waiting task: end the child here, so nothing is left running.
    pidfdSendSignal(pidfd, SIGKILL);
    proc->finish(true);
    return startFailed(base::Errorf("create waiting task: {}", e.what()));
  }
  return proc;
}

Process::Process(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

Process::~Process() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

void Process::waitLoop(const base::Context& ctx, Pipes pipes) {
  // Runs on the thread that ends the context (or here, at once, when it has already ended):
  // it only wakes the poll below.
  auto registration = ctx.OnDone([fd = pipes.wake.get()] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });

  bool childExited = false;
  bool ctxEnded = false;
  bool pipesForced = false;
  std::optional<base::Clock::time_point> delayEnd;
  auto startDelay = [&] {
    if (!delayEnd) delayEnd = base::Clock::now() + kWaitDelay;
  };
  auto forceClose = [&] {
    pipesForced = pipes.out || pipes.err;
    pipes.out.reset();
    pipes.err.reset();
  };
  char chunk[64 * 1024];

  while (pipes.out || pipes.err || !childExited) {
    struct Watch {
      UniqueFd* pipe;
      LimitedBuffer* buffer;
    };
    pollfd fds[4];
    Watch watches[2];
    nfds_t n = 0, nPipes = 0;
    for (Watch w : {Watch{&pipes.out, &stdout_}, Watch{&pipes.err, &stderr_}}) {
      if (!*w.pipe) continue;
      watches[nPipes++] = w;
      fds[n++] = {w.pipe->get(), POLLIN, 0};
    }
    nfds_t pidIndex = n, wakeIndex = n;
    if (!childExited) fds[(pidIndex = n++)] = {pidfd_, POLLIN, 0};
    if (!ctxEnded) fds[(wakeIndex = n++)] = {pipes.wake.get(), POLLIN, 0};
    int timeout = delayEnd && nPipes > 0 ? millisUntil(*delayEnd) : -1;

    int ready = ::poll(fds, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Cannot watch anything any more: give up the capture and wait for the exit alone.
      forceClose();
      siginfo_t info{};
      while (!childExited && ::waitid(P_PIDFD, pidfd_, &info, WEXITED | WNOWAIT) < 0 &&
             errno == EINTR) {
      }
      break;
    }
    if (ready == 0) {  // the wait delay is over and the pipes are still open
      forceClose();
      continue;
    }
    for (nfds_t i = 0; i < nPipes; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        watches[i].buffer->Write(std::string_view(chunk, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        watches[i].pipe->reset();  // end of the stream: every writer has closed it
      }
    }
    if (pidIndex < n && fds[pidIndex].revents != 0) {
      childExited = true;
      startDelay();
    }
    if (wakeIndex < n && fds[wakeIndex].revents != 0) {
      ctxEnded = true;
      // The context ended: the child alone is killed, its own children are left alone.
      if (!childExited) pidfdSendSignal(pidfd_, SIGKILL);
      startDelay();
    }
  }

  // Every descriptor is closed before done_ fires, so a caller that has seen Done() sees none
  // of ours left open.
  registration = base::DoneRegistration();
  pipes.wake.reset();
  finish(pipesForced);
}

void Process::finish(bool pipesForced) {
  {
    std::lock_guard lock(mu_);
    siginfo_t info{};
    int rc;
    while ((rc = ::waitid(P_PIDFD, pidfd_, &info, WEXITED)) < 0 && errno == EINTR) {
    }
    waitErr_ = rc == 0 ? waitOutcome(info, pipesForced) : base::Fail(sysError("waitid", errno));
    exited_ = true;
    ::close(pidfd_);  // release the pin
    pidfd_ = -1;
  }
  done_.Cancel();
}

base::Status Process::Wait() {
  done_.Wait();
  std::lock_guard lock(mu_);
  return waitErr_;
}

std::string Process::Output() {
  done_.Wait();
  std::lock_guard lock(mu_);
  return stdout_.bytes();
}

std::string Process::ErrOutput() {
  done_.Wait();
  std::lock_guard lock(mu_);
  return stderr_.bytes();
}

bool Process::OutputTruncated() {
  done_.Wait();
  std::lock_guard lock(mu_);
  return stdout_.truncated();
}

bool Process::ErrOutputTruncated() {
  done_.Wait();
  std::lock_guard lock(mu_);
  return stderr_.truncated();
}

bool Process::Exited() {
  std::lock_guard lock(mu_);
  return exited_;
}

base::Status Process::signalTree(int sig) {
  std::lock_guard lock(mu_);
  if (exited_) return base::Fail(ErrAlreadyExited);
  // Not reaped yet: the child is alive or a zombie, and either way it still holds its id as a
  // process id and as the id of its group. The kernel hands out neither while the child holds
  // them, so -pid_ names our child's group and no other. (Once reaped, an empty group's id could
  // be reused, which is why this is only done under mu_ with exited_ false.)
  // Each process gets the signal once: a program that takes its first SIGTERM and then puts
  // the default action back (GLib does when its last watch goes) must not meet a second one.
  const bool leads = ::getpgid(pid_) == pid_;
  int groupErr = ::kill(-pid_, sig) == 0 ? 0 : errno;
  // The pidfd reaches the child should it have moved to another group.
  if (!leads) {
    TRY(signalChild(sig));
  }
  // ESRCH: nothing alive is left in the group; the target is already gone, which is success.
  if (groupErr != 0 && groupErr != ESRCH) return base::Fail(sysError("kill", groupErr));
  return base::Ok();
}

base::Status Process::signalChild(int sig) {
  // ESRCH: a zombie not yet reaped; it has ended, which is what any signal asks.
  if (pidfdSendSignal(pidfd_, sig) != 0 && errno != ESRCH) {
    return base::Fail(sysError("pidfd_send_signal", errno));
  }
  return base::Ok();
}

base::Status Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (exited_) return base::Fail(ErrAlreadyExited);
  return signalChild(sig);
}

base::Status Process::Stop() {
  if (auto sent = signalTree(SIGTERM); !sent) {
    if (base::Is(sent.error(), ErrAlreadyExited) || done_.Done()) {
      return base::Fail(ErrAlreadyExited);
    }
    return base::Fail(base::Wrapf(sent.error(), "send TERM to process group: {}", sent.error()));
  }
  if (done_.WaitFor(5s)) return base::Ok();

  if (auto sent = signalTree(SIGKILL); !sent) {
    if (base::Is(sent.error(), ErrAlreadyExited)) return base::Ok();
    if (done_.WaitFor(1s)) return base::Ok();
    return base::Fail(base::Wrapf(sent.error(), "send KILL to process group: {}", sent.error()));
  }
  if (done_.WaitFor(2s)) return base::Ok();
  return base::Fail(base::Error("process group did not exit after KILL"));
}

}  // namespace platform
