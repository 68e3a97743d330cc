// The agent's server-side workspace (tree, read, mkdir, upload, delete) and its todo list.
#include <utility>

#include "devserver/api.h"
#include "devserver/multipart.h"
#include "devserver/util.h"

namespace devserver {
namespace {

using base::Json;

// Files and folders count alike, since both are entries of the same map.
constexpr size_t kMaxEntries = 10000;

// "a/b/c" gives "a/b", and "a" gives the empty string, which stands for the root and ends the
// loops that climb through the parents.
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole path is the name.
  return path.substr(path.rfind('/') + 1);
}

// The listing is flat: each file and folder is one entry with its full path, and a client builds
// the tree from those. Only files carry a type and a size.
Response tree(Agent& agent) {
  Json entries = Json::array();
  for (const auto& [path, e] : agent.workspace) {
    Json j = Json{{"name", baseName(path)}, {"path", path}, {"is_dir", e.is_dir}};
    if (!e.is_dir) {
      j["mime_type"] = e.mime_type;
      j["size"] = e.content.size();
    }
    j["modified_at"] = e.modified_at;
    entries.push_back(std::move(j));
  }
  return JsonResponse(200, Json{{"entries", entries}});
}

// The path of a request: from the query for reads, from the JSON body otherwise.
std::optional<std::string> requestPath(const std::string& raw, Response* err) {
  // On failure *err is filled, so callers can return it as it is. An empty path passes as the
  // root, and callers that cannot work on the root have to refuse it themselves.
  auto clean = CleanWorkspacePath(raw);
  if (!clean) {
    *err = BadRequest("invalid path", Json{{"path", "invalid path"}});
    return std::nullopt;
  }
  return clean;
}

Response readFile(ApiCall& call, Agent& agent) {
  auto q = call.req.query.find("path");
  if (q == call.req.query.end() || q->second.empty()) {
    return BadRequest("path required", Json{{"path", "required"}});
  }
  Response err;
  auto path = requestPath(q->second, &err);
  if (!path) return err;
  auto it = agent.workspace.find(*path);
  if (it == agent.workspace.end()) return NotFound("file not found");
  if (it->second.is_dir) return BadRequest("path is a folder", Json{{"path", "is a folder"}});
  // The answer is the stored bytes under the stored type, not JSON.
  Response r;
  r.content_type = it->second.mime_type;
  r.body = it->second.content;
  return r;
}

Response makeDir(ApiCall& call, Agent& agent) {
  Response err;
  auto body = call.JsonBody(&err);
  if (!body) return err;
  std::string raw;
  if (auto st = base::ObjectDecoder().Field("path", &raw).Decode(*body); !st) {
    return BadRequest("invalid body: " + st.error().message());
  }
  auto path = requestPath(raw, &err);
  if (!path) return err;
  if (path->empty()) return BadRequest("path required", Json{{"path", "required"}});
  if (agent.workspace.contains(*path)) return ErrorResponse(409, "exists", "path already exists");
  // All parents are checked before anything is written, so a refusal leaves no half-made chain.
  // For "a/b/c" this looks at "a/b" and then "a".
  for (std::string p = parentOf(*path); !p.empty(); p = parentOf(p)) {
    auto it = agent.workspace.find(p);
    if (it != agent.workspace.end() && !it->second.is_dir) {
      return ErrorResponse(409, "not_a_folder", "a parent is a file");
    }
  }
  if (agent.workspace.size() >= kMaxEntries) return ErrorResponse(507, "full", "workspace full");
  // Climbs from the new folder to the root and creates what is missing through operator[]. Parents
  // that already exist keep their modified_at.
  for (std::string p = *path; !p.empty(); p = parentOf(p)) {
    WorkspaceEntry& e = agent.workspace[p];
    e.is_dir = true;
    if (e.modified_at.empty()) e.modified_at = NowRfc3339();
  }
  return JsonResponse(201, Json{{"path", *path}, {"is_dir", true}});
}

Response upload(ApiCall& call, Agent& agent) {
  auto parts = ParseMultipart(call.req.Header("content-type"), call.req.body);
  if (!parts) return BadRequest(parts.error().message());
  const FormPart* file = nullptr;
  std::string folder;
  // The filename tells a file part from a plain form field. If a part is repeated, the last one
  // wins.
  for (const FormPart& p : *parts) {
    if (p.name == "file" && p.filename) file = &p;
    if (p.name == "path" && !p.filename) folder = p.data;
  }
  if (!file) return BadRequest("form part file required", Json{{"file", "required"}});
  // cmp_greater compares the unsigned size with the signed limit by value, without the usual
  // conversion. A file of exactly the limit passes.
  if (std::cmp_greater(file->data.size(), call.app.max_upload_bytes))
    return ErrorResponse(413, "too_large", "file too large");
  Response err;
  auto dir = requestPath(folder, &err);
  if (!dir) return err;
  // The root has no entry of its own, so an empty folder skips the lookup. Any other folder must
  // already exist.
  if (!dir->empty()) {
    auto it = agent.workspace.find(*dir);
    if (it == agent.workspace.end() || !it->second.is_dir) return NotFound("folder not found");
  }
  // Drops any directories the client sent, with either kind of slash: "C:\tmp\hi.txt" becomes
  // "hi.txt". A plain name stays whole, because npos + 1 is 0.
  std::string name = file->filename->substr(file->filename->find_last_of("/\\") + 1);
  auto path = CleanWorkspacePath(dir->empty() ? name : *dir + "/" + name);
  // A name that cleaning reduces to nothing would leave the folder's own path, and the write below
  // would then replace the folder with a file.
  if (name.empty() || !path || *path == *dir)
    return BadRequest("bad file name", Json{{"file", "bad file name"}});
  auto existing = agent.workspace.find(*path);
  // Only a folder is in the way here; an existing file of that name is replaced.
  if (existing != agent.workspace.end() && existing->second.is_dir) {
    return ErrorResponse(409, "exists", "a folder of that name exists");
  }
  if (agent.workspace.size() >= kMaxEntries) return ErrorResponse(507, "full", "workspace full");
  WorkspaceEntry e;
  e.content = file->data;
  // application/octet-stream says nothing about the content, so it is treated like a missing type
  // and the type is taken from the file name.
  e.mime_type = file->content_type.empty() || file->content_type == "application/octet-stream"
                    ? MimeTypeFor(name)
                    : file->content_type;
  e.modified_at = NowRfc3339();
  // Built before the move below, which would leave e without its content and so without the right
  // size.
  Json answer =
      Json{{"path", *path}, {"name", name}, {"size", e.content.size()}, {"mime_type", e.mime_type}};
  agent.workspace[*path] = std::move(e);
  return JsonResponse(201, answer);
}

Response remove(ApiCall& call, Agent& agent) {
  Response err;
  auto body = call.JsonBody(&err);
  if (!body) return err;
  // The query supplies the starting value, and a path in the JSON body replaces it.
  std::string raw = call.req.query.contains("path") ? call.req.query.at("path") : "";
  if (auto st = base::ObjectDecoder().Field("path", &raw).Decode(*body); !st) {
    return BadRequest("invalid body: " + st.error().message());
  }
  auto path = requestPath(raw, &err);
  if (!path) return err;
  if (path->empty())
    return BadRequest("the workspace root cannot be deleted", Json{{"path", "required"}});
  if (!agent.workspace.contains(*path)) return NotFound("path not found");
  // The trailing slash keeps siblings out: deleting "new" removes "new/deep" but not "newer.txt".
  std::string prefix = *path + "/";
  std::erase_if(agent.workspace,
                [&](const auto& kv) { return kv.first == *path || kv.first.starts_with(prefix); });
  return JsonResponse(200, Json{{"deleted", *path}});
}

}  // namespace

