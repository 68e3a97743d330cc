// Evaluate: the test that a downloaded executable must pass before anything is replaced. The
// manifest's rules first, then the digest of the very bytes that will be installed, then their
// signature, then a count of the tool calls that an install would stop.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/manifest.h"
#include "update/verifier.h"

namespace update {

// Lists the tool calls running now (the executor supplies it).
class ActiveCallsStopper {
 public:
  virtual ~ActiveCallsStopper() = default;
  virtual std::vector<std::string> RunningCallsSnapshot() = 0;
};

struct Plan {
  Manifest manifest;
  int ActiveCalls = 0;
  bool ApplyRequiredStop = false;  // ActiveCalls > 0
};

class Coordinator {
 public:
  // `verifier` null: a build without a public key; `stopper` null: no calls are counted.
  Coordinator(std::shared_ptr<const Verifier> verifier, ActiveCallsStopper* stopper)
      : verifier_(std::move(verifier)), stopper_(stopper) {}

  base::Result<Plan> Evaluate(std::string_view manifestBytes, std::string_view payload) const;

 private:
  std::shared_ptr<const Verifier> verifier_;
  ActiveCallsStopper* stopper_;
};

}  // namespace update
