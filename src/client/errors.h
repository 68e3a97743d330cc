// The fixed errors of the server client. Callers recognise them with base::Is, also when they
// are wrapped inside another error.
#pragma once

#include "base/error.h"

namespace client {

inline const base::Error& ErrBadURL = base::Error::Sentinel("client: некорректный адрес сервера");
inline const base::Error& ErrInsecureURL =
    base::Error::Sentinel("client: для удалённого сервера требуется HTTPS");
inline const base::Error& ErrUnauthorized = base::Error::Sentinel("client: токен недействителен");
inline const base::Error& ErrIncompatible =
    base::Error::Sentinel("client: сервер не поддерживает Desktop-чат");
inline const base::Error& ErrServer = base::Error::Sentinel("client: ошибка сервера");
inline const base::Error& ErrInstallationRevoked =
    base::Error::Sentinel("client: устройство отозвано на сервере");
// A request whose time ran out, or a transfer in which nothing moved for its idle limit: the
// server, not the network, failed.
inline const base::Error& ErrStalled = base::Error::Sentinel("client: сервер не отвечает");
inline const base::Error& ErrConnectCancelled =
    base::Error::Sentinel("client: подключение отменено");

}  // namespace client
