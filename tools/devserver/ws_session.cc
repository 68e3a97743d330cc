/*
 * Carries one WebSocket from the handshake to its end, over plain TCP or TLS alike, and passes
 * messages between the stream and a WsHandler. After the accept, one read at a time is pending and
 * its message goes to OnMessage; outgoing frames wait in a queue that a chain of writes empties
 * one by one. The end is handled in finish(), reached from a failed accept or read, so Close and
 * Drop merely bring such a failure about. Pending operations keep the session alive, while the
 * registry holds weak pointers through which a stop reaches it.
 */
#include "devserver/ws_session.h"

#include <deque>
#include <iterator>

#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/log.h"

namespace devserver {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Bounds of what one slow reader may make the server hold.
constexpr size_t kMaxQueuedFrames = 4096;
// Counts payload bytes, the frame in flight included: 64 << 20 is 67,108,864, and a queue of
// exactly that size is still accepted.
constexpr size_t kMaxQueuedBytes = 64 << 20;

template <class Stream>
class WsSession : public WsPeer,
                  public Closable,
                  public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, UpgradeDecision d)
      : ws_(std::move(stream)), handler_(std::move(d.handler)), subprotocol_(d.subprotocol) {
    // A longer message makes the read fail, which ends the connection through finish().
    ws_.read_message_max(d.read_limit);
  }

  void Run(HttpRequest req) {
    websocket::stream_base::timeout t{};
    // Beast applies this limit to the closing handshake as well as to the accept.
    t.handshake_timeout = std::chrono::seconds(20);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    std::string sub = subprotocol_;
    ws_.set_option(websocket::stream_base::decorator([sub](websocket::response_type& res) {
      res.set(beast::http::field::server, "quillmere-devserver");
      if (!sub.empty()) res.set(beast::http::field::sec_websocket_protocol, sub);
    }));
    // The WebSocket layer runs its own timers; a deadline left on the TCP stream would cut a
    // healthy connection later.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->finish();
      self->handler_->OnOpen(self);
      self->doRead();
    });
  }

  void SendText(std::string text) override { enqueue(std::move(text), false); }
  void SendBinary(std::string bytes) override { enqueue(std::move(bytes), true); }

  // The first call fixes code and reason, and closing_ refuses later frames. With A in flight and
  // B queued, A's completion sends B, and B's completion finds the queue empty and starts the
  // closing handshake.
  void Close(uint16_t code, std::string reason) override {
    if (closed_ || closing_) return;
    closing_ = true;
    close_reason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    if (!writing_) doWrite();
  }

  // Leaves closed_ false on purpose of order: the pending read fails on the closed socket, and its
  // handler runs finish(), which tells the logic.
  void Drop() override {
    if (closed_) return;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  void Shutdown() override { Drop(); }

 private:
  void enqueue(std::string data, bool binary) {
    if (closed_ || closing_) return;
    queued_bytes_ += data.size();
    if (queue_.size() >= kMaxQueuedFrames || queued_bytes_ > kMaxQueuedBytes) {
      base::log::Warn("devserver ws: peer does not read, dropping it");
      return Drop();
    }
    queue_.emplace_back(std::move(data), binary);
    if (!writing_) doWrite();
  }

  // Must be entered with no write in flight, since Beast allows one at a time; writing_ guards
  // that, and counts the close frame as a write too.
  void doWrite() {
    if (closed_) return;
    if (queue_.empty()) {
      if (closing_ && !close_sent_) {
        close_sent_ = true;
        writing_ = true;
        ws_.async_close(close_reason_, [self = this->shared_from_this()](beast::error_code) {
          self->writing_ = false;
          // The read that is pending ends with the peer's close (or the time-out).
        });
      }
      return;
    }
    writing_ = true;
    ws_.binary(queue_.front().second);
    ws_.async_write(boost::asio::buffer(queue_.front().first),
                    [self = this->shared_from_this()](beast::error_code ec, size_t) {
                      // After finish() the byte count is already 0, so subtracting this frame's
                      // size would wrap around; the closed case therefore leaves first.
                      self->writing_ = false;
                      // Closed meanwhile: finish() left only this frame, which goes now.
                      if (self->closed_) return self->queue_.clear();
                      self->queued_bytes_ -= self->queue_.front().first.size();
                      self->queue_.pop_front();
                      if (ec) return self->Drop();
                      self->doWrite();
                    });
  }

  void doRead() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->finish();
      std::string data = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      bool binary = !self->ws_.got_text();
      try {
        if (self->handler_) self->handler_->OnMessage(std::move(data), binary);
      } catch (const std::exception& e) {
        // A fault in the logic ends this connection, not the server.
        base::log::Error("devserver ws: handler failed", {{"err", e.what()}});
        return self->Drop();
      }
      // If OnMessage led to a Drop, closed_ is still false and this read fails at once, which is
      // how finish() gets called.
      if (!self->closed_) self->doRead();
    });
  }

  // Also runs when the handshake fails, so a handler can get OnClosed without an earlier OnOpen.
  void finish() {
    if (closed_) return;
    closed_ = true;
    // A write in flight still reads the front frame; its handler drops it.
    if (writing_ && !queue_.empty()) {
      // Erasing behind the front of a deque leaves the front element in place, so the buffer being
      // written stays valid.
      queue_.erase(std::next(queue_.begin()), queue_.end());
    } else {
      queue_.clear();
    }
    queued_bytes_ = 0;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    // Moving the handler out breaks the ownership cycle between session and handler, and closed_
    // is already set, so sends made from OnClosed do nothing.
    if (auto h = std::move(handler_)) h->OnClosed();
  }

  websocket::stream<Stream> ws_;
  std::shared_ptr<WsHandler> handler_;
  std::string subprotocol_;
  beast::flat_buffer buffer_;
  // Payload and binary flag of each frame. The front stays here until its write completes, and
  // appending to a deque does not move it.
  std::deque<std::pair<std::string, bool>> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false, closing_ = false, close_sent_ = false, closed_ = false;
  websocket::close_reason close_reason_;
};

// Registers before running, so that a stop also reaches a session still in its handshake. The
// local pointer is the sole owner until async_accept captures another.
template <class Stream>
void start(Stream&& stream, HttpRequest&& req, UpgradeDecision d, SessionRegistry& registry) {
  auto s = std::make_shared<WsSession<Stream>>(std::move(stream), std::move(d));
  registry.Add(s);
  s->Run(std::move(req));
}

}  // namespace

void StartWebSocket(beast::tcp_stream&& stream, HttpRequest&& req, UpgradeDecision d,
                    SessionRegistry& registry) {
  start(std::move(stream), std::move(req), std::move(d), registry);
}

void StartWebSocket(TlsStream&& stream, HttpRequest&& req, UpgradeDecision d,
                    SessionRegistry& registry) {
  start(std::move(stream), std::move(req), std::move(d), registry);
}

// Prunes ended sessions once more than 64 entries have gathered; live ones stay, so the list may
// grow beyond that.
void SessionRegistry::Add(const std::shared_ptr<Closable>& s) {
  if (sessions_.size() > 64) {
    std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
  }
  sessions_.push_back(s);
}

void SessionRegistry::ShutdownAll() {
  auto all = std::move(sessions_);
  sessions_.clear();
  for (auto& w : all) {
    if (auto s = w.lock()) s->Shutdown();
  }
}

}  // namespace devserver
