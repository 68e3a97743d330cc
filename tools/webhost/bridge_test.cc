/*
 * Checks the Bridge by calling it directly, with a fake service and a fake asset handler in place
 * of the application. One table of requests pins down status and exact body for bridge calls and
 * files, including which refusal wins when several apply. A second test looks at the length and
 * freshness of generated secrets.
 */
#include "webhost/bridge.h"

#include <gtest/gtest.h>

#include "shell/errors.h"

namespace webhost {
namespace {

// A service with one method that echoes its arguments, one that fails and one that refuses its
// arguments.
class echoService final : public shell::Service {
 public:
  std::vector<shell::Method> Methods() override {
    return {
        {"svc.Echo",
         [](const base::Context&, const base::Json& args) -> base::Result<base::Json> {
           return args;
         }},
        {"svc.Fail",
         [](const base::Context&, const base::Json&) -> base::Result<base::Json> {
           // A plain error, not derived from ErrBadArguments, which the Bridge must report as 500.
           return base::Fail(base::Error("shell: нет активного подключения"));
         }},
        {"svc.Strict",
         [](const base::Context&, const base::Json&) -> base::Result<base::Json> {
           // Wrapped with extra text, so the 400 expected below shows that the Bridge looks
           // through the wrapping rather than comparing messages.
           return base::Fail(
               base::Wrapf(shell::ErrBadArguments, "{}: App.X", shell::ErrBadArguments));
         }},
    };
  }
  base::Status ServiceStartup(const base::Context&) override { return base::Ok(); }
  void ServiceShutdown() override {}
};

TEST(BridgeTest, AnswersCallsAndFilesWithTheRightStatus) {
  Bridge bridge("s3cret", {std::make_shared<echoService>()},
                [](std::string_view path) -> base::Result<shell::Asset> {
                  // The empty path stands for "/", because the Bridge strips the leading slash
                  // before asking.
                  if (path == "" || path == "index.html")
                    return shell::Asset{"<html>", "text/html"};
                  return base::Fail(base::Error("file does not exist"));
                });
  struct Case {
    std::string method, target, secret, body;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/bridge/svc.Echo", "s3cret", R"([1,"a<b"])", 200, R"([1,"a\u003cb"])"},
      {"POST", "/bridge/svc.Echo", "", "[]", 403, R"({"error":"webhost: bridge secret required"})"},
      {"POST", "/bridge/svc.Echo", "s3creT", "[]", 403,
       R"({"error":"webhost: bridge secret required"})"},
      {"POST", "/bridge/svc.Nope", "", "[]", 403, R"({"error":"webhost: bridge secret required"})"},
      {"GET", "/bridge/svc.Echo", "s3cret", "", 405,
       R"({"error":"webhost: bridge calls are POST requests"})"},
      {"POST", "/bridge/svc.Nope", "s3cret", "[]", 404,
       R"({"error":"webhost: unknown method \"svc.Nope\""})"},
      {"POST", "/bridge/svc.Echo", "s3cret", R"({"a":1})", 400,
       R"({"error":"webhost: the body must be a JSON array of arguments"})"},
      {"POST", "/bridge/svc.Fail", "s3cret", "[]", 500,
       R"({"error":"shell: нет активного подключения"})"},
      {"POST", "/bridge/svc.Strict", "s3cret", "[]", 400,
       R"({"error":"shell: неверные аргументы вызова: App.X"})"},
      {"GET", "/", "", "", 200, "<html>"},
      {"GET", "/index.html?x=1", "", "", 200, "<html>"},
      {"GET", "/missing.js", "", "", 404, "not found\n"},
      {"POST", "/", "", "", 405, R"({"error":"webhost: method not allowed"})"},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, since the rows share the same two expectations.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.secret);
    HttpAnswer a = bridge.Handle(base::Context::Background(), c.method, c.target, c.secret, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
}

TEST(BridgeTest, SecretsAreLongAndFresh) {
  std::string a = NewSecret(), b = NewSecret();
  // 32 random bytes at two hexadecimal digits each.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace webhost
