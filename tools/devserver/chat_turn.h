// A turn of the scripted agent: its steps run one after the other on the server's event loop,
// each after its delay, and its events go to every chat socket of the agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "base/json.h"
#include "devserver/chat_hub.h"

namespace devserver {

// A scripted turn: steps run one after the other, each after its delay.
class Turn : public std::enable_shared_from_this<Turn> {
 public:
  using Step = std::function<void(Turn&)>;
  Turn(ChatHub& hub, int64_t agent_id, int64_t user_id, std::string turn_id)
      : hub(hub),
        agent_id(agent_id),
        user_id(user_id),
        turn_id(std::move(turn_id)),
        timer_(hub.app().io) {}

  void Add(int delay_ms, Step fn) { steps_.emplace_back(delay_ms, std::move(fn)); }
  // Runs `build`, whose Add calls then come before the steps already queued (the rest of a
  // turn after a device call).
  void Splice(const std::function<void(Turn&)>& build) {
    auto rest = std::move(steps_);
    steps_.clear();
    build(*this);
    for (auto& s : rest) steps_.push_back(std::move(s));
  }
  void Pause() { paused_ = true; }
  void Resume() {
    paused_ = false;
    Next();
  }
  void Next() {
    if (stopped || paused_ || steps_.empty()) return;
    auto [delay, fn] = std::move(steps_.front());
    steps_.pop_front();
    timer_.expires_after(std::chrono::milliseconds(delay));
    timer_.async_wait(
        [weak = weak_from_this(), fn = std::move(fn)](const boost::system::error_code& ec) {
          auto self = weak.lock();
          if (ec || !self || self->stopped) return;
          fn(*self);
          self->Next();
        });
  }
  void Stop() {
    stopped = true;
    steps_.clear();
    timer_.cancel();
  }
  void Emit(base::Json event) {
    if (!event.contains("turn_id") && event.value("event", "") != "retry")
      event["turn_id"] = turn_id;
    hub.Broadcast(agent_id, event);
  }

  ChatHub& hub;
  int64_t agent_id, user_id;
  std::string turn_id;
  std::string streamed, reasoning;
  base::Json active_tools = base::Json::array();
  bool stopped = false;
  // An operation that must finish before the turn can stop (a stop waits for it).
  bool guarded = false;
  bool stop_requested = false;

 private:
  boost::asio::steady_timer timer_;
  std::deque<std::pair<int, Step>> steps_;
  bool paused_ = false;
};

}  // namespace devserver
