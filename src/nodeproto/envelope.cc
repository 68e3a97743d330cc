#include "nodeproto/envelope.h"

#include "base/json.h"
#include "nodeproto/raw_json.h"

namespace nodeproto {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Writes one JSON string literal of `text` (starting at its opening quote) to `out`, turning
// the characters that the program always escapes into escapes. Returns the index after it.
size_t copyString(std::string_view text, size_t i, std::string& out) {
  out += '"';
  for (++i; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      out += c;
      out += text[++i];
      continue;
    }
    if (c == '"') break;
    i += base::AppendEscapedChar(text, i, out) - 1;
  }
  out += '"';
  return i + 1;
}

// The body member of a frame, by the decoder's rules for the other four fields: a key matches
// regardless of case, of two matching members the later one wins, and null leaves it empty.
std::string rawBody(std::string_view frame) {
  std::string body;
  forEachRawMember(frame, [&](const std::string& key, std::string_view value) {
    if (equalFold(key, "body") && value != "null") body = value;
    return true;
  });
  return body;
}

}  // namespace

base::Result<std::string> compactBody(std::string_view body) {
  if (body.empty()) return std::string("null");
  std::string fixed;
  if (!base::IsValidUtf8(body)) {
    fixed = base::ToValidUtf8(body);
    body = fixed;
  }
  TRY(base::ParseJson(body));  // only valid JSON may be spliced into a frame
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == '"') {
      i = copyString(body, i, out);
    } else {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
      ++i;
    }
  }
  return out;
}

base::Result<std::string> encodeEnvelope(const Envelope& env) {
  std::string body = TRY(compactBody(env.Body));
  std::string out = "{\"v\":" + std::to_string(env.V);
  out += ",\"type\":" + base::QuoteJson(env.Type);
  out += ",\"message_id\":" + base::QuoteJson(env.MessageID);
  if (!env.ConnectionID.empty()) out += ",\"connection_id\":" + base::QuoteJson(env.ConnectionID);
  out += ",\"body\":" + body + "}";
  return out;
}

base::Result<InboundEnvelope> parseInbound(std::string_view frame) {
  std::string fixed;
  if (!base::IsValidUtf8(frame)) {
    fixed = base::ToValidUtf8(frame);
    frame = fixed;
  }
  InboundEnvelope env;
  env.V = 0;
  auto bad = [](const base::Error& e) { return base::Wrapf(e, "node: некорректный кадр: {}", e); };
  auto parsed = base::ParseJson(frame);
  if (!parsed) return base::Fail(bad(parsed.error()));
  base::Json ignored;
  auto decoded = base::ObjectDecoder()
                     .Field("v", &env.V)
                     .Field("type", &env.Type)
                     .Field("message_id", &env.MessageID)
                     .Field("connection_id", &env.ConnectionID)
                     .Field("body", &ignored)
                     .Decode(*parsed);
  if (!decoded) return base::Fail(bad(decoded.error()));
  if (!parsed->is_object()) {
    return base::Fail(bad(base::Error("cannot decode null into an object")));
  }
  if (env.V != ProtocolVersion) {
    return base::Fail(base::Errorf("node: неподдерживаемая версия протокола {}", env.V));
  }
  if (env.Type.empty()) return base::Fail(base::Error("node: кадр без type"));
  env.Body = rawBody(frame);
  return env;
}

}  // namespace nodeproto
