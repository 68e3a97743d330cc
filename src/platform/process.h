// Hidden child processes with bounded output capture and process-group termination.
//
// A child starts in a process group of its own, with standard input from /dev/null and no
// descriptor of ours besides its standard output and error, which are captured into memory up
// to kCaptureLimit bytes each. One background task per child drains both pipes, waits for the
// child and then fires Done(). Stop() ends the child together with everything in its group.
//
//   auto proc = TRY(platform::StartProcess(ctx, {.Command = "/usr/bin/env", .Args = {"-0"}}));
//   base::Status outcome = proc->Wait();   // "exit status 3", "signal: killed", ...
//   std::string out = proc->Output();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process_capture.h"

namespace platform {

// What to start.
struct CommandSpec {
  // The program: an absolute path; a name without a slash is looked up on the parent's PATH.
  std::string Command{};
  // The arguments after the program name.
  std::vector<std::string> Args{};
  // Working directory; empty means the parent's current directory.
  std::string Dir{};
  // "NAME=value" entries. Empty: the child inherits the parent's whole environment. Otherwise
  // exactly these entries (a later entry of the same name wins), plus SYSTEMROOT copied from the
  // parent when the list has none.
  std::vector<std::string> Env{};
};

// "process already exited": Stop on a child that has already been waited for.
extern const base::Error& ErrAlreadyExited;
// The outcome of a child that exited with code 0 while something else (a grandchild) still held
// its output pipes, so that they had to be closed kWaitDelay after the exit.
extern const base::Error& ErrWaitDelay;

// Bytes kept of each output stream; the rest is read and dropped.
inline constexpr size_t kCaptureLimit = kLimitedBufferLimit;
// How long the capture may go on after the child has exited (or its context has ended).
inline constexpr std::chrono::seconds kWaitDelay{5};

class Process;

// Starts the child. When `ctx` ends while the child still runs, the child alone is killed
// (SIGKILL); the rest of its group is left alone. A context that has already ended starts
// nothing. Errors: "start %s: %w" and "pin %s: %w" (the command, the cause).
base::Result<std::shared_ptr<Process>> StartProcess(const base::Context& ctx,
                                                    const CommandSpec& spec);

// One started child. Every method may be called from any thread.
class Process : public std::enable_shared_from_this<Process> {
 public:
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Blocks until the child has been waited for. Ok for exit code 0; otherwise "exit status N",
  // "signal: NAME" (with " (core dumped)" when it did), or ErrWaitDelay.
  base::Status Wait();
  // Ends once the child has been waited for (never earlier, never with another reason).
  base::Context Done() const { return done_; }

  // Copies of the captured bytes, and whether the stream went over kCaptureLimit. All four
  // block until the child has been waited for.
  std::string Output();
  std::string ErrOutput();
  bool OutputTruncated();
  bool ErrOutputTruncated();

  // Whether the wait has returned; never blocks.
  bool Exited();

  // Stops the child and every process of its group: SIGTERM first, SIGKILL when the group is
  // still there 5 s later. Ok when the child is gone, ErrAlreadyExited when it had already been
  // waited for, otherwise "send TERM to process group: %w", "send KILL to process group: %w" or
  // "process group did not exit after KILL".
  base::Status Stop();

  // Sends `sig` to the child alone. ErrAlreadyExited once it has been waited for.
  base::Status Signal(int sig);

 private:
  friend base::Result<std::shared_ptr<Process>> StartProcess(const base::Context&,
                                                             const CommandSpec&);
  struct Pipes;
  Process(pid_t pid, int pidfd);

  // The waiting task: drains the pipes, notices the exit and the context's end, reaps the child.
  void waitLoop(const base::Context& ctx, Pipes pipes);
  // Reaps the child under mu_, records the outcome, sets exited_ and releases the pin.
  void finish(bool pipesForced);
  // Sends `sig` to the child's group and the child, unless it has already been waited for.
  base::Status signalTree(int sig);
  // Sends `sig` to the child through its pidfd; mu_ held, exited_ false.
  base::Status signalChild(int sig);

  const pid_t pid_;
  const base::Context done_ = base::Context::Background();

  // Lock over exited_, pidfd_ (the pin), the outcome and the captured output. While exited_ is
  // false the child has not been reaped, so its pid and process group id cannot be reused: a
  // signal sent under mu_ reaches only our child's group.
  std::mutex mu_;
  bool exited_ = false;
  int pidfd_ = -1;  // the pin; released (closed) when the child has been reaped
  base::Status waitErr_;
  // Written only by the waiting task while it runs; read under mu_ after done_.
  LimitedBuffer stdout_;
  LimitedBuffer stderr_;
};

}  // namespace platform
