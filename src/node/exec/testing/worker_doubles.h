// Shared pieces of the executor and dispatcher tests: the test worker program, a result sink
// that checks the executor's ordering guarantees at the moment of delivery, and a process whose
// end the test decides (for the one timing that a real worker cannot produce: a worker that
// does not die when stopped).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node/exec/executor.h"
#include "node/exec/interfaces.h"
#include "node/journal/testing/journal_files.h"
#include "nodeproto/protocol.h"

namespace node::testing {

inline std::string TestWorker() {
  return DZ_TEST_WORKER;
}

inline platform::CommandSpec WorkerSpec(std::vector<std::string> args) {
  return {.Command = TestWorker(), .Args = std::move(args), .Dir = "", .Env = {}};
}

inline permissions::PolicySet Allowing(const std::string& tool) {
  std::map<std::string, std::string> layer{{tool, "allow"}};
  return permissions::PolicySet::FromServerLayers(layer, layer, layer);
}

// Collects delivered records. At each delivery it checks what must already hold: the call has
// left the executor's table of running workers, and the journal holds the delivered result.
class RecordingSink final : public ResultSink {
 public:
  RecordingSink() = default;
  explicit RecordingSink(Executor* executor) : executor_(executor) {}

  base::Status DeliverResult(const Record& record) override {
    if (executor_) {
      for (const std::string& id : executor_->RunningCallsSnapshot()) {
        EXPECT_NE(id, record.CallID) << "delivered while still running";
      }
      auto stored = executor_->journal().Get(base::Context::Background(), record.CallID);
      EXPECT_TRUE(stored && stored->has_value());
      if (stored && stored->has_value()) {
        EXPECT_EQ((*stored)->State, record.State);
      }
    }
    std::lock_guard lock(mu_);
    records_.push_back(record);
    cv_.notify_all();
    if (fail_) return base::Fail(base::Error("sink: connection closed"));
    return base::Ok();
  }

  // Waits until `n` records have arrived (the test's own time-out is CTest's).
  std::vector<Record> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return records_.size() >= n; });
    return records_;
  }
  std::vector<Record> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  void SetFailing(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }

 private:
  Executor* executor_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> records_;
  bool fail_ = false;
};

// A process that ignores Stop and ends only when the test releases it.
class StuckProcess final : public Process {
 public:
  base::Status Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
    done_.Cancel();
    return base::Fail(base::Error("exit status 1"));
  }
  base::Context Done() const override { return done_; }
  base::Status Stop() override {
    std::lock_guard lock(mu_);
    ++stops_;
    return base::Fail(base::Error("process group did not exit after KILL"));
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int stops_ = 0;
  base::Context done_ = base::Context::Background();
};

class StuckRunner final : public Runner {
 public:
  base::Result<std::shared_ptr<Process>> Run(const base::Context&,
                                             const platform::CommandSpec&) override {
    return std::shared_ptr<Process>(process);
  }
  std::shared_ptr<StuckProcess> process = std::make_shared<StuckProcess>();
};

}  // namespace node::testing
