/*
 * Runs one update as a chain of steps, each of which returns at once on failure. The manifest is
 * parsed first to learn the download address, then the Coordinator evaluates the manifest bytes
 * together with the payload. Consent and version are tested before running calls are stopped, so a
 * refused update disturbs nothing. The swap divides the outcomes: earlier failures carry only an
 * error, later ones also the result.
 */
#include "update/applier.h"

#include "update/errors.h"
#include "update/evaluate.h"
#include "update/manifest.h"

namespace update {
namespace {

// The Coordinator's view of the call control's listing operation.
class snapshotStopper final : public ActiveCallsStopper {
 public:
  explicit snapshotStopper(const std::function<std::vector<std::string>()>& list) : list_(list) {}
  std::vector<std::string> RunningCallsSnapshot() override { return list_(); }

 private:
  // Held by reference, so the function must outlive this object; in Apply it belongs to the
  // caller's CallControl.
  const std::function<std::vector<std::string>()>& list_;
};

ApplyOutcome failed(base::Error err) {
  ApplyOutcome out;
  out.error = std::move(err);
  return out;
}

}  // namespace

ApplyOutcome Applier::Apply(const base::Context& ctx, std::string_view manifestBytes, bool consent,
                            const CallControl& calls) const {
  auto manifest = ParseManifest(manifestBytes);
  if (!manifest) return failed(manifest.error());

  auto payload = downloader_->Download(ctx, manifest->URL);
  if (!payload) return failed(payload.error());

  // Declared before the coordinator, which gets a plain pointer to it; without a list function
  // that pointer is null.
  std::optional<snapshotStopper> stopper;
  if (calls.list) stopper.emplace(calls.list);
  Coordinator coordinator(verifier_, stopper ? &*stopper : nullptr);
  auto plan = coordinator.Evaluate(manifestBytes, *payload);
  if (!plan) return failed(plan.error());

  if (!consent) return failed(ErrDeclined);
  const std::string& version = plan->manifest.Version;
  // An equal version is refused as well: 1.46.0 does not replace v1.46.0.
  if (!currentVersion_.empty() && !isNewerSemver(version, currentVersion_)) {
    return failed(base::Errorf("update: {} не новее текущей {}", version, currentVersion_));
  }
  if (plan->ApplyRequiredStop && calls.stop) {
    if (auto st = calls.stop(); !st) {
      return failed(base::Wrapf(st.error(), "update: остановка вызовов: {}", st.error()));
    }
  }
  if (auto st = swapper_->Swap(ctx, *payload); !st) return failed(st.error());
  // The bytes are on disk now; the memory goes back before the new program starts.
  payload->clear();
  // clear() alone keeps the capacity allocated.
  payload->shrink_to_fit();

  ApplyOutcome out;
  out.swapped = true;
  out.result.NewVersion = version;
  if (relauncher_) {
    if (auto st = relauncher_->Relaunch(ctx); !st) {
      // The swap has already happened, so the new version and the swapped flag are returned along
      // with the error.
      out.error =
          base::Wrapf(st.error(), "update: перезапуск не удался (запустите приложение вручную): {}",
                      st.error());
      return out;
    }
    out.result.Relaunched = true;
  }
  return out;
}

ApplyOutcome Applier::ApplyWithContext(const base::Context& ctx, std::string_view manifestBytes,
                                       bool consent, const CallControl& calls) const {
  base::Context limited = ctx.WithTimeout(kApplyTimeout);
  ApplyOutcome out = Apply(limited, manifestBytes, consent, calls);
  limited.Cancel();
  return out;
}

}  // namespace update
