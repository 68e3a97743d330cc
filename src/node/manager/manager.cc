// The node manager's loop: the recovery schedule, one connection attempt, attaching the calls
// and the statuses with their generation.
#include "node/manager/manager.h"

#include <utility>

#include "base/log.h"
#include "client/errors.h"
#include "node/channel/channel.h"
#include "node/exec/dispatcher.h"
#include "node/exec/executor.h"
#include "nodeproto/messages.h"
#include "nodeproto/recovery.h"

namespace node {

const base::Error& ErrNoServerSession =
    base::Error::Sentinel("node: нет активного подключения к серверу");

namespace {

constexpr std::chrono::seconds kAttemptLimit{20};

}  // namespace

std::chrono::nanoseconds attemptBudget(std::chrono::nanoseconds untilDeadline) {
  return std::min<std::chrono::nanoseconds>(untilDeadline, kAttemptLimit);
}

std::optional<std::string> terminalMessage(const base::Error& err) {
  if (base::Is(err, client::ErrInstallationRevoked)) return kRevokedMessage;
  if (base::Is(err, ErrProtocolUnsupported)) {
    return "Сервер не поддерживает протокол устройства — обновите сервер Quillmere";
  }
  if (base::Is(err, ErrCredentialRejected)) {
    return "Сервер отклонил credential устройства (в том числе после перерегистрации) — "
           "выключите и включите локальные инструменты";
  }
  if (base::Is(err, ErrNoServerSession)) {
    return "Нет активного подключения к серверу — войдите заново";
  }
  if (base::Is(err, client::ErrUnauthorized)) {
    return "API-токен недействителен — войдите в аккаунт заново";
  }
  return std::nullopt;
}

Manager::Manager(client::NodeIdentityStore identity, client::Session& session, std::string version,
                 ChannelOptions options)
    : identity_(std::move(identity)),
      session_(session),
      version_(std::move(version)),
      options_(std::move(options)),
      clock_(std::make_shared<nodeproto::RealClock>()) {}

Manager::~Manager() {
  std::optional<base::Context> cancel;
  std::thread task;
  {
    std::lock_guard lock(mu_);
    ++gen_;
    running_ = false;
    cancel = std::exchange(cancel_, std::nullopt);
    task = std::move(loopTask_);
  }
  if (cancel) cancel->Cancel();
  if (task.joinable()) task.join();
}

void Manager::SetClock(std::shared_ptr<nodeproto::Clock> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

void Manager::SetCalls(Dispatcher* dispatcher, Executor* executor) {
  std::lock_guard lock(mu_);
  dispatcher_ = dispatcher;
  executor_ = executor;
}

bool Manager::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::string Manager::NodeUUID() const {
  auto loaded = identity_.Load();
  if (!loaded || !*loaded) return {};
  const client::StoredNodeIdentity& id = **loaded;
  // A registration for another server or user is not this login's device.
  client::SessionState st = session_.Snapshot();
  if (id.server_id != st.server_id || id.owner_user_id != st.user_id) return {};
  return id.node_uuid;
}

void Manager::Start() {
  std::thread finished;
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
    uint64_t gen = ++gen_;
    base::Context ctx = base::Context::Background().Child();
    cancel_ = ctx;
    // A loop that stopped for good by itself has ended or is about to: it is joined below.
    finished = std::move(loopTask_);
    loopTask_ = std::thread([this, ctx, gen, clock = clock_] { loop(ctx, gen, clock); });
  }
  if (finished.joinable()) finished.join();
}

void Manager::Stop() {
  std::optional<base::Context> cancel;
  std::thread task;
  {
    std::lock_guard lock(mu_);
    if (running_) {
      running_ = false;
      ++gen_;
      cancel = std::exchange(cancel_, std::nullopt);
    }
    task = std::move(loopTask_);
  }
  if (cancel) cancel->Cancel();
  if (task.joinable()) task.join();
  session_.SetNodeState("offline", "");
  if (cancel)
    base::log::Info("node manager: канал отключён (устройство остаётся зарегистрированным)");
}

void Manager::setStatus(uint64_t gen, std::string status, std::string message) {
  {
    std::lock_guard lock(mu_);
    if (gen != gen_) return;
  }
  // The session is called outside mu_; a Stop or Start in between raises gen_ and then writes
  // its own status after this one, so the newer status still lands last.
  session_.SetNodeState(std::move(status), std::move(message));
}

void Manager::revokedFor(uint64_t gen) {
  std::function<void()> onRevoked;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_) return;  // a newer Start or Stop has taken over
    onRevoked = onRevoked_;
  }
  if (onRevoked) onRevoked();
}

void Manager::SetOnRevoked(std::function<void()> onRevoked) {
  std::lock_guard lock(mu_);
  onRevoked_ = std::move(onRevoked);
}

void Manager::markStopped(uint64_t gen) {
  std::lock_guard lock(mu_);
  if (gen != gen_) return;
  running_ = false;
  cancel_.reset();
}

