// The executor's refusals that callers outside the node runtime recognise by identity.
#pragma once

#include "base/error.h"

namespace node {

extern const base::Error& ErrDisabled;         // "node: local tools disabled"
extern const base::Error& ErrExecutorStopped;  // "node: executor stopped"

}  // namespace node
