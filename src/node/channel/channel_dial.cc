// Dialling the node channel and the protocol handshake (hello, welcome).
#include <boost/url/parse.hpp>

#include "base/log.h"
#include "client/proxy.h"
#include "node/channel/channel.h"
#include "nodeproto/identifiers.h"
#include "nodeproto/messages.h"
#include "nodeproto/protocol.h"

namespace node {

const base::Error& ErrCredentialRejected =
    base::Error::Sentinel("node: сервер отклонил credential устройства");
const base::Error& ErrProtocolUnsupported =
    base::Error::Sentinel("node: сервер не поддерживает протокол устройства");

namespace {

// A path segment with everything but the unreserved characters percent-encoded, so that a
// node identifier from the server can never change the path it is put into.
std::string escapeSegment(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// The error that a first frame other than welcome stands for.
base::Error notWelcome(const nodeproto::Envelope& env) {
  if (env.Type != nodeproto::TypeProtocolError) {
    return base::Errorf("node: ожидан welcome, получен {}", env.Type);
  }
  auto body = nodeproto::ProtocolErrorBody::Decode(env.Body);
  nodeproto::ProtocolErrorBody pe = body ? *body : nodeproto::ProtocolErrorBody{};
  if (pe.Code == nodeproto::CodeCredentialRevoked) return ErrCredentialRejected;
  if (pe.Code == nodeproto::CodeProtocolUnsupported) return ErrProtocolUnsupported;
  return base::Errorf("node: protocol.error {}: {}", pe.Code, pe.Message);
}

// A period named by the server, kept within a day so that no time computation can overflow.
std::chrono::nanoseconds serverSeconds(int64_t seconds) {
  return std::chrono::seconds(std::min<int64_t>(seconds, 86400));
}

}  // namespace

base::Result<std::string> channelURL(std::string_view baseURL, std::string_view nodeID) {
  auto u = boost::urls::parse_uri(baseURL);
  if (!u) return base::Fail(base::Errorf("bad server address: {}", u.error().message()));
  std::string scheme(u->scheme());
  std::string rest(baseURL.substr(scheme.size()));  // "://host/prefix..."
  if (scheme == "https") {
    scheme = "wss";
  } else if (scheme == "http") {
    scheme = "ws";
  } else {
    return base::Fail(base::Errorf("bad server address scheme {}", scheme));
  }
  while (rest.ends_with('/')) rest.pop_back();
  return scheme + rest + "/ws/v1/nodes/" + escapeSegment(nodeID);
}

base::Result<std::shared_ptr<Channel>> dialChannel(
    const base::Context& parent, std::string_view baseURL, std::string_view nodeID,
    std::string_view credential, std::string_view clientVersion, const ChannelOptions& options) {
  base::Context ctx = parent.WithTimeout(kDialTimeout);
  auto url = channelURL(baseURL, nodeID);
  if (!url) return base::Fail(base::Wrapf(url.error(), "node: dial: {}", url.error()));

  WsDialRequest req{.Url = *url,
                    .Authorization = "Bearer " + std::string(credential),
                    .Subprotocol = std::string(nodeproto::Subprotocol),
                    .CaFile = options.CaFile,
                    .ReadLimit = kMaxInboundMessage,
                    // The same proxy as the HTTP client's for this server (none for this machine).
                    .Proxy = client::ProxyFor(baseURL).value_or("")};
  auto conn = WsConn::Dial(ctx, req);
  if (!conn) {
    int status = conn.error().HttpStatus;
    if (status == 400) return base::Fail(ErrProtocolUnsupported);
    if (status == 401) return base::Fail(ErrCredentialRejected);
    if (status != 0) return base::Fail(base::Errorf("node: dial: HTTP {}", status));
    return base::Fail(base::Wrapf(conn.error().Err, "node: dial: {}", conn.error().Err));
  }
  std::shared_ptr<Channel> ch(new Channel(std::move(*conn)));

  nodeproto::Envelope hello;
  hello.Type = nodeproto::TypeHello;
  hello.MessageID = nodeproto::newMessageID();
  hello.Body = nodeproto::HelloBody{.ClientVersion = std::string(clientVersion)}.Encode();
  auto frame = nodeproto::encodeEnvelope(hello);
  if (!frame) {
    ch->close(1011, "marshal");
    return base::Fail(base::Wrapf(frame.error(), "node: hello marshal: {}", frame.error()));
  }
  if (auto st = ch->conn_->WriteText(ctx.WithTimeout(nodeproto::WriteTimeout), *frame); !st) {
    ch->close(1011, "hello");
    return base::Fail(base::Wrapf(st.error(), "node: hello: {}", st.error()));
  }

  auto first = ch->conn_->Read(ctx, kDialTimeout);
  if (!first) {
    ch->close(1011, "welcome");
    return base::Fail(base::Wrapf(first.error(), "node: welcome: {}", first.error()));
  }
  auto env = nodeproto::parseInbound(*first);
  if (!env) {
    ch->close(1002, "welcome");
    return base::Fail(env.error());
  }
  if (env->Type != nodeproto::TypeWelcome) {
    ch->close(1002, "welcome");
    return base::Fail(notWelcome(*env));
  }
  auto welcome = nodeproto::WelcomeBody::Decode(env->Body);
  if (!welcome || welcome->ProtocolVersion != nodeproto::ProtocolVersion) {
    ch->close(1002, "welcome");
    return base::Fail(base::Error("node: некорректный welcome"));
  }
  ch->connID_ = env->ConnectionID;
  if (welcome->HeartbeatSeconds > 0) ch->heartbeat_ = serverSeconds(welcome->HeartbeatSeconds);
  if (welcome->IdleTimeoutSeconds > 0) ch->idle_ = serverSeconds(welcome->IdleTimeoutSeconds);
  return ch;
}

}  // namespace node
