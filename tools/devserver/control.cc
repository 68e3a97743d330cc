// The control API under /__control/, with which tests and demonstrations drive device calls
// and faults. The router answers it to loopback peers only.
#include "base/log.h"
#include "devserver/api.h"
#include "devserver/chat_hub.h"
#include "devserver/node_hub.h"
#include "devserver/util.h"

namespace devserver {
namespace {

using base::Json;

// Reads the body of a command as a JSON object. An empty body counts as {}, so a command whose
// fields all have defaults can be posted with no body at all. When the result is nullopt, *err
// holds the 400 answer that the caller must return; otherwise *err is left alone.
std::optional<Json> objectBody(const Request& req, Response* err) {
  if (req.body.empty()) return Json::object();
  auto parsed = base::ParseJson(req.body);
  if (!parsed || !parsed->is_object()) {
    *err = BadRequest("the body must be a JSON object");
    return std::nullopt;
  }
  return std::move(*parsed);
}

// Decodes the body over the defaults below, checks it, turns it into a CallRequest and hands that
// to NodeHub::Offer. Checks come before the offer, so a refused body starts no call.
Response createCall(App& app, const Json& body) {
  // The initial values serve as defaults for fields the body leaves out: {"agent_id": 7, "tool":
  // "x"} offers a call for the user "demo" with policy "allow", started and acknowledged.
  std::string user_name = "demo", tool, policy = "allow", node_id, args_json, args_digest,
              ack_error;
  int64_t agent_id = 0, max_runtime_ms = 0, start_revision = 0;
  bool auto_start = true, ack = true;
  Json args = nullptr, snapshot = nullptr;
  auto st = base::ObjectDecoder()
                .Field("user", &user_name)
                .Field("agent_id", &agent_id)
                .Field("tool", &tool)
                .Field("args", &args)
                .Field("args_json", &args_json)
                .Field("args_digest", &args_digest)
                .Field("max_runtime_ms", &max_runtime_ms)
                .Field("policy", &policy)
                .Field("policy_snapshot", &snapshot)
                .Field("start_policy_revision", &start_revision)
                .Field("node_id", &node_id)
                .Field("auto_start", &auto_start)
                .Field("ack", &ack)
                .Field("ack_error", &ack_error)
                .Decode(body);
  if (!st) return BadRequest("invalid body: " + st.error().message());
  User* user = app.state.UserByName(user_name);
  if (!user) return NotFound("unknown user");
  if (tool.empty()) return BadRequest("tool required", Json{{"tool", "required"}});
  if (agent_id <= 0) return BadRequest("agent_id required", Json{{"agent_id", "required"}});
  if (policy != "allow" && policy != "deny") {
    return BadRequest("policy must be allow or deny", Json{{"policy", "allow or deny"}});
  }
  CallRequest req;
  req.user_id = user->id;
  req.agent_id = agent_id;
  req.node_uuid = node_id;
  req.tool = tool;
  // args_json wins over args and is passed on as the exact text given, neither parsed nor
  // reformatted here. Without it args is serialized, and a missing or null args becomes an empty
  // object.
  if (!args_json.empty()) {
    req.args_json = args_json;
  } else {
    if (!args.is_null() && !args.is_object()) return BadRequest("args must be an object");
    req.args_json = base::WriteJson(args.is_null() ? Json::object() : args);
  }
  if (!args_digest.empty()) req.args_digest = args_digest;
  req.policy = policy;
  // Only an object is taken as a snapshot; with null or another kind of value req.policy_snapshot
  // keeps its initial value. The detour through text converts from Json to the separate SortedJson
  // type.
  if (snapshot.is_object())
    req.policy_snapshot = base::SortedJson::parse(base::WriteJson(snapshot));
  // The presence of the key is tested, not the number, so that an explicit revision of 0 is passed
  // on and differs from a body that names no revision.
  if (body.contains("start_policy_revision")) req.start_policy_revision = start_revision;
  req.max_runtime_ms = max_runtime_ms;
  req.auto_start = auto_start;
  req.ack = ack;
  req.ack_error = ack_error;
  // Offer answers with either a pair of HTTP status and message, when the call could not be
  // offered, or the id of the new call. req is moved away and must not be read after this.
  auto offered = app.nodes->Offer(std::move(req));
  if (auto* failure = std::get_if<std::pair<int, std::string>>(&offered)) {
    return ErrorResponse(failure->first, "no_device", failure->second);
  }
  return JsonResponse(200, Json{{"call_id", std::get<std::string>(offered)}});
}

// Answers the paths below /__control/node; seg holds what follows "node". The order of the tests
// matters: the GET paths come first, then the POST check for all the rest, then the raw frame,
// whose body is not a command, and last the commands that take a JSON object.
Response nodeControl(App& app, const Request& req, const std::vector<std::string>& seg) {
  NodeHub& hub = *app.nodes;
  Response err;
  const std::string& m = req.method;
  if (seg.size() == 1 && seg[0] == "status") {
    return m == "GET" ? JsonResponse(200, hub.StatusJson()) : MethodNotAllowed();
  }
  // Two segments, as in calls/ID, read one call; creating a call has one segment and cancelling
  // has three, so the size keeps the three apart.
  if (seg.size() == 2 && seg[0] == "calls") {
    if (m != "GET") return MethodNotAllowed();
    const CallRecord* call = hub.Call(seg[1]);
    if (!call) return NotFound("unknown call");
    return JsonResponse(200, Json{{"call_id", call->id},
                                  {"node_id", call->node_uuid},
                                  {"state", call->state},
                                  {"frames", call->frames},
                                  {"offered_mono_ns", call->offered_mono_ns},
                                  {"acked_mono_ns", call->acked_mono_ns}});
  }
  // Whatever is left needs POST, so a GET of an unknown path gets "method not allowed" here and
  // not the 404 at the end.
  if (m != "POST") return MethodNotAllowed();
  if (seg.size() == 3 && seg[0] == "calls" && seg[2] == "cancel") {
    // The lookup comes first to tell the two failures apart: an unknown id is a 404, while a known
    // call whose Cancel returns false is a 409.
    if (!hub.Call(seg[1])) return NotFound("unknown call");
    if (!hub.Cancel(seg[1])) return ErrorResponse(409, "no_device", "the device is not connected");
    return JsonResponse(200, Json{{"call_id", seg[1]}});
  }
  // Must stay above objectBody: the body is the frame itself and goes out as it came, so it may be
  // broken JSON or binary data that objectBody would refuse.
  if (seg.size() == 1 && seg[0] == "raw") {
    // The limit is 2 MiB, and a body of exactly 2097152 bytes still passes.
    if (req.body.size() > (2 << 20)) return ErrorResponse(413, "too_large", "frame too large");
    auto q = req.query.find("binary");
    // Only the exact value "1" selects a binary frame; binary=true or no parameter sends text.
    bool binary = q != req.query.end() && q->second == "1";
    auto c = req.query.find("connection_id");
    int n = hub.SendRaw(req.body, binary, c == req.query.end() ? "" : c->second);
    return JsonResponse(200, Json{{"sent", n}});
  }
  // The commands from here on take a JSON object or no body. The body is parsed before the path is
  // matched, so a malformed body on an unknown path gets 400, not 404.
  auto body = objectBody(req, &err);
  if (!body) return err;
  if (seg.size() == 1 && seg[0] == "calls") return createCall(app, *body);
  if (seg.size() == 1 && seg[0] == "drop") {
    bool abrupt = false;
    if (auto st = base::ObjectDecoder().Field("abrupt", &abrupt).Decode(*body); !st) {
      return BadRequest(st.error().message());
    }
    return JsonResponse(200, Json{{"dropped", hub.DropAll(abrupt)}});
  }
  if (seg.size() == 1 && seg[0] == "revoke") {
    std::string user = "demo";
    if (auto st = base::ObjectDecoder().Field("user", &user).Decode(*body); !st) {
      return BadRequest(st.error().message());
    }
    // The hub is told the user's id, so the name is resolved first and an unknown one is refused
    // before anything is set.
    User* u = app.state.UserByName(user);
    if (!u) return NotFound("unknown user");
    hub.RevokeNextDial(u->id);
    return JsonResponse(200, Json{{"user", user}});
  }
  if (seg.size() == 1 && seg[0] == "registration") {
    // 0 lies outside the accepted range, which makes the field required: a body without status
    // fails the check below.
    int64_t status = 0;
    if (auto st = base::ObjectDecoder().Field("status", &status).Decode(*body); !st) {
      return BadRequest(st.error().message());
    }
    // The range check also makes the cast to int below lossless.
    if (status < 200 || status > 599) return BadRequest("status must be 200..599");
    hub.SetNextRegistrationStatus(static_cast<int>(status));
    return JsonResponse(200, Json{{"status", status}});
  }
  if (seg.size() == 1 && seg[0] == "silence") {
    // on defaults to true in the switches of this API, so a bare POST turns the behavior on and
    // {"on": false} turns it off again.
    bool on = true;
    if (auto st = base::ObjectDecoder().Field("on", &on).Decode(*body); !st) {
      return BadRequest(st.error().message());
    }
    hub.SetSilence(on);
    return JsonResponse(200, Json{{"silent", on}});
  }
  if (seg.size() == 1 && seg[0] == "flap") {
    bool on = true;
    if (auto st = base::ObjectDecoder().Field("on", &on).Decode(*body); !st) {
      return BadRequest(st.error().message());
    }
    hub.SetFlapping(on);
    return JsonResponse(200, Json{{"flapping", on}});
  }
  return NotFound();
}

// Answers the paths below /__control/chat, with seg holding what follows "chat". Apart from the
// status, every path needs POST and a body that objectBody accepts; each command then decodes its
// own fields and passes them to the ChatHub or the state.
Response chatControl(App& app, const Request& req, const std::vector<std::string>& seg) {
  ChatHub& hub = *app.chat;
  if (seg.size() == 1 && seg[0] == "status") {
    return req.method == "GET" ? JsonResponse(200, hub.StatusJson()) : MethodNotAllowed();
  }
  if (req.method != "POST") return MethodNotAllowed();
  Response err;
  auto body = objectBody(req, &err);
  if (!body) return err;
  if (seg.size() == 1 && seg[0] == "refuse") {
    bool on = true;
    if (auto st = base::ObjectDecoder().Field("on", &on).Decode(*body); !st) {
      return BadRequest(st.error().message());
    }
    hub.SetRefuseUpgrades(on);
    return JsonResponse(200, Json{{"refusing", on}});
  }
  if (seg.size() == 1 && seg[0] == "drop") {
    // agent_id is optional here, unlike in the commands below; without one DropSockets is called
    // with 0.
    int64_t agent_id = 0;
    bool abrupt = false;
    auto st =
        base::ObjectDecoder().Field("agent_id", &agent_id).Field("abrupt", &abrupt).Decode(*body);
    if (!st) return BadRequest(st.error().message());
    return JsonResponse(200, Json{{"dropped", hub.DropSockets(agent_id, abrupt)}});
  }
  if (seg.size() == 1 && seg[0] == "lose") {
    int64_t agent_id = 0;
    // One is the default, so {"agent_id": 7} calls LoseNext(7, 1). A count of 0 is valid too and
    // is passed on as it is.
    int count = 1;
    auto st =
        base::ObjectDecoder().Field("agent_id", &agent_id).Field("count", &count).Decode(*body);
    if (!st) return BadRequest(st.error().message());
    if (agent_id <= 0 || count < 0) return BadRequest("agent_id and a count of 0 or more required");
    hub.LoseNext(agent_id, count);
    return JsonResponse(200, Json{{"losing", count}});
  }
  if (seg.size() == 1 && seg[0] == "messages") {
    int64_t agent_id = 0;
    Json list = nullptr;
    auto st =
        base::ObjectDecoder().Field("agent_id", &agent_id).Field("messages", &list).Decode(*body);
    if (!st) return BadRequest(st.error().message());
    // The agent itself is needed, not just a positive id: its owner becomes the sender of user
    // messages, and AddMessage stores into it.
    Agent* agent = app.state.AgentById(agent_id);
    if (!agent || !list.is_array())
      return BadRequest("a known agent_id and a list of messages required");
    Json ids = Json::array();
    for (const Json& item : list) {
      std::string role, content, reaction;
      bool favorite = false;
      auto ok = base::ObjectDecoder()
                    .Field("role", &role)
                    .Field("content", &content)
                    .Field("reaction", &reaction)
                    .Field("favorite", &favorite)
                    .Decode(item);
      if (!ok) return BadRequest(ok.error().message());
      if (role.empty() || (!reaction.empty() && reaction != "like" && reaction != "dislike")) {
        return BadRequest("each message needs a role; reaction is like or dislike");
      }
      // Only messages with the role "user" carry the owner's id; every other role gets 0.
      Json m = MakeMessage(agent_id, role, content, role == "user" ? agent->owner_user_id : 0);
      // The two keys are added only when asked for, so a plain message keeps the shape that
      // MakeMessage gives it.
      if (!reaction.empty()) m["reaction"] = reaction;
      if (favorite) m["favorite"] = true;
      // The ids are collected in the order of the list, so ids[0] belongs to the first message
      // given.
      ids.push_back(app.state.AddMessage(*agent, std::move(m))["id"]);
    }
    return JsonResponse(200, Json{{"ids", ids}});
  }
  if (seg.size() == 1 && seg[0] == "frame") {
    int64_t agent_id = 0;
    Json frame = nullptr;
    auto st =
        base::ObjectDecoder().Field("agent_id", &agent_id).Field("frame", &frame).Decode(*body);
    if (!st) return BadRequest(st.error().message());
    if (agent_id <= 0 || !frame.is_object()) {
      return BadRequest("agent_id and an object frame required");
    }
    return JsonResponse(200, Json{{"sent", hub.SendFrame(agent_id, frame)}});
  }
  if (seg.size() == 1 && seg[0] == "reply") {
    int64_t agent_id = 0;
    std::string text;
    auto st = base::ObjectDecoder().Field("agent_id", &agent_id).Field("text", &text).Decode(*body);
    if (!st) return BadRequest(st.error().message());
    if (agent_id <= 0 || text.empty()) return BadRequest("agent_id and a text required");
    // A reply needs an existing agent, where "lose" and "frame" only ask for a positive id.
    if (!app.state.AgentById(agent_id)) return NotFound();
    return JsonResponse(200, Json{{"queued", hub.QueueReply(agent_id, std::move(text))}});
  }
  return NotFound();
}

// Puts a file with exactly the given bytes into an agent's workspace (folders above it too),
// replacing what was there: binary and odd-encoded files for the client's downloads.
Response workspaceFile(App& app, const Json& body,
                       std::optional<std::string> content = std::nullopt) {
  // Called in two ways: HandleControl passes no content and the bytes come from "base64", while
  // workspaceGenerated passes the finished bytes and "base64" is not decoded.
  std::string user_name = "demo", raw_path, b64, mime_type;
  int64_t agent_id = 0;
  auto st = base::ObjectDecoder()
                .Field("user", &user_name)
                .Field("agent_id", &agent_id)
                .Field("path", &raw_path)
                .Field("base64", &b64)
                .Field("mime_type", &mime_type)
                .Decode(body);
  if (!st) return BadRequest("invalid body: " + st.error().message());
  User* user = app.state.UserByName(user_name);
  if (!user) return NotFound("unknown user");
  Agent* agent = app.state.AgentFor(*user, agent_id);
  if (!agent) return NotFound("agent not found");
  auto path = CleanWorkspacePath(raw_path);
  if (!path || path->empty()) return BadRequest("invalid path", Json{{"path", "invalid path"}});
  // The test is whether content was given, not whether it has bytes, so a generated file of size 0
  // is stored as an empty file. No value in bytes then means that decoding failed.
  auto bytes = content ? std::move(content) : Base64Decode(b64);
  if (!bytes) return BadRequest("invalid base64", Json{{"base64", "invalid base64"}});
  // A first pass that only looks: for a/b/c.txt it checks "a" and then "a/b". Because nothing is
  // created until every parent has passed, a 409 leaves the workspace unchanged.
  for (size_t slash = path->find('/'); slash != std::string::npos;
       slash = path->find('/', slash + 1)) {
    auto it = agent->workspace.find(path->substr(0, slash));
    if (it != agent->workspace.end() && !it->second.is_dir) {
      return ErrorResponse(409, "not_a_folder", "a parent is a file");
    }
  }
  for (size_t slash = path->find('/'); slash != std::string::npos;
       slash = path->find('/', slash + 1)) {
    // operator[] creates a missing folder entry or finds the present one. Only an empty time is
    // filled in, so a folder that already has one keeps it.
    WorkspaceEntry& dir = agent->workspace[path->substr(0, slash)];
    dir.is_dir = true;
    if (dir.modified_at.empty()) dir.modified_at = NowRfc3339();
  }
  WorkspaceEntry& e = agent->workspace[*path];
  e.is_dir = false;
  e.content = std::move(*bytes);
  e.mime_type = mime_type.empty() ? MimeTypeFor(*path) : mime_type;
  e.modified_at = NowRfc3339();
  // The size is read from the entry because bytes has been moved from.
  return JsonResponse(200, Json{{"path", *path}, {"size", e.content.size()}});
}

// The byte at `i` of a generated file with `seed`: a pattern that repeats only every 4 GiB, so a
// shifted, dropped or repeated piece never compares equal (tests compute it the same way).
char generatedByte(uint64_t i, uint8_t seed) {
  // Unsigned arithmetic wraps modulo 2^32, and the top byte of the product is used. With seed 0,
  // bytes 0, 1 and 2 are 0x00, 0x9E and 0x3C; another seed flips the same bits in each of them. A
  // change here must be made in the tests as well.
  return static_cast<char>(((static_cast<uint32_t>(i) * 2654435761u) >> 24) ^ seed);
}

// Puts a generated file of `size` bytes into an agent's workspace, as workspaceFile puts given
// ones: large files that no test need carry.
Response workspaceGenerated(App& app, const Json& body) {
  // A size of -1 fails the range check, so size is required, while seed may be left out and is
  // then 0.
  int64_t size = -1, seed = 0;
  Json file = body;
  auto st = base::ObjectDecoder().Field("size", &size).Field("seed", &seed).Decode(body);
  if (!st) return BadRequest("invalid body: " + st.error().message());
  // Exactly 2 GiB is allowed. The int64_t matters, as 1 << 31 does not fit a 32-bit int. The limit
  // also keeps every index below the 4 GiB at which the pattern repeats.
  if (size < 0 || size > (int64_t{1} << 31)) return BadRequest("size must be 0..2 GiB");
  if (seed < 0 || seed > 255) return BadRequest("seed must be 0..255");
  std::string bytes(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = generatedByte(i, static_cast<uint8_t>(seed));
  // The copy keeps user, agent_id, path and mime_type for workspaceFile to decode and check; the
  // fields that only concern the generator are taken out.
  file.erase("size");
  file.erase("seed");
  file["base64"] = "";
  return workspaceFile(app, file, std::move(bytes));
}

// Sets (or with "clear" removes) the faults of the HTTP API.
Response apiFault(App& app, const Json& body) {
  // Fills one ApiFault from the body and appends it to app.faults, beside those already there.
  // Numbers that need a check are decoded into locals first and copied into f once they have
  // passed.
  ApiFault f;
  bool clear = false;
  // For stallAfter, -1 stands for "not asked for", because 0 is a valid number of bytes.
  int64_t status = 0, times = 0, slow = 0, stallAfter = -1;
  auto st = base::ObjectDecoder()
                .Field("clear", &clear)
                .Field("method", &f.method)
                .Field("path", &f.path)
                .Field("status", &status)
                .Field("error", &f.error)
                .Field("message", &f.message)
                .Field("fields", &f.fields)
                .Field("no_answer", &f.no_answer)
                .Field("slow_pieces", &slow)
                .Field("stall_after_bytes", &stallAfter)
                .Field("stop_reading", &f.stop_reading)
                .Field("times", &times)
                .Decode(body);
  if (!st) return BadRequest("invalid body: " + st.error().message());
  // Clearing is handled before the other checks, so {"clear": true} needs no path or status. It
  // removes all faults, and the answer says how many there were.
  if (clear) {
    size_t n = app.faults.size();
    app.faults.clear();
    return JsonResponse(200, Json{{"cleared", n}});
  }
  if (!f.path.starts_with("/api/v1/")) return BadRequest("path must start with /api/v1/");
  if (slow < 0 || slow > 1000) return BadRequest("slow_pieces must be 0..1000");
  f.slow_pieces = static_cast<int>(slow);
  if (stallAfter < -1) return BadRequest("stall_after_bytes must not be negative");
  f.stall_after_bytes = stallAfter;
  // True when the fault acts in some other way than by an error status. Then status may be
  // missing: {"path": "/api/v1/x", "no_answer": true} passes, but without no_answer the status 0
  // is refused.
  bool answered = f.no_answer || f.stop_reading || f.slow_pieces > 0 || f.stall_after_bytes >= 0;
  if (!answered && (status < 400 || status > 599)) return BadRequest("status must be 400..599");
  if (!f.fields.is_null() && !f.fields.is_object()) return BadRequest("fields must be an object");
  if (times < 0) return BadRequest("times must not be negative");
  f.status = static_cast<int>(status);
  f.remaining = static_cast<int>(times);
  app.faults.push_back(std::move(f));
  return JsonResponse(200, Json{{"faults", app.faults.size()}});
}

// The upload limit: how large a file may be, and whether the capabilities publish it.
Response uploadLimits(App& app, const Json& body) {
  // Both start from the current settings, so {"published": false} leaves the limit as it is and an
  // empty body just reports the two values. They are stored only after the check, together.
  int64_t max = app.max_upload_bytes;
  bool published = app.publish_upload_limit;
  auto st = base::ObjectDecoder()
                .Field("max_upload_bytes", &max)
                .Field("published", &published)
                .Decode(body);
  if (!st) return BadRequest("invalid body: " + st.error().message());
  if (max <= 0) return BadRequest("max_upload_bytes must be positive");
  app.max_upload_bytes = max;
  app.publish_upload_limit = published;
  return JsonResponse(200, Json{{"max_upload_bytes", max}, {"published", published}});
}

// The count of requests per "METHOD path" of the API; DELETE starts the counts again.
Response apiRequests(App& app, const Request& req) {
  // The answer after clearing has the same form as that of GET, with an empty object of counts.
  if (req.method == "DELETE") {
    app.api_requests.clear();
    return JsonResponse(200, Json{{"requests", Json::object()}});
  }
  if (req.method != "GET") return MethodNotAllowed();
  Json counts = Json::object();
  for (const auto& [key, n] : app.api_requests) counts[key] = n;
  return JsonResponse(200, Json{{"requests", counts}});
}

}  // namespace

// Sends a request to the handler for its path. The node and chat groups do their own checks of
// method and body; for most of the other paths both are checked here, so that their handlers start
// with a parsed object.
Response HandleControl(App& app, const Request& req) {
  std::vector<std::string> seg = SplitPath(req.path);
  // The path must have at least one segment, since erasing from an empty vector is undefined.
  seg.erase(seg.begin());  // "__control"
  if (!seg.empty() && seg[0] == "node") {
    // The handler gets the path without its group name: /__control/node/calls/ID arrives as
    // "calls", "ID". For /__control/node alone the vector is empty, which is why the handlers test
    // the size before they read seg[0].
    return nodeControl(app, req, std::vector<std::string>(seg.begin() + 1, seg.end()));
  }
  if (!seg.empty() && seg[0] == "chat") {
    return chatControl(app, req, std::vector<std::string>(seg.begin() + 1, seg.end()));
  }
  if (seg.size() == 2 && seg[0] == "update" && seg[1] == "release") return UpdateControl(app, req);
  if (seg.size() == 2 && seg[0] == "api" && seg[1] == "fault") {
    if (req.method != "POST") return MethodNotAllowed();
    Response err;
    auto body = objectBody(req, &err);
    if (!body) return err;
    return apiFault(app, *body);
  }
  // The method is left to apiRequests, which takes both GET and DELETE.
  if (seg.size() == 2 && seg[0] == "api" && seg[1] == "requests") return apiRequests(app, req);
  if (seg.size() == 2 && seg[0] == "workspace" && seg[1] == "generated") {
    if (req.method != "POST") return MethodNotAllowed();
    Response err;
    auto body = objectBody(req, &err);
    if (!body) return err;
    return workspaceGenerated(app, *body);
  }
  if (seg.size() == 2 && seg[0] == "workspace" && seg[1] == "limits") {
    if (req.method != "POST") return MethodNotAllowed();
    Response err;
    auto body = objectBody(req, &err);
    if (!body) return err;
    return uploadLimits(app, *body);
  }
  if (seg.size() == 2 && seg[0] == "workspace" && seg[1] == "file") {
    if (req.method != "POST") return MethodNotAllowed();
    Response err;
    auto body = objectBody(req, &err);
    if (!body) return err;
    return workspaceFile(app, *body);
  }
  // Writes the present state to the configured file on demand. A body is not read, and without a
  // configured path there is nowhere to write, hence the 409.
  if (seg.size() == 2 && seg[0] == "state" && seg[1] == "save") {
    if (req.method != "POST") return MethodNotAllowed();
    if (app.config.state_path.empty())
      return ErrorResponse(409, "no_state_file", "no --state given");
    if (auto st = SaveDocument(app.config.state_path, app.state.ToDocument()); !st) {
      return ErrorResponse(500, "save_failed", st.error().message());
    }
    return JsonResponse(200, Json{{"saved", app.config.state_path}});
  }
  return NotFound();
}

}  // namespace devserver
