// A complete device in this process, assembled as the program does it: journal (with its
// crash recovery), executor with the real process runner, the worker's spec builder pointing
// at the product executable, dispatcher, a session signed in to the server, and the manager.
#pragma once

#include <memory>
#include <string>

#include "client/session.h"
#include "client/testing/memory_secret_store.h"
#include "node/exec/dispatcher.h"
#include "node/exec/executor.h"
#include "node/journal/journal.h"
#include "node/manager/manager.h"
#include "node/toolspec/toolspec.h"

namespace node::testing {

class TestDevice {
 public:
  // Opens everything under `dataDir` and signs in; nullptr with a message on stderr on failure.
  // The manager is not started.
  static std::unique_ptr<TestDevice> Create(const std::string& serverURL, const std::string& token,
                                            const std::string& dataDir,
                                            const std::string& workerPath,
                                            const std::string& caFile = "");
  // Stops the manager, then the executor (its waiting tasks deliver to the dispatcher).
  ~TestDevice();

  Manager& manager() { return *manager_; }
  client::Session& session() { return *session_; }
  Executor& executor() { return *executor_; }
  Journal& journal() { return *journal_; }
  std::string workspace(int64_t agentID) const { return specs_->workspaceFor(agentID); }

  std::string NodeStatus() const { return session_->Snapshot().node_status; }

 private:
  TestDevice() = default;
  std::shared_ptr<client::testing::MemorySecretStore> secrets_;
  std::unique_ptr<client::Session> session_;
  std::shared_ptr<Journal> journal_;
  std::unique_ptr<Executor> executor_;
  std::shared_ptr<ToolkitSpecBuilder> specs_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<Manager> manager_;
};

}  // namespace node::testing
