/*
 * Keeps the server's users, agents, nodes and messages in memory, builds them from a JSON seed
 * document and writes them back to one. FromDocument reads users before agents, because an agent
 * names its owner, and restores the id counters before anything draws on them. Seeded and
 * generated messages both go through AddMessage, which keeps ids ascending within an agent;
 * MessageById relies on that order. LoadDocument and SaveDocument move such documents to and from
 * disk.
 */
#include "devserver/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "devserver/util.h"

namespace devserver {
namespace {

using base::Errorf;
using base::Fail;

// Strict readers of optional members: absent or null keeps the default, a wrong type fails.
base::Status readString(const Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return Fail(Errorf("{}: want a string", key));
  *out = it->get<std::string>();
  return base::Ok();
}

base::Status readInt(const Json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  // A number written as 1.0 is refused too, since the parser keeps it as floating point.
  if (!it->is_number_integer()) return Fail(Errorf("{}: want an integer", key));
  *out = it->get<int64_t>();
  return base::Ok();
}

base::Status readBool(const Json& obj, const char* key, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) return Fail(Errorf("{}: want a boolean", key));
  *out = it->get<bool>();
  return base::Ok();
}

// More lenient than the readers above: a member that is missing or not an array reads as an empty
// list. The shared empty array is static so that the returned reference stays valid; otherwise it
// refers into obj, which must outlive its use.
const Json& arrayOf(const Json& obj, const char* key) {
  static const Json kEmpty = Json::array();
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return kEmpty;
  return *it;
}

// Generated chat history: alternating questions and answers, one minute apart, ending an hour
// ago, so that paging by `before` has something to walk through.
void generateHistory(State& st, Agent& agent, int64_t count, int64_t user_id) {
  static const char* kTopics[] = {
      "планировщик задач", "отчёт по продажам", "скрипт резервного копирования",
      "миграцию базы",     "README проекта",    "тесты парсера"};
  for (int64_t i = 0; i < count; ++i) {
    bool user = i % 2 == 0;
    // Halving i gives a question and its answer the same topic: 4 and 5 both take topic 2, and
    // after twelve messages the list starts over.
    std::string topic = kTopics[(i / 2) % 6];
    std::string text =
        user ? fmt::format("Сообщение {}: помоги, пожалуйста, с темой «{}».", i + 1, topic)
             : fmt::format(
                   "Ответ {}: вот что я предлагаю по теме «{}».\n\n- шаг первый\n- шаг "
                   "второй\n\n```sh\necho {}\n```",
                   i + 1, topic, i + 1);
    Json m = MakeMessage(agent.id, user ? "user" : "assistant", text, user ? user_id : 0);
    // With count 10, message 0 is dated 4200 seconds back and message 9 is dated 3660, so times
    // rise along with the ids.
    m["created_at"] = NowRfc3339(-3600 - (count - i) * 60);
    // Scatters marks for clients to show: favorites fall on i = 5, 42, 79 and so on, both
    // questions and answers. Likes go to answers only, so 3 and 49 get one while 26, a question,
    // does not.
    if (i % 37 == 5) m["favorite"] = true;
    if (!user && i % 23 == 3) m["reaction"] = "like";
    st.AddMessage(agent, std::move(m));
  }
}

// Adds one seeded file or directory to the agent's workspace, keyed by its cleaned path. A later
// entry with the same path replaces the earlier one.
base::Status addWorkspaceEntry(Agent& agent, const Json& e) {
  std::string path, text, b64, mime;
  bool is_dir = false;
  TRY(readString(e, "path", &path));
  TRY(readBool(e, "is_dir", &is_dir));
  TRY(readString(e, "text", &text));
  TRY(readString(e, "base64", &b64));
  TRY(readString(e, "mime_type", &mime));
  auto clean = CleanWorkspacePath(path);
  // An empty cleaned path would be the workspace root itself, which can't be an entry.
  if (!clean || clean->empty()) return Fail(Errorf("workspace path {:?} not acceptable", path));
  // Parents are implied.
  for (size_t p = clean->find('/'); p != std::string::npos; p = clean->find('/', p + 1)) {
    agent.workspace[clean->substr(0, p)].is_dir = true;
  }
  WorkspaceEntry entry;
  entry.is_dir = is_dir;
  entry.modified_at = NowRfc3339();
  if (!is_dir) {
    // When both base64 and text are given, base64 wins.
    if (!b64.empty()) {
      auto bytes = Base64Decode(b64);
      if (!bytes) return Fail(Errorf("workspace {}: bad base64", *clean));
      entry.content = std::move(*bytes);
    } else {
      entry.content = text;
    }
    entry.mime_type = mime.empty() ? MimeTypeFor(*clean) : mime;
  }
  agent.workspace[*clean] = std::move(entry);
  return base::Ok();
}

// Builds an agent from its seed entry, apart from messages and generated history, which the caller
// adds once the agent is in the state and its id is settled.
base::Result<Agent> readAgent(State& st, const Json& a) {
  Agent agent;
  std::string owner;
  TRY(readInt(a, "id", &agent.id));
  TRY(readString(a, "owner", &owner));
  const User* u = st.UserByName(owner);
  // A missing owner fails here as well: it reads as an empty name, and no user is accepted without
  // a username.
  if (!u) return Fail(Errorf("agent {}: unknown owner {:?}", agent.id, owner));
  agent.owner_user_id = u->id;
  TRY(readString(a, "name", &agent.name));
  TRY(readString(a, "description", &agent.description));
  TRY(readString(a, "soul_name", &agent.soul_name));
  TRY(readString(a, "avatar_path", &agent.avatar_path));
  TRY(readString(a, "thinking_level", &agent.thinking_level));
  TRY(readInt(a, "default_model_id", &agent.default_model_id));
  TRY(readInt(a, "context_max_tokens", &agent.context_max_tokens));
  TRY(readInt(a, "last_tokens_used", &agent.last_tokens_used));
  TRY(readInt(a, "last_tokens_max", &agent.last_tokens_max));
  for (const Json& m : arrayOf(a, "model_ids")) {
    if (!m.is_number_integer()) return Fail(Errorf("agent {}: model_ids: want integers", agent.id));
    agent.model_ids.push_back(m.get<int64_t>());
  }
  if (auto it = a.find("execution_context"); it != a.end() && it->is_object()) {
    TRY(readString(*it, "id", &agent.context_id));
    TRY(readInt(*it, "revision", &agent.context_revision));
    TRY(readString(*it, "selected_node_uuid", &agent.selected_node_uuid));
  }
  if (agent.context_id.empty()) agent.context_id = "ctx-" + std::to_string(agent.id);
  for (const Json& t : arrayOf(a, "todos")) {
    if (!t.is_object()) return Fail(Errorf("agent {}: todos: want objects", agent.id));
    agent.todos.push_back(t);
  }
  for (const Json& e : arrayOf(a, "workspace")) {
    if (!e.is_object()) return Fail(Errorf("agent {}: workspace: want objects", agent.id));
    // The agent's id is put in front of the error, since the entry's own message names only the
    // path.
    if (auto s = addWorkspaceEntry(agent, e); !s) {
      return Fail(Errorf("agent {}: {}", agent.id, s.error()));
    }
  }
  return agent;
}

}  // namespace

