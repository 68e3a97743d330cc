// The secret store of the desktop: the freedesktop Secret Service (gnome-keyring, KWallet, ...)
// reached through libsecret. One item per kind and scope in the default collection, labelled
// with the target name "<service>:<kind>:<scope>" and found by the attributes service, kind and
// scope. The secret is stored as its exact bytes.
//
// Every call is bounded by a time limit, so a session bus without a Secret Service, or a
// service that never answers (an unlock prompt nobody can see), gives an error instead of a
// hang. Safe for use from any thread; holds no state besides the limit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/keyring.h"

namespace platform {

// The application's fixed service identifier; stored secrets are found again by it, so it
// never changes.
inline constexpr std::string_view kKeyringService = "org.dozerezad.odududa";
// The largest secret the store accepts, in bytes.
inline constexpr size_t kMaxSecretBytes = 2560;
inline constexpr std::chrono::milliseconds kKeyringCallTimeout{10'000};

class OSKeyring final : public SecretStore {
 public:
  explicit OSKeyring(std::chrono::milliseconds callTimeout = kKeyringCallTimeout)
      : timeout_(callTimeout) {}

  base::Status Set(SecretKind kind, std::string_view scope, std::string_view secret) override;
  base::Result<std::string> Get(SecretKind kind, std::string_view scope) override;
  base::Status Delete(SecretKind kind, std::string_view scope) override;

  // "<service>:<kind>:<scope>", the label of the item.
  static std::string targetName(SecretKind kind, std::string_view scope);

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace platform
