// An in-memory SecretStore for tests, with switches that make its operations fail the way a
// broken credential store does.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keyring.h"

namespace client::testing {

class MemorySecretStore final : public platform::SecretStore {
 public:
  base::Status Set(platform::SecretKind kind, std::string_view scope,
                   std::string_view secret) override;
  base::Result<std::string> Get(platform::SecretKind kind, std::string_view scope) override;
  base::Status Delete(platform::SecretKind kind, std::string_view scope) override;
  base::Status Unlock() override;

  // Makes every later call of that operation fail with `err` (nullopt: succeed again).
  void FailSet(std::optional<base::Error> err);
  void FailGet(std::optional<base::Error> err);
  void FailDelete(std::optional<base::Error> err);
  void FailUnlock(std::optional<base::Error> err);

  // The stored secret, if any, without going through Get's failure switch.
  std::optional<std::string> Peek(platform::SecretKind kind, std::string_view scope) const;
  size_t Size() const;

 private:
  using Key = std::pair<platform::SecretKind, std::string>;
  mutable std::mutex mu_;
  std::map<Key, std::string> secrets_;  // guarded by mu_
  std::optional<base::Error> failSet_, failGet_, failDelete_, failUnlock_;
};

}  // namespace client::testing
