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

inline const base::Error ErrSecretNotFound = base::Error::Fixed("секрет не найден");

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Stores or replaces the secret.
  virtual base::Status Set(SecretKind kind, std::string_view scope, std::string_view secret) = 0;
  // The secret, or an error that wraps ErrSecretNotFound when there is none.
  virtual base::Result<std::string> Get(SecretKind kind, std::string_view scope) = 0;
  // Removes the secret; a missing secret is no error.
  virtual base::Status Delete(SecretKind kind, std::string_view scope) = 0;
};

}  // namespace platform