Json MakeMessage(int64_t agent_id, std::string role, std::string content, int64_t user_id) {
  Json m = Json::object();
  // Zero means no id yet; AddMessage replaces it with the next free one.
  m["id"] = 0;
  m["agent_id"] = agent_id;
  m["channel"] = "chat";
  m["user_id"] = user_id;
  m["role"] = std::move(role);
  m["content"] = std::move(content);
  // Members without a value are written as null, so the keys are present in the message even when
  // nothing fills them.
  m["tool_calls"] = nullptr;
  m["tool_call_id"] = nullptr;
  m["tool_name"] = nullptr;
  m["reasoning"] = nullptr;
  m["created_at"] = NowRfc3339();
  m["attachments"] = nullptr;
  m["favorite"] = false;
  return m;
}

// Stops at the first bad value and returns its error; the half-built state is dropped, so a caller
// gets a complete State or none.
base::Result<State> State::FromDocument(const Json& doc) {
  if (!doc.is_object()) return Fail(base::Error("seed: want a JSON object"));
  State st;
  auto wrap = [](base::Status s) -> base::Status {
    if (!s) return Fail(Errorf("seed: {}", s.error()));
    return s;
  };
  TRY(wrap(readString(doc, "server_id", &st.server_id)));
  if (st.server_id.empty()) st.server_id = "devserver-" + RandomHex(4);
  TRY(wrap(readInt(doc, "policy_revision", &st.policy_revision)));
  // Counters are read before the entries that draw on them, and entries only raise them. With a
  // stored message counter of 50 and a highest message id of 10, the next new id is 50, so ids of
  // removed messages are not handed out again.
  if (auto it = doc.find("counters"); it != doc.end() && it->is_object()) {
    TRY(wrap(readInt(*it, "message", &st.next_message_id_)));
    TRY(wrap(readInt(*it, "node", &st.next_node_id_)));
    TRY(wrap(readInt(*it, "credential", &st.next_credential_id_)));
    TRY(wrap(readInt(*it, "todo", &st.next_todo_id_)));
    TRY(wrap(readInt(*it, "file", &st.next_file_id_)));
  }
  int64_t next_user = 1;
  for (const Json& u : arrayOf(doc, "users")) {
    if (!u.is_object()) return Fail(base::Error("seed: users: want objects"));
    User user;
    TRY(wrap(readInt(u, "id", &user.id)));
    TRY(wrap(readString(u, "username", &user.username)));
    TRY(wrap(readBool(u, "is_admin", &user.is_admin)));
    TRY(wrap(readString(u, "token", &user.token)));
    if (user.username.empty()) return Fail(base::Error("seed: a user needs a username"));
    // An id of 0 or none takes the next number above those seen so far: ids 0, 7, 0 become 1, 7,
    // 8.
    if (user.id == 0) user.id = next_user;
    next_user = std::max(next_user, user.id + 1);
    // Without a fixed token every start makes a new one, so that no password is built in.
    if (user.token.empty()) user.token = "qm_" + RandomHex(24);
    // UserByToken compares digests, so this has to be set from the final token, whether given or
    // newly made.
    user.token_sha256 = Sha256Hex(user.token);
    if (auto it = u.find("profile"); it != u.end() && it->is_object()) user.profile = *it;
    st.users.push_back(std::move(user));
  }
  st.providers = arrayOf(doc, "providers");
  st.models = arrayOf(doc, "models");
  int64_t next_agent = 1;
  for (const Json& a : arrayOf(doc, "agents")) {
    if (!a.is_object()) return Fail(base::Error("seed: agents: want objects"));
    auto agent = readAgent(st, a);
    if (!agent) return Fail(Errorf("seed: {}", agent.error()));
    if (agent->id == 0) agent->id = next_agent;
    next_agent = std::max(next_agent, agent->id + 1);
    st.agents.push_back(std::move(*agent));
    // This reference is used for the rest of the iteration, during which nothing else is added to
    // agents.
    Agent& added = st.agents.back();
    for (const Json& m : arrayOf(a, "messages")) {
      // AddMessage reads the id as an integer, so one of another type has to be caught here, where
      // it can still be reported as a seed error.
      if (!m.is_object() || (m.contains("id") && !m["id"].is_number_integer())) {
        return Fail(base::Error("seed: messages: want objects with integer ids"));
      }
      st.AddMessage(added, m);
    }
    int64_t generate = 0;
    TRY(wrap(readInt(a, "generate_history", &generate)));
    // Negative counts become 0 and large ones stop at 100000. The generated messages come after
    // the listed ones and so get higher ids.
    generateHistory(st, added, std::clamp<int64_t>(generate, 0, 100000), added.owner_user_id);
    for (Json& t : added.todos) {
      if (!t.contains("id")) t["id"] = st.NextTodoId();
      t["agent_id"] = added.id;
    }
  }
  for (const Json& n : arrayOf(doc, "nodes")) {
    if (!n.is_object()) return Fail(base::Error("seed: nodes: want objects"));
    Node node;
    TRY(wrap(readInt(n, "id", &node.id)));
    TRY(wrap(readString(n, "node_uuid", &node.uuid)));
    TRY(wrap(readInt(n, "owner_user_id", &node.owner_user_id)));
    TRY(wrap(readString(n, "installation_id", &node.installation_id)));
    TRY(wrap(readString(n, "name", &node.name)));
    TRY(wrap(readString(n, "os", &node.os)));
    TRY(wrap(readString(n, "arch", &node.arch)));
    TRY(wrap(readString(n, "client_version", &node.client_version)));
    TRY(wrap(readInt(n, "credential_id", &node.credential_id)));
    TRY(wrap(readString(n, "credential_sha256", &node.credential_sha256)));
    TRY(wrap(readString(n, "state", &node.state)));
    TRY(wrap(readString(n, "created_at", &node.created_at)));
    TRY(wrap(readString(n, "last_seen_at", &node.last_seen_at)));
    if (node.uuid.empty()) return Fail(base::Error("seed: a node needs a node_uuid"));
    // Lifts the counters past ids already in use, even when the document has no counters: a node
    // with id 5 makes the next one at least 6.
    st.next_node_id_ = std::max(st.next_node_id_, node.id + 1);
    st.next_credential_id_ = std::max(st.next_credential_id_, node.credential_id + 1);
    st.nodes.push_back(std::move(node));
  }
  return st;
}

