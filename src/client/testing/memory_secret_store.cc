/*
 * Keeps secrets in a map keyed by kind and scope, with one optional error per operation that,
 * while set, is returned instead of doing the work. A single mutex guards both the map and the
 * switches, so a test may flip a switch or look inside while a session uses the store from another
 * thread.
 */
#include "client/testing/memory_secret_store.h"

namespace client::testing {

using platform::SecretKind;

base::Status MemorySecretStore::Set(SecretKind kind, std::string_view scope,
                                    std::string_view secret) {
  std::lock_guard lock(mu_);
  // Checked before the map is touched, so a failed write leaves the earlier secret in place.
  if (failSet_) return base::Fail(*failSet_);
  secrets_[{kind, std::string(scope)}] = std::string(secret);
  return base::Ok();
}

base::Result<std::string> MemorySecretStore::Get(SecretKind kind, std::string_view scope) {
  std::lock_guard lock(mu_);
  if (failGet_) return base::Fail(*failGet_);
  auto it = secrets_.find({kind, std::string(scope)});
  if (it == secrets_.end()) {
    // Wraps ErrSecretNotFound so that callers can tell a missing secret from a broken store with
    // base::Is.
    return base::Fail(base::Wrapf(platform::ErrSecretNotFound, "keyring get {}: {}",
                                  platform::SecretKindName(kind), platform::ErrSecretNotFound));
  }
  return it->second;
}

base::Status MemorySecretStore::Delete(SecretKind kind, std::string_view scope) {
  std::lock_guard lock(mu_);
  if (failDelete_) return base::Fail(*failDelete_);
  // Erasing an absent key does nothing, so deleting a secret that was never stored succeeds.
  secrets_.erase({kind, std::string(scope)});
  return base::Ok();
}

void MemorySecretStore::FailSet(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  failSet_ = std::move(err);
}

void MemorySecretStore::FailGet(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  failGet_ = std::move(err);
}

// Has no effect on the other operations: after a successful Unlock, Set still fails while its own
// switch is on.
base::Status MemorySecretStore::Unlock() {
  std::lock_guard lock(mu_);
  if (failUnlock_) return base::Fail(*failUnlock_);
  return base::Ok();
}

void MemorySecretStore::FailDelete(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  failDelete_ = std::move(err);
}

void MemorySecretStore::FailUnlock(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  failUnlock_ = std::move(err);
}

std::optional<std::string> MemorySecretStore::Peek(SecretKind kind, std::string_view scope) const {
  std::lock_guard lock(mu_);
  auto it = secrets_.find({kind, std::string(scope)});
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

size_t MemorySecretStore::Size() const {
  std::lock_guard lock(mu_);
  return secrets_.size();
}

}  // namespace client::testing
