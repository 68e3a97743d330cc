#include "client/session.h"

#include <utility>
#include <vector>

namespace client {

using platform::SecretKind;

namespace {

// Only the address survives from the replaced state; user, agents and flags fall back to their
// defaults. After a failed connect to another server the address shown is therefore still the
// earlier one, not the one just tried.
SessionState errorState(const SessionState& replaced, const base::Error& err) {
  SessionState st;
  st.state = "error";
  st.server_url = replaced.server_url;
  st.last_error = err.message();
  return st;
}

SessionState disconnectedState() {
  SessionState st;
  st.state = "disconnected";
  return st;
}

// Why a write to the store was refused: a store that stayed locked because its prompt (unlock,
// or creating the keyring) failed is told by that prompt's error, which says whether the user
// declined or has not answered yet.
base::Error storeRefusal(const base::Status& unlocked, const base::Error& written) {
  if (!unlocked && base::Is(written, platform::ErrSecretStoreLocked)) return unlocked.error();
  return written;
}

// No errors means success; otherwise all of them become one error, so that none hides another.
base::Status joined(std::vector<base::Error> errs) {
  if (errs.empty()) return base::Ok();
  return base::Fail(base::Error::Join(std::move(errs)));
}

}  // namespace

std::string userScope(std::string_view serverID, int64_t userID) {
  return fmt::format("{}/{}", serverID, userID);
}

Session::Session(std::shared_ptr<platform::SecretStore> secrets, ConnectionStore connections,
                 TransportOptions transport)
    : secrets_(std::move(secrets)),
      connections_(std::move(connections)),
      transport_(std::move(transport)) {
  state_ = disconnectedState();
}

std::unique_ptr<Session> NewSession(std::shared_ptr<platform::SecretStore> secrets,
                                    ConnectionStore connections, TransportOptions transport) {
  return std::make_unique<Session>(std::move(secrets), std::move(connections),
                                   std::move(transport));
}

bool Session::stale(uint64_t epoch) const {
  std::lock_guard lock(mu_);
  return staleLocked(epoch);
}

void Session::failLocked(const base::Error& err) {
  state_ = errorState(state_, err);
}

void Session::failUnlessStale(uint64_t epoch, const base::Error& err) {
  std::lock_guard lock(mu_);
  if (!staleLocked(epoch)) failLocked(err);
}

void Session::setStateIfCurrent(uint64_t epoch, SessionState st) {
  std::lock_guard lock(mu_);
  if (!staleLocked(epoch)) state_ = std::move(st);
}

base::Status Session::deleteScopeSecretsLocked(const std::string& scope) {
  std::vector<base::Error> errs;
  // The second kind is tried even when the first fails, so one refusal does not leave the other
  // secret untried.
  for (SecretKind kind : {SecretKind::APIToken, SecretKind::NodeCredential}) {
    if (auto ok = secrets_->Delete(kind, scope); !ok) errs.push_back(ok.error());
  }
  return joined(std::move(errs));
}

base::Status Session::deleteScopeSecrets(const std::string& scope) {
  std::lock_guard lock(mu_);
  return deleteScopeSecretsLocked(scope);
}

ConnectResult Session::Connect(const base::Context& ctx, std::string_view address,
                               const std::string& token) {
  uint64_t epoch;
  {
    std::lock_guard lock(mu_);
    epoch = ++connectEpoch_;
  }
  auto fail = [&](const base::Error& err) {
    failUnlessStale(epoch, err);
    return ConnectResult{Snapshot(), base::Fail(err)};
  };

  // The network part runs without the lock.
  auto cl = Client::Create(address, token, transport_);
  if (!cl) return fail(cl.error());
  auto caps = (*cl)->Capabilities(ctx);
  if (!caps) return fail(caps.error());
  auto me = (*cl)->Me(ctx);
  if (!me) return fail(me.error());
  auto agents = (*cl)->Agents(ctx);
  if (!agents) return fail(agents.error());
  std::string scope = userScope(caps->server_id, me->user_id);

  // A locked store asks its user for the password here, without the lock: the other calls of
  // the session go on while a person types. A store that stays locked (or cannot be reached)
  // is reported by the store's write below.
  if (stale(epoch)) return ConnectResult{Snapshot(), base::Fail(ErrConnectCancelled)};
  base::Status unlocked = secrets_->Unlock();

  std::string previousScope;
  {
    std::unique_lock lock(mu_);
    if (staleLocked(epoch)) {
      SessionState now = state_;
      return ConnectResult{std::move(now), base::Fail(ErrConnectCancelled)};
    }
    if (auto ok = secrets_->Set(SecretKind::APIToken, scope, token); !ok) {
      base::Error cause = storeRefusal(unlocked, ok.error());
      base::Error err = base::Wrapf(cause, "keyring недоступен: {}", cause);
      lock.unlock();
      return fail(err);
    }
    StoredConnection profile{(*cl)->BaseURL(), caps->server_id, me->user_id};
    if (auto saved = connections_.Save(profile); !saved) {
      base::Error err =
          base::Wrapf(saved.error(), "профиль подключения не сохранён: {}", saved.error());
      // The token goes again unless the profile on disk still names this scope, in which
      // case the stored token still belongs to it.
      auto onDisk = connections_.Load();
      bool keep = onDisk && onDisk->has_value() &&
                  userScope((*onDisk)->server_id, (*onDisk)->user_id) == scope;
      if (!keep) {
        if (auto del = secrets_->Delete(SecretKind::APIToken, scope); !del) {
          err = base::Wrapf(err, "{}; откат секрета не выполнен: {}", err, del.error());
        }
      }
      failLocked(err);
      return ConnectResult{state_, base::Fail(err)};
    }
    previousScope = lastScope_;
    client_ = *cl;
    lastScope_ = scope;
    SessionState st;
    st.state = "connected";
    st.server_url = (*cl)->BaseURL();
    st.server_id = caps->server_id;
    st.user_id = me->user_id;
    st.username = me->username;
    st.is_admin = me->is_admin;
    st.agents = std::move(*agents);
    st.node_supported = hasVersion(caps->node_protocol, 1);
    st.tools_enabled = false;
    state_ = std::move(st);
  }

  bool replaced = !previousScope.empty() && previousScope != scope;
  if (replaced && !stale(epoch)) {
    (void)deleteScopeSecrets(previousScope);  // a leftover secret is harmless; the login stands
  }
  return ConnectResult{Snapshot(), base::Ok(), replaced};
}

base::Result<std::string> Session::Restore(std::string_view serverID, int64_t userID) {
  return secrets_->Get(SecretKind::APIToken, userScope(serverID, userID));
}

SessionState Session::Resume(const base::Context& ctx) {
  uint64_t epoch;
  {
    std::lock_guard lock(mu_);
    // Only read here, not raised; Connect raises it further down.
    epoch = connectEpoch_;
  }

  auto loaded = connections_.Load();
  if (!loaded) {
    failUnlessStale(
        epoch, base::Wrapf(loaded.error(), "профиль подключения не читается: {}", loaded.error()));
    return Snapshot();
  }
  if (!loaded->has_value()) {
    setStateIfCurrent(epoch, disconnectedState());
    return Snapshot();
  }
  const StoredConnection profile = **loaded;
  std::string scope = userScope(profile.server_id, profile.user_id);

  auto token = Restore(profile.server_id, profile.user_id);
  // A missing token and an unreachable store part ways here: the first removes the profile, the
  // second keeps it so that a later start can try again.
  if (!token) {
    if (base::Is(token.error(), platform::ErrSecretNotFound)) {
      // A profile without its token is an orphan: nothing can resume from it.
      std::lock_guard lock(mu_);
      // A newer connect may have saved its own profile by now, and clearing would remove that one.
      if (!staleLocked(epoch)) {
        if (auto cleared = connections_.Clear(); !cleared) {
          failLocked(base::Errorf("очистка профиля-сироты не удалась: {}", cleared.error()));
        } else {
          state_ = disconnectedState();
        }
      }
    } else {
      failUnlessStale(epoch, base::Wrapf(token.error(), "keyring недоступен: {}", token.error()));
    }
    return Snapshot();
  }

  {
    std::lock_guard lock(mu_);
    if (staleLocked(epoch)) return state_;
    SessionState st;
    st.state = "connecting";
    // If Connect fails, errorState carries this address over into the error that is shown.
    st.server_url = profile.server_url;
    state_ = std::move(st);
  }

  ConnectResult r = Connect(ctx, profile.server_url, *token);
  // `err` is a Status and is true on success.
  if (r.err) return r.state;
  if (base::Is(r.err.error(), ErrConnectCancelled)) return Snapshot();
  // Only a rejected token makes the saved login worthless; after other failures, such as a dead
  // network, profile and secrets stay.
  if (base::Is(r.err.error(), ErrUnauthorized)) {
    std::lock_guard lock(mu_);
    // Connect raised the epoch by one: read as 4, it is 5 if nothing else began. At 6 a newer
    // connect or logout exists, and what is stored may no longer belong to this attempt.
    if (connectEpoch_ == epoch + 1) {
      std::string msg = "сохранённый токен недействителен — войдите заново";
      if (auto del = deleteScopeSecretsLocked(scope); !del) {
        msg += fmt::format(" (очистка секретов не удалась: {})", del.error());
      }
      if (auto cleared = connections_.Clear(); !cleared) {
        msg += fmt::format(" (очистка профиля не удалась: {})", cleared.error());
      }
      failLocked(base::Error(msg));
    }
    return state_;
  }
  return r.state;
}

base::Status Session::Logout() {
  SessionState previous;
  std::string scope;
  uint64_t epoch;
  {
    // The login ends in memory before the store is touched, so a slow unlock does not keep it
    // alive. Scope and state are copied before they are wiped.
    std::lock_guard lock(mu_);
    previous = state_;
    scope = lastScope_;
    epoch = ++connectEpoch_;
    state_ = disconnectedState();
    client_.reset();
    lastScope_.clear();
  }
  if (scope.empty() && previous.state == "connected" && !previous.server_id.empty()) {
    scope = userScope(previous.server_id, previous.user_id);
  }
  // The deletion below runs under the lock and never prompts; a locked store asks here first.
  // When it stays locked, the deletion reports it.
  if (!scope.empty()) (void)secrets_->Unlock();

  std::vector<base::Error> errs;
  std::lock_guard lock(mu_);
  // A connect begun during the unlock may have stored its own token and profile, so nothing is
  // deleted and the logout counts as done.
  if (staleLocked(epoch)) return base::Ok();
  if (auto cleared = connections_.Clear(); !cleared) {
    errs.push_back(base::Wrapf(cleared.error(), "удаление профиля: {}", cleared.error()));
  }
  // After a failed Resume no scope is known, so only the profile is removed.
  if (!scope.empty()) {
    if (auto del = deleteScopeSecretsLocked(scope); !del) {
      errs.push_back(base::Wrapf(del.error(), "удаление секретов: {}", del.error()));
    }
  }
  return joined(std::move(errs));
}

std::shared_ptr<const Client> Session::Client() const {
  std::lock_guard lock(mu_);
  // The caller shares ownership, so its client stays usable after a logout resets this pointer.
  return client_;
}

SessionState Session::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;  // a copy, agent list included
}

