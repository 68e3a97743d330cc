/*
 * Drives the shell's page methods the way a host does: by qualified name, with a JSON array of
 * arguments, and without a window or a server. The fixture builds an App over a fake executor and
 * a disconnected session, then files the App's bound functions in a map that the helper looks up.
 * The tests pin the exact set of bound names, the exact text of argument errors, and how results
 * and the methods' own errors come back. The executor's recorded events show whether a call got
 * past argument decoding.
 */
#include "shell/bindings.h"

#include <map>

#include <gtest/gtest.h>

#include "client/testing/memory_secret_store.h"
#include "shell/app.h"
#include "shell/errors.h"
#include "shell/testing/fakes.h"

namespace shell {
namespace {

// GoogleTest makes a new fixture for each test, so the session, the App and the recorded events
// are not carried from one test to the next.
class BindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = client::NewSession(std::make_shared<client::testing::MemorySecretStore>(),
                                  client::ConnectionStore("/nonexistent/dz/connection.json"));
    // The null last argument leaves the App without a journal, which the activity checks in the
    // last test depend on.
    app_ = App::New(executor_, session_, nullptr);
    for (Method& m : app_->Methods()) methods_[m.name] = std::move(m.call);
  }
  // Takes the short method name and adds the qualifier itself. The arguments must be valid JSON,
  // because the parse result is unwrapped unchecked; a wrong shape such as {} is fine and reaches
  // the binding.
  base::Result<base::Json> call(const std::string& method, std::string_view argsJSON) {
    auto it = methods_.find("quillmere/desktop/internal/shell.App." + method);
    EXPECT_NE(it, methods_.end()) << method;
    return it->second(base::Context::Background(), base::ParseJson(argsJSON).value());
  }

  // Shared with the App, so that a test can read the events after its calls.
  std::shared_ptr<testing::FakeExecutor> executor_ = std::make_shared<testing::FakeExecutor>();
  std::shared_ptr<client::Session> session_;
  std::shared_ptr<App> app_;
  std::map<std::string, MethodFn> methods_;
};

TEST_F(BindingsTest, EveryPageMethodIsBoundUnderItsQualifiedName) {
  std::vector<std::string> names;
  // A std::map iterates in key order, so the expected list below has to stay sorted: a new method
  // goes in at its alphabetical place.
  for (const auto& [name, fn] : methods_) names.push_back(name);
  const std::string p = "quillmere/desktop/internal/shell.App.";
  EXPECT_EQ(names, (std::vector<std::string>{
                       p + "ApiRequest",       p + "ApplyUpdate",     p + "CancelTransfer",
                       p + "CheckUpdate",      p + "ClearActivity",   p + "Connect",
                       p + "DownloadFile",     p + "FinishUpload",    p + "ListActivity",
                       p + "Logout",           p + "OpenServerPage",  p + "QuitApp",
                       p + "ReadBlob",         p + "RevertActivity",  p + "RunningDownloads",
                       p + "ServerPages",      p + "SetToolsEnabled", p + "Status",
                       p + "TransferProgress", p + "UploadFile",      p + "UploadPiece"}));
}