// Writes the shape that FromDocument reads, so a member added to one has to be added to the other
// to survive a reload.
Json State::ToDocument() const {
  Json doc = Json::object();
  doc["server_id"] = server_id;
  doc["policy_revision"] = policy_revision;
  doc["users"] = Json::array();
  for (const User& u : users) {
    // Tokens are left out, so a user loaded from this document gets a newly made one.
    doc["users"].push_back(Json{
        {"id", u.id}, {"username", u.username}, {"is_admin", u.is_admin}, {"profile", u.profile}});
  }
  doc["providers"] = providers;
  doc["models"] = models;
  doc["agents"] = Json::array();
  for (const Agent& a : agents) {
    Json j = Json::object();
    const User* owner = nullptr;
    // The owner is written by name because readAgent looks it up by name. The search is spelled
    // out here since UserById works on a mutable State.
    for (const User& u : users) {
      if (u.id == a.owner_user_id) owner = &u;
    }
    j["id"] = a.id;
    j["owner"] = owner ? owner->username : "";
    j["name"] = a.name;
    j["description"] = a.description;
    j["soul_name"] = a.soul_name;
    j["avatar_path"] = a.avatar_path;
    j["model_ids"] = a.model_ids;
    j["default_model_id"] = a.default_model_id;
    j["thinking_level"] = a.thinking_level;
    j["context_max_tokens"] = a.context_max_tokens;
    j["last_tokens_used"] = a.last_tokens_used;
    j["last_tokens_max"] = a.last_tokens_max;
    j["execution_context"] = Json{{"id", a.context_id},
                                  {"revision", a.context_revision},
                                  {"selected_node_uuid", a.selected_node_uuid}};
    j["messages"] = a.messages;
    j["todos"] = a.todos;
    j["workspace"] = Json::array();
    for (const auto& [path, e] : a.workspace) {
      Json w = Json{{"path", path}, {"is_dir", e.is_dir}};
      if (!e.is_dir) {
        // Base64 carries arbitrary file bytes through JSON. The modification time is not written,
        // so loading stamps entries with the load time.
        w["base64"] = Base64Encode(e.content);
        w["mime_type"] = e.mime_type;
      }
      j["workspace"].push_back(std::move(w));
    }
    doc["agents"].push_back(std::move(j));
  }
  doc["nodes"] = Json::array();
  for (const Node& n : nodes) {
    doc["nodes"].push_back(Json{{"id", n.id},
                                {"node_uuid", n.uuid},
                                {"owner_user_id", n.owner_user_id},
                                {"installation_id", n.installation_id},
                                {"name", n.name},
                                {"os", n.os},
                                {"arch", n.arch},
                                {"client_version", n.client_version},
                                {"credential_id", n.credential_id},
                                {"credential_sha256", n.credential_sha256},
                                {"state", n.state},
                                {"created_at", n.created_at},
                                {"last_seen_at", n.last_seen_at}});
  }
  // Saved so that numbering goes on from here after a reload instead of restarting at the highest
  // surviving id.
  doc["counters"] = Json{{"message", next_message_id_},
                         {"node", next_node_id_},
                         {"credential", next_credential_id_},
                         {"todo", next_todo_id_},
                         {"file", next_file_id_}};
  return doc;
}

