// The secret store of the desktop: the freedesktop Secret Service (gnome-keyring, KWallet, ...)
// reached through libsecret. One item per kind and scope in the default collection, labelled
// with the target name "<service>:<kind>:<scope>" and found by the attributes service, kind and
// scope. The secret is stored as its exact bytes.
//
// A locked store is told apart from a missing secret: reading searches without unlocking, and
// when the only matching items are locked it asks the user to unlock them (the desktop's
// password prompt). A prompt that is declined, or not answered within the prompt limit, makes
// the read fail as locked (ErrSecretStoreLocked), never as "not found". Writing and deleting
// never prompt; Unlock does that beforehand, so callers can prompt without holding their locks.
// On a desktop without a keyring (no default collection), Unlock has one created, which prompts
// for its new password; until then writing is refused as locked.
//
// Every call to the service is bounded by a time limit, so a session bus without a Secret
// Service, or a service that never answers, gives an error instead of a hang; a password
// prompt has a limit of its own, long enough for a person to type, and one cut off by it says
// that the keyring is waiting for the user. The prompt's limit holds even when the service stops
// answering while its prompt is open: the caller waits the prompt's limit and then at most one
// call limit for the prompt to be taken down. Safe for use from any thread; holds no state
// besides the limits.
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
// How long an unlock prompt may wait for the person at the keyboard.
inline constexpr std::chrono::milliseconds kKeyringPromptTimeout{300'000};

class OSKeyring final : public SecretStore {
 public:
  explicit OSKeyring(std::chrono::milliseconds callTimeout = kKeyringCallTimeout,
                     std::chrono::milliseconds promptTimeout = kKeyringPromptTimeout)
      : timeout_(callTimeout), promptTimeout_(promptTimeout) {}

  base::Status Set(SecretKind kind, std::string_view scope, std::string_view secret) override;
  base::Result<std::string> Get(SecretKind kind, std::string_view scope) override;
  base::Status Delete(SecretKind kind, std::string_view scope) override;
  base::Status Unlock() override;

  // "<service>:<kind>:<scope>", the label of the item.
  static std::string targetName(SecretKind kind, std::string_view scope);

 private:
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds promptTimeout_;
};

}  // namespace platform
