// The login session: the one owner of which server and user the client is connected to, the
// Client that talks to that server, the state the user interface shows, and the secrets and
// profile that let the client reconnect at the next start.
//
// Connecting takes three network requests and may be overtaken by another connect or a
// logout. The connect epoch, raised by every connect and every logout, decides which outcome
// may land: an attempt writes only while the epoch it started with is still current. Every
// stored secret or profile is rolled back or cleaned up when a later step fails.
//
// Locking: one mutex `mu_` guards every field. Network requests run outside it; under it only
// the secret store and the profile file are called.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"
#include "client/profile.h"
#include "client/session_state.h"
#include "platform/keyring.h"

namespace client {

// The scope of a server's and user's secrets: "srv-a/42".
std::string userScope(std::string_view serverID, int64_t userID);

struct ConnectResult {
  SessionState state;
  base::Status err;
  // A successful connect replaced the login of another server or user (one not ended by a
  // logout): whatever ran for that login, the node above all, belongs to it.
  bool replacedOtherLogin = false;
};

class Session {
 public:
  // Starts "disconnected", with no client, no scope and epoch 0. `transport` configures the
  // clients the session builds (the product passes the defaults).
  Session(std::shared_ptr<platform::SecretStore> secrets, ConnectionStore connections,
          TransportOptions transport = {});

  // Connects with an address and a token; returns the state after the attempt and the
  // failure, if any.
  ConnectResult Connect(const base::Context& ctx, std::string_view address,
                        const std::string& token);
  // Reconnects from the stored profile; the outcome is in the returned state.
  SessionState Resume(const base::Context& ctx);
  // The stored API token of that server and user.
  base::Result<std::string> Restore(std::string_view serverID, int64_t userID);
  // Disconnects and removes the profile and the secrets of the connection.
  base::Status Logout();

  std::shared_ptr<const ::client::Client> Client() const;
  SessionState Snapshot() const;
  void SetToolsEnabled(bool enabled);
  void SetNodeState(std::string status, std::string message);

  // The device credential of the connected server and user.
  base::Result<std::string> NodeCredential() const;
  base::Status SetNodeCredential(std::string_view credential);
  // Deletes the device credential of the connected server and user (none stored is not an
  // error).
  base::Status ForgetNodeCredential();

 private:
  bool staleLocked(uint64_t epoch) const { return connectEpoch_ != epoch; }
  bool stale(uint64_t epoch) const;
  void failUnlessStale(uint64_t epoch, const base::Error& err);
  void failLocked(const base::Error& err);
  void setStateIfCurrent(uint64_t epoch, SessionState st);
  base::Status deleteScopeSecretsLocked(const std::string& scope);
  base::Status deleteScopeSecrets(const std::string& scope);
  base::Result<std::string> nodeScope() const;

  const std::shared_ptr<platform::SecretStore> secrets_;
  const ConnectionStore connections_;
  const TransportOptions transport_;

  mutable std::mutex mu_;
  SessionState state_;                              // guarded by mu_
  std::shared_ptr<const ::client::Client> client_;  // guarded by mu_
  std::string lastScope_;                           // guarded by mu_
  uint64_t connectEpoch_ = 0;                       // guarded by mu_
};

std::unique_ptr<Session> NewSession(std::shared_ptr<platform::SecretStore> secrets,
                                    ConnectionStore connections, TransportOptions transport = {});

// The error of a node-credential access without a connected user.
inline const base::Error& ErrNoActiveSession = base::Error::Sentinel("client: нет активной сессии");

}  // namespace client
