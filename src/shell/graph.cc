/*
 * Wires the program's objects together: the executor, the dispatcher and App work on one journal,
 * and the spec builder, the worker-ended callback and App share one pre-image store. Opening the
 * journal, recovering it and creating the executor can each fail; the error is returned at once
 * and the partly built Graph is destroyed. Pointers and callbacks are handed over once the objects
 * they refer to exist.
 */
#include "shell/graph.h"

#include "base/context.h"
#include "base/log.h"
#include "node/exec/runner.h"
#include "platform/keyring_os.h"
#include "platform/open_url.h"
#include "platform/sandbox/confine.h"
#include "shell/version.h"

namespace shell {
namespace {

// Shows the manager to App as a NodeManager; it forwards the calls and keeps no state beyond its
// share of the manager.
class managerPort final : public NodeManager {
 public:
  explicit managerPort(std::shared_ptr<node::Manager> m) : m_(std::move(m)) {}
  void Start() override { m_->Start(); }
  void Stop() override { m_->Stop(); }
  std::string NodeUUID() const override { return m_->NodeUUID(); }
  void SetOnRevoked(std::function<void()> onRevoked) override {
    m_->SetOnRevoked(std::move(onRevoked));
  }

 private:
  std::shared_ptr<node::Manager> m_;
};

}  // namespace

base::Result<std::unique_ptr<Graph>> BuildGraph(const GraphOptions& options) {
  auto g = std::make_unique<Graph>();
  // Settings and state each fall back to dataDir. Both names are references into options, which
  // outlives this call.
  const std::string& settings = options.settingsDir.empty() ? options.dataDir : options.settingsDir;
  const std::string& dir = options.stateDir.empty() ? options.dataDir : options.stateDir;
  // For dataDir "/d" and an empty workspaceDir this is "/d/node-workspace"; a given workspaceDir
  // is used as it stands, with no name added.
  const std::string workspace =
      options.workspaceDir.empty() ? options.dataDir + "/" + kWorkspaceDir : options.workspaceDir;

  auto journal = node::Journal::Create(dir + "/" + kJournalFile);
  if (!journal)
    return base::Fail(base::Wrapf(journal.error(), "node journal: {}", journal.error()));
  g->journal = *journal;

  // Recovery comes before the executor exists, so no call of this process can be among those it
  // marks.
  auto reopened = g->journal->ReopenAfterCrash(base::Context::Background());
  if (!reopened) {
    return base::Fail(base::Wrapf(reopened.error(), "journal reopen: {}", reopened.error()));
  }
  if (*reopened > 0)
    base::log::Logf("node journal: {} незавершённых вызовов помечены unknown", *reopened);

  auto executor = node::Executor::Create(g->journal, std::make_shared<node::ProcessRunner>(),
                                         permissions::PolicySet{});
  if (!executor) return base::Fail(base::Wrapf(executor.error(), "executor: {}", executor.error()));
  g->executor = std::move(*executor);

  g->specs = node::NewToolkitSpecBuilder(workspace);
  if (!options.workerExecutable.empty()) g->specs->SetExecutable(options.workerExecutable);
  // What the writing tools found before they changed a file, beside the journal.
  auto preimages = std::make_shared<node::PreimageStore>(dir + "/" + kPreimageDir);
  g->specs->SetPreimageStore(preimages);
  // Once a worker has ended, what it kept is stored once by its digest.
  g->executor->SetWorkerEnded([preimages](const std::string& callID) {
    // The callback returns nothing, so a failure is only logged. It holds its own share of the
    // store.
    if (auto filed = preimages->File(callID); !filed) {
      base::log::Warn("node undo: прежнее содержимое не сложено по дайджесту",
                      {{"call_id", callID}, {"err", filed.error().message()}});
    }
  });
  g->dispatcher = std::make_shared<node::Dispatcher>(*g->executor, *g->journal, *g->specs);

  SetAppVersion(options.version);

  std::shared_ptr<platform::SecretStore> secrets = options.secrets;
  if (!secrets) secrets = std::make_shared<platform::OSKeyring>();
  g->session = client::NewSession(std::move(secrets),
                                  client::NewConnectionStore(settings + "/" + kConnectionFile));
  g->identities = std::make_shared<client::NodeIdentityStore>(
      client::NewNodeIdentityStore(dir + "/" + kNodeIdentityFile));

  g->manager = std::make_shared<node::Manager>(*g->identities, *g->session, options.version);
  // These raw pointers carry no ownership; Graph declares the manager after both objects and so
  // releases its share of it first.
  g->manager->SetCalls(g->dispatcher.get(), g->executor.get());
  g->nodes = std::make_shared<managerPort>(g->manager);

  g->app = App::New(executorPort(g->executor), g->session, g->nodes);
  // What confines the tool workers on this kernel, once at start.
  const platform::sandbox::KernelSandbox sandbox = platform::sandbox::ProbeKernelSandbox();
  base::log::Line(platform::sandbox::DescribeSandbox(sandbox));
  g->app->SetKernelSandbox(sandbox.landlock());
  g->app->SetOpenURLOpener(platform::OpenExternalURL);
  g->app->SetActivityJournal(g->journal);
  g->app->SetPreimageStore(preimages);
  // The activity record keeps the agent's name as the session knows it when the call comes.
  g->dispatcher->SetAgentNames(
      [session = std::weak_ptr<client::Session>(g->session)](int64_t agentID) -> std::string {
        // The weak pointer keeps this callback from holding the session alive. A session that is
        // gone and an agent missing from the snapshot both give an empty name.
        auto s = session.lock();
        if (!s) return "";
        for (const auto& a : s->Snapshot().agents) {
          if (a.id == agentID) return a.name;
        }
        return "";
      });
  g->app->SetUpdateOptions(options.update);
  return g;
}

}  // namespace shell