void Manager::loop(base::Context ctx, uint64_t gen, std::shared_ptr<nodeproto::Clock> clock) {
  bool reRegister = false;
  while (!ctx.Done()) {
    nodeproto::RecoveryPlan plan{.Clock = clock.get(), .DetectedAt = clock->Now()};
    for (;;) {
      auto next = plan.NextAttempt();
      if (!next) {
        base::log::Warn("node manager: попытки восстановления исчерпаны (0/60/120)");
        setStatus(gen, "error", kOfflineMessage);
        markStopped(gen);
        return;
      }
      if (!next->Due.Wait(ctx)) return;
      setStatus(gen, "connecting", "");
      AttemptOutcome out = attempt(ctx, attemptBudget(plan.TimeUntilDeadline()), gen,
                                   std::exchange(reRegister, false), *clock);
      if (ctx.Done() || !out.Err) return;
      // A credential rejected while holding is cured by one registration, which the next
      // attempt makes at once, with a budget and a plan of its own counted from the loss: so a
      // second try that fails to connect waits for its turn like any failed attempt.
      reRegister = out.ReRegister;
      if (auto message = terminalMessage(*out.Err); message && !reRegister) {
        base::log::Error("node manager: канал остановлен", {{"err", out.Err->message()}});
        bool revoked = base::Is(*out.Err, client::ErrInstallationRevoked);
        if (revoked) forgetRevokedIdentity();
        setStatus(gen, "error", *message);
        markStopped(gen);
        if (revoked) revokedFor(gen);
        return;
      }
      // A fresh plan, the next attempt at once, only after a connection that lasted: one that a
      // server ends right after its welcome counts as a failed attempt of this plan, so a
      // server that does so every time gets one dial per step of the schedule, not a storm.
      if (out.Established) break;
      setStatus(gen, "connecting", "");
    }
  }
}

Manager::AttemptOutcome Manager::attempt(const base::Context& loopCtx,
                                         std::chrono::nanoseconds budget, uint64_t gen,
                                         bool reRegister, nodeproto::Clock& clock) {
  base::Context ctx = loopCtx.WithTimeout(budget);
  bool established = false;
  for (int round = reRegister ? 2 : 1; round <= 2; ++round) {
    base::Result<CredentialAndNode> reg = base::Fail(ErrNoServerSession);
    if (round == 1) {
      reg = ensureRegistered(ctx);
    } else {
      base::log::Warn("node manager: credential отклонена, перерегистрация тем же installation_id");
      reg = registerNode(ctx);
    }
    if (!reg) return {established, reg.error()};

    auto client = session_.Client();
    if (!client) return {established, ErrNoServerSession};

    auto ch = dialChannel(ctx, client->BaseURL(), reg->NodeID, reg->Credential, version_, options_);
    if (!ch) {
      if (round == 1 && base::Is(ch.error(), ErrCredentialRejected)) continue;
      return {established, ch.error()};
    }
    setStatus(gen, "online", "");
    base::log::Info("node manager: подключено", {{"connection_id", (*ch)->connID()}});
    nodeproto::Time welcomedAt = clock.Now();
    attachCalls(**ch, loopCtx);
    auto held = (*ch)->hold(loopCtx);
    if (loopCtx.Done()) return {true, std::nullopt};
    established = clock.Now() - welcomedAt >= kEstablishedAfter;
    if (!held) {
      base::log::Warn("node manager: канал разорван", {{"err", held.error().message()}});
      // The registration that cures it comes at once, however short the channel was: a
      // second rejection after it ends the loop, so this cannot repeat.
      if (round == 1 && base::Is(held.error(), ErrCredentialRejected)) {
        return {true, held.error(), /*reRegister=*/true};
      }
      return {established, held.error()};
    }
    return {established, std::nullopt};
  }
  return {established, ErrCredentialRejected};  // not reached: round 2 always returns
}

void Manager::attachCalls(Channel& ch, const base::Context& loopCtx) {
  Dispatcher* dispatcher;
  Executor* executor;
  {
    std::lock_guard lock(mu_);
    dispatcher = dispatcher_;
    executor = executor_;
  }
  if (!dispatcher || !executor) return;
  ch.setCalls(CallSite{dispatcher, executor}, loopCtx);
  dispatcher->Attach(ch.connID(), ch.sink());

  nodeproto::NodeStatusBody status{.Enabled = executor->ToolsEnabled(),
                                   .PolicyRevision = executor->PolicyRevision(),
                                   .RunningCallIDs = executor->RunningCallsSnapshot()};
  if (auto st = ch.send(loopCtx, nodeproto::TypeNodeStatus, status.Encode()); !st) {
    base::log::Warn("node manager: node.status не отправлен", {{"err", st.error().message()}});
  }
  if (auto st = executor->Reconnect(loopCtx, *dispatcher); !st) {
    base::log::Warn(
        "node manager: досылка недоставленных результатов не завершена; повтор при следующем "
        "reconnect",
        {{"err", st.error().message()}});
  }
}

}  // namespace node
