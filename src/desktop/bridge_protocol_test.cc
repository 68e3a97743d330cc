/*
 * Checks both ends of the protocol without a web view: which messages are accepted and what they
 * decode to, then the exact reply text for calls that succeed, fail, throw or name no method.
 */
#include "desktop/bridge_protocol.h"

#include <gtest/gtest.h>

namespace desktop {
namespace {

TEST(BridgeProtocol, ParsesMessages) {
  struct Case {
    std::string message;
    std::string name;  // empty: the message is refused
    std::string args;
  };
  // The first three are accepted, with absent and null arguments both becoming an empty array. The
  // rest break one rule each: arguments that are an object, no name, a name that is a number, JSON
  // that is not an object, and broken JSON.
  const Case cases[] = {
      {R"({"name":"a.B","args":[1,"x"]})", "a.B", R"([1,"x"])"},
      {R"({"name":"a.B"})", "a.B", "[]"},
      {R"({"name":"a.B","args":null})", "a.B", "[]"},
      {R"({"name":"a.B","args":{"x":1}})", "", ""},
      {R"({"args":[]})", "", ""},
      {R"({"name":7})", "", ""},
      {R"("text")", "", ""},
      {"{", "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseBridgeRequest(c.message);
    // A refused case has nothing more to compare, and reading the result would be invalid.
    if (c.name.empty()) {
      EXPECT_FALSE(r) << c.message;
      continue;
    }
    ASSERT_TRUE(r) << c.message;
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(base::WriteJson(r->args), c.args);
  }
}

TEST(BridgeProtocol, CallsBoundMethodsAndFormatsReplies) {
  MethodTable table;
  table.Add({{"s.App.Echo",
              [](const base::Context&, const base::Json& args) -> base::Result<base::Json> {
                return args;
              }},
             {"s.App.Fail",
              [](const base::Context&, const base::Json&) -> base::Result<base::Json> {
                return base::Fail(base::Errorf("нет связи <с> сервером"));
              }},
             {"s.App.Throw",
              [](const base::Context&, const base::Json& args) -> base::Result<base::Json> {
                return args.at(5);
              }}});
  auto ctx = base::Context::Background();
  EXPECT_EQ(FormatBridgeReply(table.Call(ctx, {"s.App.Echo", base::Json::array({1, "a"})})),
            R"({"result":[1,"a"]})");
  EXPECT_EQ(FormatBridgeReply(table.Call(ctx, {"s.App.Fail", {}})),
            R"({"error":"нет связи \u003cс\u003e сервером"})");
  EXPECT_EQ(FormatBridgeReply(table.Call(ctx, {"s.App.Nope", {}})),
            R"({"error":"bridge: unknown method s.App.Nope"})");
  auto thrown = table.Call(ctx, {"s.App.Throw", base::Json::array()});
  ASSERT_FALSE(thrown);
  // Only the prefix is compared, because the rest is the exception's own wording.
  EXPECT_TRUE(thrown.error().message().starts_with("bridge: s.App.Throw: "));
}

}  // namespace
}  // namespace desktop
