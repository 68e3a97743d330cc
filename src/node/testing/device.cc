#include "node/testing/device.h"

#include <cstdio>
#include <filesystem>

#include "base/context.h"
#include "node/exec/runner.h"

namespace node::testing {

std::unique_ptr<TestDevice> TestDevice::Create(const std::string& serverURL,
                                               const std::string& token, const std::string& dataDir,
                                               const std::string& workerPath,
                                               const std::string& caFile) {
  auto fail = [](const std::string& what) -> std::unique_ptr<TestDevice> {
    std::fprintf(stderr, "test device: %s\n", what.c_str());
    return nullptr;
  };
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  std::unique_ptr<TestDevice> d(new TestDevice());
  auto journal = Journal::Create(dataDir + "/node-journal.db");
  if (!journal) return fail(journal.error().message());
  d->journal_ = *journal;
  if (auto st = d->journal_->ReopenAfterCrash(base::Context::Background()); !st) {
    return fail(st.error().message());
  }
  auto executor = Executor::Create(d->journal_, std::make_shared<ProcessRunner>(), {});
  if (!executor) return fail(executor.error().message());
  d->executor_ = std::move(*executor);
  if (auto st = d->executor_->SetToolsEnabled(true); !st) return fail(st.error().message());
  d->specs_ = NewToolkitSpecBuilder(dataDir + "/node-workspace");
  d->specs_->SetExecutable(workerPath);
  d->dispatcher_ = std::make_unique<Dispatcher>(*d->executor_, *d->journal_, *d->specs_);

  d->secrets_ = std::make_shared<client::testing::MemorySecretStore>();
  d->session_ =
      client::NewSession(d->secrets_, client::ConnectionStore(dataDir + "/connection.json"),
                         client::TransportOptions{.caFile = caFile});
  auto connected = d->session_->Connect(base::Context::Background(), serverURL, token);
  if (!connected.err) return fail(connected.err.error().message());

  d->manager_ =
      std::make_unique<Manager>(client::NewNodeIdentityStore(dataDir + "/node-identity.json"),
                                *d->session_, "dev", ChannelOptions{.CaFile = caFile});
  d->manager_->SetCalls(d->dispatcher_.get(), d->executor_.get());
  return d;
}

// The order is written out because the members' own order would destroy the dispatcher before the
// executor. The manager goes first, as SetCalls gave it plain pointers to both. After a failed
// Create some pointers are null, and resetting those does nothing.
TestDevice::~TestDevice() {
  manager_.reset();
  executor_.reset();
  dispatcher_.reset();
}

}  // namespace node::testing
