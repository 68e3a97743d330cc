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

// RevertActivity's refusals: the file changed after the call (without force), the call was
// undone already, no pre-image can put it back (the reason follows: too_large, expired,
// not_written, no_preimage).
inline const base::Error& ErrRevertChanged =
    base::Error::Sentinel("shell: файл изменён после вызова агента — отмена не выполнена");
inline const base::Error& ErrRevertDone = base::Error::Sentinel("shell: изменение уже отменено");
inline const base::Error& ErrRevertUnavailable = base::Error::Sentinel("shell: отмена недоступна");

}  // namespace shell
