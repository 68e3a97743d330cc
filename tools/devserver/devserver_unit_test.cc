// Pieces of the devserver that need no network: helpers and the seed.
#include <gtest/gtest.h>

#include "devserver/state.h"
#include "devserver/util.h"

namespace devserver {
namespace {

using base::Json;

// The second argument decides what '+' means: with false "a%20b+c" keeps its plus and becomes "a
// b+c", with true "a+b" becomes "a b". An escape without two hex digits, "%zz" or the cut-off
// "%2", fails the whole decode.
TEST(Util, PercentDecodingAndQueries) {
  EXPECT_EQ(PercentDecode("a%20b+c", false), "a b+c");
  EXPECT_EQ(PercentDecode("a+b", true), "a b");
  EXPECT_FALSE(PercentDecode("%zz", false).has_value());
  EXPECT_FALSE(PercentDecode("abc%2", false).has_value());
  // limit occurs twice and the first value, 50, has to win over the later 7. A pair whose value
  // does not decode is dropped alone, so bad is absent while path still arrives with %2F turned
  // into a slash.
  auto q = ParseQuery("limit=50&before=120&path=notes%2Fa.md&limit=7&bad=%z");
  EXPECT_EQ(q["limit"], "50");
  EXPECT_EQ(q["path"], "notes/a.md");
  EXPECT_FALSE(q.contains("bad"));
}

TEST(Util, WorkspacePathsStayInside) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {{"a/b.txt", "a/b.txt"}, {"/a//b/", "a/b"},       {"", ""},
               {"../x", std::nullopt}, {"a/./b", std::nullopt}, {"a\\b", std::nullopt},
               {"a\nb", std::nullopt}};
  // Surplus slashes are removed, so "/a//b/" gives "a/b". Dot segments, a backslash and a newline
  // yield nullopt; such paths are refused, not repaired.
  for (const Case& c : cases) EXPECT_EQ(CleanWorkspacePath(c.in), c.out) << c.in;
}

TEST(Util, Base64AndDigest) {
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(Base64Decode("aGVsbG8="), "hello");
  EXPECT_EQ(Base64Decode(""), "");
  EXPECT_FALSE(Base64Decode("abc").has_value());
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string id = NewUuid();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[8], '-');
}

TEST(Seed, DefaultSeedHasUsersAgentsHistoryAndWorkspaces) {
  auto st = State::FromDocument(DefaultSeed());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_NE(st->UserByName("admin"), nullptr);
  ASSERT_NE(st->UserByName("demo"), nullptr);
  EXPECT_TRUE(st->UserByName("admin")->is_admin);
  // Tokens are random per start and found by their value.
  User* demo = st->UserByName("demo");
  // Both lookups must return the same object, so comparing the pointers is enough.
  EXPECT_EQ(st->UserByToken(demo->token), demo);
  EXPECT_EQ(st->UserByToken("nope"), nullptr);
  auto again = State::FromDocument(DefaultSeed());
  EXPECT_NE(again->UserByName("demo")->token, demo->token);

  int owned = 0;
  // Each comparison adds 0 or 1, which makes owned the number of agents that belong to demo.
  for (const Agent& a : st->agents) owned += a.owner_user_id == demo->id;
  EXPECT_EQ(owned, 3);
  Agent* first = st->AgentById(1);
  EXPECT_GE(first->messages.size(), 300u);
  EXPECT_FALSE(first->todos.empty());
  EXPECT_TRUE(first->workspace.at("notes").is_dir);
  EXPECT_EQ(first->workspace.at("bin/blob.bin").content.size(), 256u);
}

TEST(Seed, FixedTokensSurviveAndWrittenDocumentsHoldNoTokens) {
  // The document gives no id, so loading has to assign one; the last check wants that id to
  // survive a write and a reload, although the token does not.
  Json doc = Json{{"users", {Json{{"username", "demo"}, {"token", "fixed-token"}}}}};
  auto st = State::FromDocument(doc);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->UserByName("demo")->token, "fixed-token");
  std::string written = base::WriteJson(st->ToDocument());
  EXPECT_EQ(written.find("fixed-token"), std::string::npos);
  auto reloaded = State::FromDocument(st->ToDocument());
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->UserByName("demo")->id, st->UserByName("demo")->id);
}

TEST(Seed, BadDocumentsAreRefusedWithAReason) {
  struct Case {
    const char* doc;
    const char* needle;
  } cases[] = {
      {R"([1])", "want a JSON object"},
      {R"({"users":[{"username":5}]})", "username"},
      {R"({"users":[{"id":1}]})", "needs a username"},
      {R"({"users":[{"username":"a"}],"agents":[{"owner":"b"}]})", "unknown owner"},
      {R"({"users":[{"username":"a"}],"agents":[{"owner":"a","workspace":[{"path":"../x"}]}]})",
       "not acceptable"},
  };
  for (const Case& c : cases) {
    auto st = State::FromDocument(base::ParseJson(c.doc).value());
    // The assertion ends the test at the first accepted document, because error() may be read only
    // from a failed result.
    ASSERT_FALSE(st.has_value()) << c.doc;
    EXPECT_NE(st.error().message().find(c.needle), std::string::npos) << st.error().message();
  }
}

}  // namespace
}  // namespace devserver
