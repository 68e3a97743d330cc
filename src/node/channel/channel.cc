// Holding the node channel: the read task, the heartbeat, the handling of every frame type,
// frame writes and the result sink.
#include "node/channel/channel.h"

#include <condition_variable>
#include <thread>
#include <variant>

#include "base/log.h"
#include "node/exec/dispatcher.h"
#include "node/exec/executor.h"
#include "nodeproto/identifiers.h"
#include "nodeproto/messages.h"
#include "nodeproto/protocol.h"
#include "nodeproto/result_text.h"
#include "nodeproto/writer.h"

namespace node {

namespace np = nodeproto;

Channel::~Channel() = default;

std::weak_ptr<ResultSink> Channel::sink() {
  return std::static_pointer_cast<ResultSink>(shared_from_this());
}

void Channel::setCalls(CallSite calls, base::Context ctx) {
  std::lock_guard lock(callsMu_);
  calls_ = calls;
  ctx_ = std::move(ctx);
}

std::pair<std::optional<CallSite>, std::optional<base::Context>> Channel::calls() const {
  std::lock_guard lock(callsMu_);
  return {calls_, ctx_};
}

base::Status Channel::send(const base::Context& ctx, std::string_view type, std::string_view body) {
  std::lock_guard lock(writeMu_);
  return np::writeEnvelope(ctx, *conn_, type, connID_, body);
}

base::Status Channel::writeProto(const base::Context& ctx, const np::Envelope& env) {
  std::lock_guard lock(writeMu_);
  return np::writeBuiltEnvelope(ctx, *conn_, env);
}

void Channel::close(uint16_t code, std::string_view reason) {
  if (code == 1006) {
    // 1006 may not travel in a close frame: the connection is simply dropped.
    conn_->Drop();
    return;
  }
  std::lock_guard lock(writeMu_);
  conn_->Close(code, reason);
}

base::Status Channel::DeliverResult(const Record& record) {
  if (!np::TerminalLocalStates.Contains(record.State)) return base::Ok();
  np::CallResultBody body =
      np::NewCallResultBody(record.CallID, record.State, record.UpdatedAt, record.ResultPayload);
  auto [site, ctx] = calls();
  return send(ctx.value_or(base::Context::Background()), np::TypeCallResult, body.Encode());
}

namespace {

using ReadItem = std::variant<np::Envelope, base::Error>;

// The one-slot queue between the read task and the holding task.
struct HandOver {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ReadItem> item;
};

}  // namespace

base::Status Channel::hold(const base::Context& ctx) {
  auto slot = std::make_shared<HandOver>();
  // Ends the read task when hold returns; the connection is closed or dropped by then, so a
  // read in progress ends too.
  base::Context readCtx = base::Context::Background().Child();
  base::DoneRegistration wakeOnRead = readCtx.OnDone([slot] {
    std::lock_guard lock(slot->mu);
    slot->cv.notify_all();
  });
  std::thread reader([this, slot, readCtx] {
    for (;;) {
      auto msg = conn_->Read(readCtx, idle_);
      ReadItem item = base::Error("");
      bool last = true;
      if (!msg) {
        item = base::Wrapf(msg.error(), "node: чтение: {}", msg.error());
      } else if (auto env = np::parseInbound(*msg); !env) {
        item = env.error();
      } else {
        item = std::move(*env);
        last = false;
      }
      std::unique_lock lock(slot->mu);
      slot->cv.wait(lock, [&] { return !slot->item || readCtx.Done(); });
      if (readCtx.Done()) return;
      slot->item = std::move(item);
      slot->cv.notify_all();
      if (last) return;
    }
  });
  struct joiner {
    base::Context& readCtx;
    std::thread& reader;
    ~joiner() {
      readCtx.Cancel();
      reader.join();
    }
  } join{readCtx, reader};

  base::DoneRegistration wakeOnEnd = ctx.OnDone([slot] {
    std::lock_guard lock(slot->mu);
    slot->cv.notify_all();
  });
  auto nextTick = std::chrono::steady_clock::now() + heartbeat_;
  for (;;) {
    std::optional<ReadItem> item;
    bool tick = false;
    {
      std::unique_lock lock(slot->mu);
      while (!slot->item && !ctx.Done()) {
        if (slot->cv.wait_until(lock, nextTick) == std::cv_status::timeout) {
          tick = true;
          break;
        }
      }
      if (slot->item && !ctx.Done()) {
        item = std::move(slot->item);
        slot->item.reset();
        slot->cv.notify_all();
        tick = false;
      }
    }
    if (ctx.Done()) {
      close(1000, "bye");
      return base::Ok();
    }
    if (item) {
      if (auto* err = std::get_if<base::Error>(&*item)) {
        close(1006, "read");
        return base::Fail(*err);
      }
      if (auto stop = handleFrame(ctx, std::get<np::Envelope>(*item))) {
        // A write cut short by the end of the context is a stop, not a failure.
        if (ctx.Done()) return base::Ok();
        return base::Fail(*stop);
      }
      continue;
    }
    if (tick) {
      nextTick = std::chrono::steady_clock::now() + heartbeat_;
      auto nonce = np::randomHex(8);
      np::NonceBody ping{nonce ? *nonce : connID_};
      if (auto st = send(ctx, np::TypePing, ping.Encode()); !st) {
        close(1006, "ping");
        if (ctx.Done()) return base::Ok();
        return base::Fail(base::Wrapf(st.error(), "node: heartbeat: {}", st.error()));
      }
    }
  }
}

std::optional<base::Error> Channel::handleFrame(const base::Context& ctx, const np::Envelope& env) {
  if (env.Type == np::TypePing) {
    auto body = np::NonceBody::Decode(env.Body);
    np::NonceBody pong{body ? body->Nonce : ""};
    if (auto st = send(ctx, np::TypePong, pong.Encode()); !st) {
      close(1011, "pong");
      return base::Wrapf(st.error(), "node: pong: {}", st.error());
    }
    return std::nullopt;
  }
  if (env.Type == np::TypePong) return std::nullopt;
  if (env.Type == np::TypeAuthRevoked) {
    close(1008, "auth revoked");
    return ErrCredentialRejected;
  }
  if (env.Type == np::TypeProtocolError) {
    auto body = np::ProtocolErrorBody::Decode(env.Body);
    np::ProtocolErrorBody pe = body ? *body : np::ProtocolErrorBody{};
    close(1008, "protocol error");
    if (pe.Code == np::CodeCredentialRevoked) return ErrCredentialRejected;
    return base::Errorf("node: protocol.error {}: {}", pe.Code, pe.Message);
  }
  if (env.ConnectionID != connID_) {
    np::ProtocolErrorBody stale{.CallID = "",
                                .Code = std::string(np::CodeProtocolUnsupported),
                                .Message = "stale connection_id"};
    (void)send(ctx, np::TypeProtocolError, stale.Encode());  // a failure here is not fatal
    return std::nullopt;
  }
  return handleCallFrame(ctx, env);
}

std::optional<base::Error> Channel::handleCallFrame(const base::Context& ctx,
                                                    const np::Envelope& env) {
  auto [site, deliveryCtx] = calls();
  if (!site || !site->Dispatcher) return std::nullopt;
  if (DispatchResult r = site->Dispatcher->Dispatch(env); r.Handled) {
    if (r.Err) {
      base::log::Warn("node channel: диспетчеризация не удалась",
                      {{"type", env.Type}, {"err", r.Err->message()}});
    }
    if (r.Reply) {
      if (auto st = writeProto(ctx, *r.Reply); !st) {
        close(1011, "reply");
        return base::Wrapf(st.error(), "node: ответ {}: {}", r.Reply->Type, st.error());
      }
    }
    return std::nullopt;
  }
  if (env.Type == np::TypeResultAck) {
    handleAck(env, site->Executor);
    return std::nullopt;
  }
  if (env.Type == np::TypeResume) {
    np::ProtocolErrorBody no{.CallID = "",
                             .Code = std::string(np::CodeProtocolUnsupported),
                             .Message = "resume not supported yet"};
    if (auto st = send(ctx, np::TypeProtocolError, no.Encode()); !st) {
      close(1011, "resume");
      return base::Wrapf(st.error(), "node: resume reject: {}", st.error());
    }
  }
  return std::nullopt;  // other types are ignored
}

void Channel::handleAck(const np::Envelope& env, Executor* executor) {
  auto ack = np::ResultAckBody::Decode(env.Body);
  if (!ack || ack->CallID.empty()) {
    base::log::Warn("node channel: некорректный result.ack", {{"body", env.Body}});
    return;
  }
  if (!ack->Error.empty()) {
    base::log::Warn("node channel: сервер отклонил результат — доставка прекращена",
                    {{"call_id", ack->CallID}, {"code", ack->Error}});
  }
  if (!executor) return;
  if (auto st = executor->Ack(base::Context::Background(), ack->CallID); !st) {
    base::log::Warn("node channel: ack не зафиксирован",
                    {{"call_id", ack->CallID}, {"err", st.error().message()}});
  }
}

}  // namespace node