void Session::SetToolsEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  // The flag is part of `state_`, so the next connect, failure or logout sets it back to false.
  state_.tools_enabled = enabled;
}

void Session::SetNodeState(std::string status, std::string message) {
  std::lock_guard lock(mu_);
  state_.node_status = std::move(status);
  state_.node_error = std::move(message);
}

base::Result<std::string> Session::nodeScope() const {
  SessionState st = Snapshot();
  // The disconnected, connecting and error states leave both ids unset, so only a connected state
  // can yield a scope.
  if (st.server_id.empty() || st.user_id == 0) return base::Fail(ErrNoActiveSession);
  return userScope(st.server_id, st.user_id);
}

base::Result<std::string> Session::NodeCredential() const {
  std::string scope = TRY(nodeScope());
  return secrets_->Get(SecretKind::NodeCredential, scope);
}

base::Status Session::ForgetNodeCredential() {
  std::string scope = TRY(nodeScope());
  auto deleted = secrets_->Delete(SecretKind::NodeCredential, scope);
  if (!deleted && !base::Is(deleted.error(), platform::ErrSecretNotFound)) return deleted;
  return base::Ok();
}

base::Status Session::SetNodeCredential(std::string_view credential) {
  std::string scope = TRY(nodeScope());
  base::Status unlocked = secrets_->Unlock();
  auto ok = secrets_->Set(SecretKind::NodeCredential, scope, credential);
  if (!ok) return base::Fail(storeRefusal(unlocked, ok.error()));
  return base::Ok();
}

}  // namespace client
