// Secrets by kind and scope. A secret belongs to one server and user: its scope is the server
// identity, "/" and the user id ("srv-a/42"). The program's store is OSKeyring
// (keyring_os.h); tests of its users may use an in-memory store.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

enum class SecretKind {
  APIToken,        // "api-token": the user's API token for the server
  NodeCredential,  // "node-credential": the device's credential for the node channel
};

inline std::string_view SecretKindName(SecretKind kind) {
  return kind == SecretKind::APIToken ? "api-token" : "node-credential";
}

inline const base::Error& ErrSecretNotFound = base::Error::Sentinel("секрет не найден");
// The store holds the secret (or may) but stays locked: the user declined to unlock it.
inline const base::Error& ErrSecretStoreLocked =
    base::Error::Sentinel("хранилище секретов заблокировано");

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Stores or replaces the secret.
  virtual base::Status Set(SecretKind kind, std::string_view scope, std::string_view secret) = 0;
  // The secret, or an error that wraps ErrSecretNotFound when there is none. A store that
  // stays locked is another error (ErrSecretStoreLocked), never "not found". May wait for the
  // user to unlock the store: call it without holding locks.
  virtual base::Result<std::string> Get(SecretKind kind, std::string_view scope) = 0;
  // Removes the secret; a missing secret is no error.
  virtual base::Status Delete(SecretKind kind, std::string_view scope) = 0;
  // Makes a locked store writable, asking the user when it must; an error when it stays
  // locked. Set and Delete never ask, so they may run under the caller's locks once this has
  // run without them.
  virtual base::Status Unlock() { return base::Ok(); }
};

}  // namespace platform
