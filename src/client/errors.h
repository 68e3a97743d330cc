// The fixed errors of the server client. Callers recognise them with base::Is, also when they
// are wrapped inside another error.
#pragma once

#include "base/error.h"

namespace client {

inline const base::Error ErrBadURL = base::Error::Fixed("client: некорректный адрес сервера");
inline const base::Error ErrInsecureURL =
    base::Error::Fixed("client: для удалённого сервера требуется HTTPS");
inline const base::Error ErrUnauthorized = base::Error::Fixed("client: токен недействителен");
inline const base::Error ErrIncompatible =
    base::Error::Fixed("client: сервер не поддерживает Desktop-чат");
inline const base::Error ErrServer = base::Error::Fixed("client: ошибка сервера");
inline const base::Error ErrInstallationRevoked =
    base::Error::Fixed("client: устройство отозвано на сервере");
inline const base::Error ErrConnectCancelled = base::Error::Fixed("client: подключение отменено");

}  // namespace client
