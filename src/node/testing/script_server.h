// A scripted server on loopback for the tests of the node channel and manager: plain HTTP
// answers from a handler, WebSocket upgrades that the test accepts or refuses, and a script
// that plays the server's side of each accepted connection. Every connection runs on a thread
// of its own with blocking reads; the destructor shuts every socket down and joins them all.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace node::testing {

struct ScriptRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& lowerName) const;
};

struct ScriptReply {
  int status = 200;
  std::string body;
};

// The server's side of one accepted WebSocket.
class ScriptPeer {
 public:
  virtual ~ScriptPeer() = default;
  // The next message, or nullopt once the connection has ended.
  virtual std::optional<std::string> Read() = 0;
  virtual bool Write(const std::string& text) = 0;
  virtual void Close(uint16_t code, const std::string& reason) = 0;
  virtual void Drop() = 0;
  // After Read returned nullopt: the peer's close code and reason (0 when the connection ended
  // without a close frame), and whether the message limit was hit.
  virtual int CloseCode() const = 0;
  virtual std::string CloseReason() const = 0;

  // Reads messages until one of the type comes (others are skipped).
  std::optional<base::Json> ReadType(const std::string& type);
  // Reads the hello and answers with welcome (body as given) under `connectionID`.
  std::optional<base::Json> Welcome(const std::string& connectionID,
                                    const std::string& body = R"({"protocol_version":1})");
};

// A server frame text.
std::string ServerFrame(const std::string& type, const std::string& connectionID,
                        const std::string& body);

class ScriptServer {
 public:
  using HttpHandler = std::function<ScriptReply(const ScriptRequest&)>;
  // Decides an upgrade: a reply refuses it, nullopt accepts it with the node subprotocol.
  using UpgradeHandler = std::function<std::optional<ScriptReply>(const ScriptRequest&)>;
  using Script = std::function<void(ScriptPeer&)>;

  ScriptServer();
  ~ScriptServer();

  std::string URL() const;  // "http://127.0.0.1:<port>"
  void OnHttp(HttpHandler h);
  void OnUpgrade(UpgradeHandler h);
  void OnSocket(Script s);
  // While on, accepted connections are held open and never answered.
  void SetBlackHole(bool on) { blackHole_ = on; }

  // Upgrade requests seen so far.
  std::vector<ScriptRequest> Upgrades() const;

  struct Impl;

 private:
  template <typename Socket>
  void serveConn(Impl& s, Socket sock);
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> blackHole_{false};
};

}  // namespace node::testing
