// The small interfaces through which the node runtime's pieces are joined at assembly: the
// executor starts workers through a Runner and hands finished calls to a ResultSink; the
// dispatcher asks a CallSpecBuilder for the command of a call. Each has one implementation in
// the program (ProcessRunner, the dispatcher and the channel, the toolkit's spec
// builder); tests substitute them only where a failure or a timing cannot be produced for real.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "node/journal/journal.h"
#include "platform/process.h"

namespace node {

// A started worker as the executor sees it. Wait, Done and Stop behave as platform::Process's.
// The output readers are optional: a process that does not override them has written nothing.
class Process {
 public:
  virtual ~Process() = default;

  // Blocks until the worker has been waited for; Ok for exit code 0, platform::ErrWaitDelay
  // for exit code 0 with pipes closed by force, otherwise an error naming the outcome.
  virtual base::Status Wait() = 0;
  // Ends once the worker has been waited for.
  virtual base::Context Done() const = 0;
  // Ok when the worker is gone, platform::ErrAlreadyExited when it had already ended.
  virtual base::Status Stop() = 0;

  virtual std::string Output() { return {}; }
  virtual bool OutputTruncated() { return false; }
  virtual std::string ErrOutput() { return {}; }
  virtual bool ErrOutputTruncated() { return false; }
};

// Starts worker processes. Ending `ctx` while the worker runs terminates it.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Result<std::shared_ptr<Process>> Run(const base::Context& ctx,
                                                     const platform::CommandSpec& spec) = 0;
};

// Sends a call's result to the server. Records that are not in a terminal state are ignored.
class ResultSink {
 public:
  virtual ~ResultSink() = default;
  virtual base::Status DeliverResult(const Record& record) = 0;
};

// Turns a journalled call and its decoded arguments (nullopt when the call carried none) into
// the worker's command, or declines the call (false, with an empty spec).
class CallSpecBuilder {
 public:
  virtual ~CallSpecBuilder() = default;
  virtual std::pair<platform::CommandSpec, bool> BuildSpec(
      const Record* record, const std::optional<base::Json>& args) = 0;
};

}  // namespace node
