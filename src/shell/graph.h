// The program's object graph below the desktop shell, built in a fixed order: the call journal
// and its crash recovery, the executor, the worker's call-spec builder, the dispatcher, the
// version, the connection store and the session, the device identity store, the node manager
// and App. The desktop and the browser test host both build it here and then add their own
// application, window and tray.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "client/node_identity.h"
#include "client/session.h"
#include "node/exec/dispatcher.h"
#include "node/exec/executor.h"
#include "node/journal/journal.h"
#include "node/manager/manager.h"
#include "node/toolspec/toolspec.h"
#include "platform/keyring.h"
#include "shell/app.h"
#include "shell/ports.h"

namespace shell {

struct GraphOptions {
  // The one folder of every file below, when the three folders after it are not given; it must
  // exist.
  std::string dataDir;
  // The settings folder (connection.json); it must exist.
  std::string settingsDir{};
  // The state folder (the journal, the device identity, the pre-image store); it must exist.
  std::string stateDir{};
  // The root of the agents' workspaces (dataDir/node-workspace when empty).
  std::string workspaceDir{};
  // The build version ("dev" in development builds); it becomes AppVersion.
  std::string version = "dev";
  // The credential store; null means the system keyring (OSKeyring).
  std::shared_ptr<platform::SecretStore> secrets;
  // The executable that runs tool calls; empty means the running one.
  std::string workerExecutable;
  // The update service's settings; the defaults are the product's.
  UpdateOptions update{};
};

// Members are destroyed in reverse order: App (which waits for its start-up resume) first,
// the executor and the journal last.
struct Graph {
  std::shared_ptr<node::Journal> journal;
  std::shared_ptr<node::Executor> executor;
  std::shared_ptr<node::ToolkitSpecBuilder> specs;
  std::shared_ptr<node::Dispatcher> dispatcher;
  std::shared_ptr<client::Session> session;
  std::shared_ptr<client::NodeIdentityStore> identities;
  std::shared_ptr<node::Manager> manager;
  std::shared_ptr<NodeManager> nodes;  // the manager as App sees it
  std::shared_ptr<App> app;

  Graph() = default;
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
};

// The file names inside the folders.
inline constexpr const char* kJournalFile = "node-journal.db";
inline constexpr const char* kConnectionFile = "connection.json";
inline constexpr const char* kNodeIdentityFile = "node-identity.json";
inline constexpr const char* kWorkspaceDir = "node-workspace";
// The pre-image store of the writing tools (node/undo/preimages.h), beside the journal.
inline constexpr const char* kPreimageDir = "node-preimages";

// Builds the graph. The failures are worded for the caller's fatal report: "node journal: %v",
// "journal reopen: %v", "executor: %v". Calls left unfinished by an earlier process are
// logged as "node journal: %d незавершённых вызовов помечены unknown".
base::Result<std::unique_ptr<Graph>> BuildGraph(const GraphOptions& options);

}  // namespace shell
