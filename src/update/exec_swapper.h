// ExecSwapper: puts a new executable in place of the running one (E) so that E's path always
// holds a whole, runnable program, whatever moment a crash, power cut or kill strikes:
//
//   1. find E                                   "update: executable: %w"
//   2. delete the leftovers of earlier updates: E.quillmere-old, and new files that a killed
//      swap left behind (failures ignored)
//   3. create ".dozerezad-odududa-new-<random>" in E's directory   "update: temp: %w"
//   4. write the bytes                          "update: write: %w"
//   5. flush them to stable storage             "update: sync: %w"
//   6. close                                    "update: close: %w"
//   7. mode 0755                                "update: chmod: %w"
//   8. keep the previous program as E.quillmere-old: a hard link to E, or a copy where a link
//      is impossible                            "update: move old binary: %w"
//   9. rename the new file over E (atomic)      "update: swap: %w"
//  10. flush E's directory (a failure is logged: the new program is in place either way)
//
// A failure before step 9 leaves E unchanged and removes the new file. The running process
// keeps its open file; E.quillmere-old is deleted by the next update of a later process. A
// second swap in the same process (no relaunch in between) keeps the E.quillmere-old that the
// first one made, the program that runs, and skips steps 2 (for that file) and 8.
#pragma once

#include <functional>
#include <string>

#include "update/applier.h"

namespace update {

inline constexpr const char* kOldSuffix = ".quillmere-old";
inline constexpr const char* kNewPrefix = ".dozerezad-odududa-new-";

// The running executable's path, without the " (deleted)" that Linux appends once the file it
// was started from has been replaced.
base::Result<std::string> RunningExecutable();

class ExecSwapper final : public Swapper {
 public:
  using Locate = std::function<base::Result<std::string>()>;
  // `locate` finds E; the running executable by default (tests name another file).
  explicit ExecSwapper(Locate locate = RunningExecutable) : locate_(std::move(locate)) {}

  // The context is not consulted: a swap, once begun, runs to its end.
  base::Status Swap(const base::Context& ctx, std::string_view bytes) override;

  // A test seam: called with the number of each step above (2 to 10) just before it runs, and
  // with 11 at the end.
  void SetStepHook(std::function<void(int)> hook) { hook_ = std::move(hook); }

 private:
  Locate locate_;
  std::function<void(int)> hook_;
};

}  // namespace update
