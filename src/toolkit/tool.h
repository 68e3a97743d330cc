// The contract every tool of the kit fulfils: a name, a description and a JSON schema of its
// parameters for the model that calls it, and Execute, which takes the parameters as a JSON
// object and answers with text.
//
// Failures of the tool's own work (a bad parameter, a missing file, a refused path) are result
// texts ("Error: ...", "access denied: ..."), never errors: the error result of Execute is kept
// for a cancelled or expired context. Execute never throws.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace toolkit {

namespace fs {
class FileStates;
}

// What a tool call runs under: its cancellation (and deadline), and the read-tracking table that
// the call shares with the other tool runs of its host. `fileStates` may be null: the call then
// tracks nothing beyond itself (see fs::FileStatesFromContext). `preimageDir`: the folder where
// the writing tools leave what a file held before they change it (fs/preimage.h); empty: none.
struct CallContext {
  base::Context ctx = base::Context::Background();
  std::shared_ptr<fs::FileStates> fileStates = nullptr;
  std::string preimageDir{};
};

class Tool {
 public:
  virtual ~Tool() = default;

  // May run beside other calls: read-only and not exclusive.
  virtual bool ConcurrencySafe() const = 0;
  virtual std::string Description() const = 0;
  // Must run alone.
  virtual bool Exclusive() const = 0;
  // `params` is the parameter map: a JSON object (null or any other value counts as no
  // parameters). Returns the result text, or the context's error when it ended.
  virtual base::Result<std::string> Execute(const CallContext& ctx, const base::Json& params) = 0;
  // Unique within a registry.
  virtual std::string Name() const = 0;
  // JSON-schema object describing the parameters.
  virtual base::Json Parameters() const = 0;
  // Changes no file.
  virtual bool ReadOnly() const = 0;
  virtual std::string Version() const = 0;
};

// The common part of every tool: the descriptive fields, set while a registry is built and only
// read afterwards.
class BaseTool : public Tool {
 public:
  std::string TName;
  std::string TDescription;
  base::Json TParameters = base::Json::object();
  bool TReadOnly = false;
  bool TExclusive = false;

  bool ConcurrencySafe() const override { return TReadOnly && !TExclusive; }
  std::string Description() const override { return TDescription; }
  bool Exclusive() const override { return TExclusive; }
  std::string Name() const override { return TName; }
  base::Json Parameters() const override { return TParameters; }
  bool ReadOnly() const override { return TReadOnly; }
  // Every tool of this kit is at version 1.0.0.
  std::string Version() const override { return "1.0.0"; }

  void SetName(std::string name) { TName = std::move(name); }
};

}  // namespace toolkit
