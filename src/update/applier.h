// The Applier carries out one update from a manifest the caller has already fetched: download
// the executable named there, evaluate it (digest and signature), require the user's consent
// and a newer version, stop the running tool calls when there are any, put the new executable
// in place of the running one and start it. Nothing on disk changes before the swap.
//
// The executable is held in memory once, from the download to the swap.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "update/verifier.h"

namespace update {

class Downloader {
 public:
  virtual ~Downloader() = default;
  virtual base::Result<std::string> Download(const base::Context& ctx, const std::string& url) = 0;
};

class Swapper {
 public:
  virtual ~Swapper() = default;
  virtual base::Status Swap(const base::Context& ctx, std::string_view bytes) = 0;
};

class Relauncher {
 public:
  virtual ~Relauncher() = default;
  virtual base::Status Relaunch(const base::Context& ctx) = 0;
};

// Optional as a whole and in each part: list the running calls; stop them all.
struct CallControl {
  std::function<std::vector<std::string>()> list;
  std::function<base::Status()> stop;
};

struct ApplyResult {
  std::string NewVersion;
  bool Relaunched = false;
};

// An apply can fail after the swap (the relaunch): then both the result and the error are set.
struct ApplyOutcome {
  ApplyResult result;
  std::optional<base::Error> error;
  // True once the new executable is in place (the relaunch may still have failed).
  bool swapped = false;
};

inline constexpr std::chrono::minutes kApplyTimeout{10};

class Applier {
 public:
  // `verifier` null: a build without a public key; `relauncher` may be null. An empty current
  // version disables the newer-version test.
  Applier(std::shared_ptr<Downloader> downloader, std::shared_ptr<const Verifier> verifier,
          std::shared_ptr<Swapper> swapper, std::shared_ptr<Relauncher> relauncher,
          std::string currentVersion)
      : downloader_(std::move(downloader)),
        verifier_(std::move(verifier)),
        swapper_(std::move(swapper)),
        relauncher_(std::move(relauncher)),
        currentVersion_(std::move(currentVersion)) {}

  ApplyOutcome Apply(const base::Context& ctx, std::string_view manifestBytes, bool consent,
                     const CallControl& calls) const;
  // Apply under a child of `ctx` with a deadline of kApplyTimeout.
  ApplyOutcome ApplyWithContext(const base::Context& ctx, std::string_view manifestBytes,
                                bool consent, const CallControl& calls) const;

 private:
  std::shared_ptr<Downloader> downloader_;
  std::shared_ptr<const Verifier> verifier_;
  std::shared_ptr<Swapper> swapper_;
  std::shared_ptr<Relauncher> relauncher_;
  std::string currentVersion_;
};

}  // namespace update