// An empty token matches nobody. The loop does not stop at a match, so the time it takes does not
// depend on the user's position, and digests are compared in constant time.
User* State::UserByToken(std::string_view token) {
  if (token.empty()) return nullptr;
  std::string digest = Sha256Hex(token);
  User* found = nullptr;
  for (User& u : users) {
    if (ConstantTimeEqual(u.token_sha256, digest)) found = &u;
  }
  return found;
}

// Points into users, so a change made through the result changes the state itself. Null when
// nobody has the id; the other lookups below work the same way.
User* State::UserById(int64_t id) {
  for (User& u : users) {
    if (u.id == id) return &u;
  }
  return nullptr;
}

User* State::UserByName(std::string_view name) {
  for (User& u : users) {
    if (u.username == name) return &u;
  }
  return nullptr;
}

Agent* State::AgentById(int64_t id) {
  for (Agent& a : agents) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Gives null both for an unknown id and for another user's agent, so callers answer the two cases
// alike.
Agent* State::AgentFor(const User& user, int64_t id) {
  Agent* a = AgentById(id);
  return a && a->owner_user_id == user.id ? a : nullptr;
}

Agent* State::AgentByContext(std::string_view context_id) {
  for (Agent& a : agents) {
    if (a.context_id == context_id) return &a;
  }
  return nullptr;
}

Node* State::NodeByUuid(std::string_view uuid) {
  for (Node& n : nodes) {
    if (n.uuid == uuid) return &n;
  }
  return nullptr;
}

Node* State::NodeById(int64_t id) {
  for (Node& n : nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

// The key is the pair: the same installation registered by two users is two separate nodes.
Node* State::NodeByInstallation(int64_t user_id, std::string_view installation_id) {
  for (Node& n : nodes) {
    if (n.owner_user_id == user_id && n.installation_id == installation_id) return &n;
  }
  return nullptr;
}

const Json* State::ModelById(int64_t id) const {
  for (const Json& m : models) {
    // Models are kept as raw JSON, so the id is read on each search, and one without an id reads
    // as 0.
    if (m.value("id", int64_t{0}) == id) return &m;
  }
  return nullptr;
}

// Keeps an id only if it is above the agent's last one, so that the list stays sorted. With a last
// id of 10 and the counter at 11, a message with id 20 keeps it and moves the counter to 21; one
// with id 7 arriving next becomes 21.
Json& State::AddMessage(Agent& agent, Json message) {
  int64_t id = message.value("id", int64_t{0});
  if (id <= 0 || (!agent.messages.empty() && agent.messages.back()["id"].get<int64_t>() >= id)) {
    id = NextMessageId();
  }
  // Keeps the counter above every id added, including those that came with the message.
  next_message_id_ = std::max(next_message_id_, id + 1);
  message["id"] = id;
  message["agent_id"] = agent.id;
  if (!message.contains("created_at")) message["created_at"] = NowRfc3339();
  agent.messages.push_back(std::move(message));
  return agent.messages.back();
}

// Binary search, correct only while the agent's messages are in ascending id order; anything that
// inserts or reorders them has to keep that. An id that falls in a gap gives null.
Json* State::MessageById(Agent& agent, int64_t id) {
  auto it = std::lower_bound(agent.messages.begin(), agent.messages.end(), id,
                             [](const Json& m, int64_t v) { return m["id"].get<int64_t>() < v; });
  if (it == agent.messages.end() || (*it)["id"].get<int64_t>() != id) return nullptr;
  return &*it;
}

base::Result<Json> LoadDocument(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = base::ParseJson(ss.str());
  if (!doc) return Fail(Errorf("{}: {}", path, doc.error()));
  return doc;
}

// Writes a temporary file beside the target and renames it over the old one, so a reader finds
// either the old document or the complete new one. Being in the same directory keeps the rename
// within one file system.
base::Status SaveDocument(const std::string& path, const Json& doc) {
  std::string text = base::WriteJson(doc);
  std::string tmp = path + ".tmp-" + RandomHex(4);
  // O_EXCL fails instead of writing into a file that already exists, and mode 0600 keeps the
  // document readable by its owner only.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("create {}: {}", tmp, std::strerror(errno)));
  size_t off = 0;
  bool ok = true;
  while (off < text.size()) {
    // write may take only part of the data, so the loop continues from off; an interruption by a
    // signal is retried and not counted as a failure.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // The data has to be on disk before the rename; otherwise a crash could leave the final name on
  // an incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // If ok still holds, the rename is what failed, and its error is picked up before unlink can
    // change errno.
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return Fail(Errorf("write {}: {}", path, std::strerror(err)));
  }
  return base::Ok();
}

// Turns a path into the form used as a workspace key, without a leading slash: /docs/a.txt becomes
// docs/a.txt. An empty result is valid and stands for the root; nullopt means the path is refused.
std::optional<std::string> CleanWorkspacePath(std::string_view path) {
  // The limit counts bytes, so names in non-Latin scripts reach it with fewer characters.
  if (path.size() > 1024) return std::nullopt;
  // The unsigned type matters: as signed char, UTF-8 bytes from 128 up would be negative and be
  // refused as control characters.
  for (unsigned char c : path) {
    if (c < 32 || c == 127 || c == '\\') return std::nullopt;
  }
  std::string out;
  for (const std::string& seg : SplitPath(path)) {
    // Dot segments are refused and not resolved, so a/../b fails instead of becoming b, and no key
    // can climb out of the workspace.
    if (seg == "." || seg == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

}  // namespace devserver
