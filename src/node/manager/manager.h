// The node manager keeps the device connected as an execution node while local tools are on.
// It makes sure the device is registered under the signed-in user, dials the node channel,
// hands each new connection to the dispatcher and the executor (re-sending stored results),
// reconnects on the recovery schedule (attempts 0 s, 60 s and 120 s after a loss), and reports
// its progress as the session's node status: "connecting", "online", "error" with a message
// for the user, or "offline" after Stop.
//
//   node::Manager manager(client::NewNodeIdentityStore(dataDir + "/node-identity.json"),
//                         *session, version);
//   manager.SetCalls(&dispatcher, executor.get());
//   manager.Start();   // tools switched on
//   manager.Stop();    // tools switched off, logout
//
// Threads: one loop task per Start, which also holds each channel. Start, Stop, SetClock and
// SetCalls may be called from any thread. Stop ends the loop and waits for its task, so no task
// of the manager outlives Stop or the manager.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "client/node_identity.h"
#include "client/records.h"
#include "client/session.h"
#include "node/channel/channel_options.h"
#include "nodeproto/clock.h"

namespace node {

class Dispatcher;
class Executor;
class Channel;

// The message shown when the server answered that this installation is revoked: the
// registration is forgotten and local tools are off; switching them on registers anew.
inline constexpr const char* kRevokedMessage =
    "Этот компьютер отозван на сервере: его регистрация удалена, локальные инструменты "
    "выключены. Включите их снова, чтобы зарегистрировать компьютер заново";

// The message shown when the recovery schedule has run out.
inline constexpr const char* kOfflineMessage =
    "Нет связи с сервером: устройство офлайн. Выключите и включите локальные инструменты, чтобы "
    "повторить подключение";

// How long a channel must have lasted after its welcome to count as established: a connection
// that ends sooner is a failed attempt of the recovery plan.
inline constexpr std::chrono::seconds kEstablishedAfter{10};

class Manager {
 public:
  // `session` (and the dispatcher and executor given to SetCalls) must outlive the manager.
  Manager(client::NodeIdentityStore identity, client::Session& session, std::string version,
          ChannelOptions options = {});
  // Ends a running loop and waits for it; the node status is left as it is.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Takes effect at the next Start. The program uses the system clock.
  void SetClock(std::shared_ptr<nodeproto::Clock> clock);
  // Either may be null: channels then carry no calls.
  void SetCalls(Dispatcher* dispatcher, Executor* executor);

  // Starts the connection loop; does nothing while one is active.
  void Start();
  // Ends the active loop (a dial in progress is abandoned, a held channel closes with 1000
  // "bye"), waits for it and sets the status "offline". Registration, credential and journal
  // stay as they are.
  void Stop();

  // Called (on the loop's task, without the manager's lock) after the server answered that
  // this installation is revoked and the manager has forgotten its identity and credential:
  // the owner switches local tools off. It must not call Stop.
  void SetOnRevoked(std::function<void()> onRevoked);

  // Whether a connection loop is active (false again after it stopped for good).
  bool Running() const;

  // The identifier the server gave this device at registration, as stored in the identity
  // file; empty before the first registration or when the file cannot be read.
  std::string NodeUUID() const;

 private:
  struct AttemptOutcome {
    // A channel was held for at least kEstablishedAfter (on the manager's clock).
    bool Established = false;
    std::optional<base::Error> Err;
    // The held channel ended with a rejected credential: the next attempt registers anew.
    bool ReRegister = false;
  };
  struct CredentialAndNode {
    std::string Credential;
    std::string NodeID;
  };

  void loop(base::Context ctx, uint64_t gen, std::shared_ptr<nodeproto::Clock> clock);
  // One connection attempt; `reRegister` skips the stored credential and registers first.
  AttemptOutcome attempt(const base::Context& loopCtx, std::chrono::nanoseconds budget,
                         uint64_t gen, bool reRegister, nodeproto::Clock& clock);
  void attachCalls(Channel& ch, const base::Context& loopCtx);
  base::Result<CredentialAndNode> ensureRegistered(const base::Context& ctx);
  // The design's "register"; the word is reserved in C++.
  base::Result<CredentialAndNode> registerNode(const base::Context& ctx);
  // The revoked installation's identity file and credential are removed: the next Start
  // registers this computer anew, under a new installation identifier.
  void forgetRevokedIdentity();

  // Status and stop marking that land only while `gen` is current.
  void setStatus(uint64_t gen, std::string status, std::string message);
  void markStopped(uint64_t gen);
  // Runs the revocation callback while `gen` is current.
  void revokedFor(uint64_t gen);

  const client::NodeIdentityStore identity_;
  client::Session& session_;
  const std::string version_;
  const ChannelOptions options_;

  // Guards every field below. Never held while calling the session, the stores, the network or
  // the channel.
  mutable std::mutex mu_;
  std::shared_ptr<nodeproto::Clock> clock_;
  Dispatcher* dispatcher_ = nullptr;
  Executor* executor_ = nullptr;
  std::function<void()> onRevoked_;
  bool running_ = false;
  std::optional<base::Context> cancel_;  // the active loop's context, cancelled by Stop
  uint64_t gen_ = 0;
  std::thread loopTask_;  // the latest loop's task; joined by Stop, Start and the destructor
};

// The error of every step that needs the signed-in user when there is none.
extern const base::Error& ErrNoServerSession;  // "node: нет активного подключения к серверу"

// The registration request of this device: its host name (or "Desktop"), "linux" and the
// processor of the build.
client::RegisterNodeRequest registrationData(std::string installationID, std::string version);

// The smaller of 20 s and the time left until the plan's deadline.
std::chrono::nanoseconds attemptBudget(std::chrono::nanoseconds untilDeadline);

// The message for the user when `err` ends the loop for good, or nullopt when it is retried.
std::optional<std::string> terminalMessage(const base::Error& err);

}  // namespace node