std::optional<Response> HandleWorkspaceApi(ApiCall& call) {
  if (call.seg.size() < 3 || call.seg[0] != "agents" ||
      (call.seg[2] != "workspace" && call.seg[2] != "todos")) {
    return std::nullopt;
  }
  auto id = call.Id(1);
  // The agent is looked up for this user before any route is tried, so the routes below need no
  // check of their own. An id that does not parse gets the same 404 as an unknown agent.
  Agent* agent = id ? call.app.state.AgentFor(call.user, *id) : nullptr;
  if (!agent) return NotFound("agent not found");
  const std::string& m = call.req.method;
  if (call.Match({"agents", "*", "todos"})) {
    if (m != "GET") return MethodNotAllowed();
    return JsonResponse(200, Json(agent->todos));
  }
  if (call.Match({"agents", "*", "workspace", "tree"}))
    return m == "GET" ? tree(*agent) : MethodNotAllowed();
  if (call.Match({"agents", "*", "workspace", "read"}))
    return m == "GET" ? readFile(call, *agent) : MethodNotAllowed();
  if (call.Match({"agents", "*", "workspace", "mkdir"}))
    return m == "POST" ? makeDir(call, *agent) : MethodNotAllowed();
  if (call.Match({"agents", "*", "workspace", "upload"}))
    return m == "POST" ? upload(call, *agent) : MethodNotAllowed();
  if (call.Match({"agents", "*", "workspace", "delete"}))
    return m == "DELETE" ? remove(call, *agent) : MethodNotAllowed();
  // Paths under these prefixes belong to this handler, so an unknown one is a 404 here and is not
  // passed on.
  return NotFound();
}

}  // namespace devserver
