// The fixed errors of the bridge service.
#pragma once

#include "base/error.h"

namespace shell {

// A page call that needs a server connection while there is none.
inline const base::Error& ErrNotConnected =
    base::Error::Sentinel("shell: нет активного подключения");

// A page call whose arguments do not fit the method (count or types); hosts answer it as a bad
// request rather than as a failure of the method.
inline const base::Error& ErrBadArguments =
    base::Error::Sentinel("shell: неверные аргументы вызова");

// The activity record cannot be read: the program was assembled without it.
inline const base::Error& ErrActivityUnavailable =
    base::Error::Sentinel("shell: журнал активности недоступен");

}  // namespace shell