TEST_F(BindingsTest, ArgumentsThatDoNotFitAreRefusedBeforeTheMethodRuns) {
  struct Case {
    std::string method, args, error;
  } cases[] = {
      {"Status", "[1]", "App.Status: ожидается аргументов: 0, передано: 1"},
      {"Status", "{}", "App.Status: ожидается массив аргументов"},
      {"Connect", R"(["http://127.0.0.1:1"])", "App.Connect: ожидается аргументов: 2, передано: 1"},
      {"Connect", R"(["http://127.0.0.1:1", 5])",
       R"(App.Connect: аргумент 2: cannot decode number 5 into field "arg2" of type string)"},
      {"SetToolsEnabled", R"(["true"])",
       R"(App.SetToolsEnabled: аргумент 1: cannot decode string into field "arg1" of type bool)"},
      {"ApiRequest", R"([{"method":"GET","headers":{"If-Match":1}}])",
       R"(App.ApiRequest: аргумент 1: cannot decode number 1 into field "headers" of type string)"},
      {"ApiRequest", R"([{"form":{}}])",
       R"(App.ApiRequest: аргумент 1: cannot decode object into field "form" of type []FormPartDTO)"},
      {"ReadBlob", "[]", "App.ReadBlob: ожидается аргументов: 1, передано: 0"},
      {"CheckUpdate", "[]", "App.CheckUpdate: ожидается аргументов: 1, передано: 0"},
      {"ApplyUpdate", R"(["file:///m.json", "yes", "1.0.0"])",
       R"(App.ApplyUpdate: аргумент 2: cannot decode string into field "arg2" of type bool)"},
      {"ListActivity", R"([{}])", "App.ListActivity: ожидается аргументов: 2, передано: 1"},
      {"ListActivity", R"([{"agentId":"7"}, 50])",
       R"(App.ListActivity: аргумент 1: cannot decode string into field "agentId" of type int64)"},
      {"ListActivity", R"([[], 50])",
       "App.ListActivity: аргумент 1: cannot decode array into an object"},
      {"ListActivity", R"([{}, "50"])",
       R"(App.ListActivity: аргумент 2: cannot decode string into field "arg2" of type int64)"},
      {"ClearActivity", R"([true])", "App.ClearActivity: ожидается аргументов: 0, передано: 1"},
      {"DownloadFile", R"(["/api/v1/x"])",
       "App.DownloadFile: ожидается аргументов: 2, передано: 1"},
      {"DownloadFile", R"(["/api/v1/x", 3])",
       R"(App.DownloadFile: аргумент 2: cannot decode number 3 into field "arg2" of type string)"},
      {"TransferProgress", R"(["id", "5", "running"])",
       R"(App.TransferProgress: аргумент 2: cannot decode string into field "arg2" of type int64)"},
      {"TransferProgress", R"(["id", 5])",
       "App.TransferProgress: ожидается аргументов: 3, передано: 2"},
      {"UploadFile", R"(["/api/v1/x", "", "a", "", "5"])",
       R"(App.UploadFile: аргумент 5: cannot decode string into field "arg5" of type int64)"},
      {"UploadPiece", R"(["id"])", "App.UploadPiece: ожидается аргументов: 2, передано: 1"},
      {"CancelTransfer", R"([7])",
       R"(App.CancelTransfer: аргумент 1: cannot decode number 7 into field "arg1" of type string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args);
    auto r = call(c.method, c.args);
    // Fatal, since the checks below read the error, which a successful result does not have.
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrBadArguments));
    // The whole text is compared: the sentinel's message, a colon, then the case's detail.
    EXPECT_EQ(r.error().message(), "shell: неверные аргументы вызова: " + c.error);
  }
  EXPECT_EQ(executor_->Events(), std::vector<std::string>{});
}

TEST_F(BindingsTest, ResultsAndErrorsComeBackAsJSON) {
  auto status = call("Status", "[]");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["session"]["state"], "disconnected");
  EXPECT_EQ((*status)["version"], "dev");

  auto off = call("SetToolsEnabled", "[false]");
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->is_null());
  // The false argument arrived as a bool and reached the executor, exactly once.
  EXPECT_EQ(executor_->Events(), std::vector<std::string>{"set-off"});

  // Errors of the methods are the methods' own, not argument errors.
  auto pages = call("ServerPages", "[]");
  ASSERT_FALSE(pages);
  EXPECT_FALSE(base::Is(pages.error(), ErrBadArguments));
  EXPECT_TRUE(base::Is(pages.error(), ErrNotConnected));
  // Without a journal the activity record is unavailable, not empty.
  for (const char* m : {"ListActivity", "ClearActivity"}) {
    // ListActivity takes two arguments, so two nulls satisfy the count and decode to zero values;
    // the error then comes from the method and not from the decoding.
    auto r = call(m, std::string(m) == "ListActivity" ? "[null, null]" : "[]");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrActivityUnavailable)) << r.error().message();
  }
  // The key "METHOD" still fills the method field, as the quoted "PATCH" in the error shows. The
  // session is disconnected here too, yet the verb is what gets refused, so that check comes
  // before any need for a connection.
  auto req = call("ApiRequest", R"([{"METHOD":"PATCH","path":"/api/v1/x"}])");
  EXPECT_EQ(req.error().message(), R"(shell: метод "PATCH" не разрешён)");
}

}  // namespace
}  // namespace shell
