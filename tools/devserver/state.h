// The server's whole in-memory state: users, agents with their history, todos and workspace,
// models, providers and registered devices. It is built from one JSON document (the built-in
// default seed, a seed file, or a state file written by an earlier run) and written back to
// the same format on request.
//
// Document format (every key optional unless noted):
//   {"server_id": text, "policy_revision": int,
//    "users": [{"id": int, "username": text (required), "is_admin": bool,
//               "token": text (fixes the API token; random per start otherwise),
//               "profile": {...}}],
//    "providers": [{"id", "name", "display_name"}],
//    "models": [{"id", "name", "display_name", "provider_id", "context_window"}],
//    "agents": [{"id", "owner": username (required), "name", "description", "soul_name",
//                "avatar_path", "model_ids": [int], "default_model_id", "thinking_level",
//                "context_max_tokens", "last_tokens_used", "last_tokens_max",
//                "execution_context": {"id", "revision", "selected_node_uuid"},
//                "generate_history": int (that many generated chat messages),
//                "messages": [message objects], "todos": [todo objects],
//                "workspace": [{"path", "is_dir", "text" | "base64", "mime_type"}]}],
//    "nodes": [{"id", "node_uuid", "owner_user_id", "installation_id", "name", "os", "arch",
//               "client_version", "credential_id", "credential_sha256", "state",
//               "created_at", "last_seen_at"}],
//    "counters": {"message": int, "node": int, "credential": int, "todo": int, "file": int}}
//
// Secrets: API tokens are kept in memory only; written documents never contain them, and
// device credentials are kept and written as SHA-256 digests.
//
// The state is used from the server's single I/O thread only, so it has no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace devserver {

using base::Json;

struct User {
  int64_t id = 0;
  std::string username;
  bool is_admin = false;
  std::string token;  // printed at start; never logged or written
  std::string token_sha256;
  Json profile = Json::object();
};

struct WorkspaceEntry {
  bool is_dir = false;
  std::string content;
  std::string mime_type;
  std::string modified_at;
};

struct Agent {
  int64_t id = 0;
  int64_t owner_user_id = 0;
  std::string name, description, soul_name, avatar_path;
  std::string thinking_level = "medium";
  std::vector<int64_t> model_ids;
  int64_t default_model_id = 0;
  int64_t context_max_tokens = 128000;
  int64_t last_tokens_used = 0;
  int64_t last_tokens_max = 0;
  std::string context_id;
  int64_t context_revision = 1;
  std::string selected_node_uuid;
  std::vector<Json> messages;  // ascending id
  std::vector<Json> todos;
  std::map<std::string, WorkspaceEntry> workspace;  // by relative "/"-separated path
};

struct Node {
  int64_t id = 0;
  std::string uuid;
  int64_t owner_user_id = 0;
  std::string installation_id, name, os, arch, client_version;
  int64_t credential_id = 0;
  std::string credential_sha256;
  std::string state = "active";
  std::string created_at, last_seen_at;
};

class State {
 public:
  static base::Result<State> FromDocument(const Json& doc);
  Json ToDocument() const;

  std::string server_id;
  int64_t policy_revision = 1;
  std::vector<User> users;
  std::vector<Agent> agents;
  std::vector<Node> nodes;
  Json providers = Json::array();
  Json models = Json::array();

  User* UserByToken(std::string_view token);
  User* UserById(int64_t id);
  User* UserByName(std::string_view name);
  Agent* AgentById(int64_t id);
  // The agent when `user` may use it (its owner), else nullptr.
  Agent* AgentFor(const User& user, int64_t id);
  Agent* AgentByContext(std::string_view context_id);
  Node* NodeByUuid(std::string_view uuid);
  Node* NodeById(int64_t id);
  Node* NodeByInstallation(int64_t user_id, std::string_view installation_id);
  const Json* ModelById(int64_t id) const;

  // Appends a message (assigning its id and, when missing, its time) and returns it.
  Json& AddMessage(Agent& agent, Json message);
  Json* MessageById(Agent& agent, int64_t id);

  int64_t NextMessageId() { return next_message_id_++; }
  int64_t NextNodeId() { return next_node_id_++; }
  int64_t NextCredentialId() { return next_credential_id_++; }
  int64_t NextTodoId() { return next_todo_id_++; }
  int64_t NextFileId() { return next_file_id_++; }

 private:
  int64_t next_message_id_ = 1;
  int64_t next_node_id_ = 1;
  int64_t next_credential_id_ = 1;
  int64_t next_todo_id_ = 1;
  int64_t next_file_id_ = 1;
};

// A message record as the history answers carry it.
Json MakeMessage(int64_t agent_id, std::string role, std::string content, int64_t user_id);
// The built-in seed: users admin and demo, three agents of demo, history, todos, workspaces.
Json DefaultSeed();

base::Result<Json> LoadDocument(const std::string& path);
// Written atomically (temporary file in the same folder, then rename), mode 0600.
base::Status SaveDocument(const std::string& path, const Json& doc);

// Normalises a workspace path: no leading or trailing "/", no empty, "." or ".." segments, no
// backslashes or control characters. nullopt when the path is not acceptable; "" is the root.
std::optional<std::string> CleanWorkspacePath(std::string_view path);

}  // namespace devserver
