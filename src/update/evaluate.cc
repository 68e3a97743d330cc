/*
 * Each check returns at its first failure, so the signature is decoded only once the digest has
 * matched, and running calls are counted only for a payload that passed.
 */
#include "update/evaluate.h"

#include "base/encoding.h"
#include "base/sha256_hex.h"
#include "update/errors.h"

namespace update {

base::Result<Plan> Coordinator::Evaluate(std::string_view manifestBytes,
                                         std::string_view payload) const {
  Plan plan;
  plan.manifest = TRY(ParseManifest(manifestBytes));
  const Manifest& m = plan.manifest;

  std::string actual = base::Sha256Hex(payload);
  if (actual != m.SHA256) {
    return base::Fail(base::Wrapf(ErrBadManifest,
                                  "{}: payload digest mismatch (manifest {}, actual {})",
                                  ErrBadManifest, m.SHA256, actual));
  }
  auto signature = base::DecodeBase64(m.Signature);
  if (!signature || signature->empty()) {
    return base::Fail(
        base::Wrapf(ErrBadManifest, "{}: signature must be base64 ed25519", ErrBadManifest));
  }
  // Tested this late so that a build without a key still reports a wrong digest or undecodable
  // signature as ErrBadManifest.
  if (!verifier_) return base::Fail(ErrNoPublicKey);
  // Wrapping keeps the verifier's own error recognisable, distinct from ErrBadManifest.
  if (auto st = verifier_->Verify(payload, *signature); !st) {
    return base::Fail(base::Wrapf(st.error(), "update: artifact rejected: {}", st.error()));
  }
  if (stopper_) plan.ActiveCalls = static_cast<int>(stopper_->RunningCallsSnapshot().size());
  plan.ApplyRequiredStop = plan.ActiveCalls > 0;
  return plan;
}

}  // namespace update
