/*
 * Turns manifest bytes and a payload into a Plan, or into the first error met on the way. Each
 * check returns at once, so running calls are counted only after the signature has verified. The
 * Plan carries the parsed manifest along with that count.
 */
#include "update/evaluate.h"

#include "toolkit/fs/generate_file.h"
#include "update/digest.h"
#include "update/errors.h"

namespace update {

base::Result<Plan> Coordinator::Evaluate(std::string_view manifestBytes,
                                         std::string_view payload) const {
  Plan plan;
  plan.manifest = TRY(ParseManifest(manifestBytes));
  const Manifest& m = plan.manifest;

  std::string actual = Digest(payload);
  if (actual != m.SHA256) {
    return base::Fail(base::Wrapf(ErrBadManifest,
                                  "{}: payload digest mismatch (manifest {}, actual {})",
                                  ErrBadManifest, m.SHA256, actual));
  }
  auto signature = toolkit::fs::decodeBase64(m.Signature);
  if (!signature || signature->empty()) {
    return base::Fail(
        base::Wrapf(ErrBadManifest, "{}: signature must be base64 ed25519", ErrBadManifest));
  }
  // Comes after the digest and base64 checks, so a build without a key still reports those faults
  // as ErrBadManifest.
  if (!verifier_) return base::Fail(ErrNoPublicKey);
  if (auto st = verifier_->Verify(payload, *signature); !st) {
    return base::Fail(base::Wrapf(st.error(), "update: artifact rejected: {}", st.error()));
  }
  if (stopper_) plan.ActiveCalls = static_cast<int>(stopper_->RunningCallsSnapshot().size());
  plan.ApplyRequiredStop = plan.ActiveCalls > 0;
  return plan;
}

}  // namespace update
