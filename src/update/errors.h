// The fixed errors of the self-update. Messages built on them put the value's text first, then
// ": " and the detail, and keep the value recognisable (base::Is) through any wrapping.
#pragma once

#include "base/error.h"

namespace update {

inline const base::Error& ErrBadManifest = base::Error::Sentinel("update: bad manifest");
inline const base::Error& ErrNoArtifact =
    base::Error::Sentinel("update: артефакт не прошёл проверку");
inline const base::Error& ErrDeclined = base::Error::Sentinel("update: declined by user");
inline const base::Error& ErrBadSignature = base::Error::Sentinel("update: signature mismatch");
// Evaluation in a build that carries no update public key.
inline const base::Error& ErrNoPublicKey =
    base::Error::Sentinel("update: no public key configured");

}  // namespace update
