// The page's operations: history paging, workspace, profile, favourites, models.
#include <gtest/gtest.h>

#include "devserver/util.h"
#include "testing/devserver.h"

namespace devserver::testing {
namespace {

using base::Json;
using dztest::DevServer;
using dztest::HttpResult;

// One server is started for the whole suite, so whatever a test changes is still there for the
// next one. That is why several tests end by putting back a limit, clearing a fault or deleting a
// folder.
class ApiSmoke : public ::testing::Test {
 protected:
  // release() hands the server to the raw static pointer, so TearDownTestSuite has to delete it.
  static void SetUpTestSuite() { server_ = DevServer::Start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Sends the request with the demo user's token; tests that call Http directly pass no token.
  HttpResult api(const std::string& method, const std::string& target, const std::string& body = "",
                 std::map<std::string, std::string> headers = {}) {
    return Api(*server_, server_->token_demo, method, target, body, std::move(headers));
  }
  static DevServer* server_;
};
DevServer* ApiSmoke::server_ = nullptr;

TEST_F(ApiSmoke, HistoryPagesBackwardsWithBefore) {
  ASSERT_NE(server_, nullptr);
  Json first = api("GET", "/api/v1/agents/1/messages?limit=50").Json();
  ASSERT_EQ(first.size(), 50u);
  // A page runs from oldest to newest, so its first id is the cursor for the page before it.
  int64_t oldest = first[0]["id"];
  EXPECT_LT(oldest, first[49]["id"].get<int64_t>());
  Json older =
      api("GET", "/api/v1/agents/1/messages?limit=50&before=" + std::to_string(oldest)).Json();
  ASSERT_EQ(older.size(), 50u);
  // Even the newest message of the older page lies below the cursor: "before" excludes the id it
  // names, so pages do not overlap.
  EXPECT_LT(older[49]["id"].get<int64_t>(), oldest);
  EXPECT_EQ(api("GET", "/api/v1/agents/1/messages?limit=x").status, 400);
  EXPECT_EQ(api("GET", "/api/v1/agents/99/messages").status, 404);
  int64_t id = first[10]["id"];
  EXPECT_EQ(api("GET", "/api/v1/agents/1/messages/" + std::to_string(id)).Json()["id"], id);
  EXPECT_EQ(api("PUT", "/api/v1/agents/1/messages/" + std::to_string(id) + "/reaction",
                R"({"reaction":"meh"})")
                .status,
            400);
  // The call toggles, and the message may already be a favourite at the start, so either outcome
  // is accepted.
  Json fav = api("PUT", "/api/v1/agents/1/messages/" + std::to_string(id) + "/favorite").Json();
  EXPECT_TRUE(fav["status"] == "favorited" || fav["status"] == "unfavorited");
  Json favs = api("GET", "/api/v1/agents/1/favorites?limit=5&offset=0").Json();
  EXPECT_GT(favs["total"].get<int>(), 0);
  EXPECT_LE(favs["messages"].size(), 5u);
}

TEST_F(ApiSmoke, WorkspaceTreeReadUploadAndDelete) {
  Json tree = api("GET", "/api/v1/agents/1/workspace/tree").Json();
  ASSERT_TRUE(tree["entries"].is_array());
  // The slash is sent as %2F, so the server has to decode the query before it looks the path up.
  HttpResult png = api("GET", "/api/v1/agents/1/workspace/read?path=images%2Fpixel.png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.headers["content-type"], "image/png");
  // Decoded, this is "../etc", which is refused as a malformed path (400) and not looked up as a
  // missing one (404).
  EXPECT_EQ(api("GET", "/api/v1/agents/1/workspace/read?path=..%2Fetc").status, 400);
  EXPECT_EQ(api("GET", "/api/v1/agents/1/workspace/read?path=missing.txt").status, 404);

  EXPECT_EQ(api("POST", "/api/v1/agents/1/workspace/mkdir", R"({"path":"new/deep"})").status, 201);
  // The "path" part names the target folder and the "file" part brings the name and bytes, which
  // join to new/deep/hi.txt. The mkdir above has to come first, because an upload does not create
  // its folder.
  std::string form =
      "--XB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nnew/deep\r\n"
      "--XB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"hi.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nhello\r\n--XB--\r\n";
  HttpResult up = api("POST", "/api/v1/agents/1/workspace/upload", form,
                      {{"Content-Type", "multipart/form-data; boundary=XB"}});
  ASSERT_EQ(up.status, 201) << up.body;
  EXPECT_EQ(up.Json()["path"], "new/deep/hi.txt");
  EXPECT_EQ(api("GET", "/api/v1/agents/1/workspace/read?path=new/deep/hi.txt").body, "hello");
  EXPECT_EQ(api("POST", "/api/v1/agents/1/workspace/upload", "junk",
                {{"Content-Type", "multipart/form-data; boundary=XB"}})
                .status,
            400);
  // Deleting "new" also takes new/deep and the file in it, as the next read shows. An empty path
  // means the root and is refused.
  EXPECT_EQ(api("DELETE", "/api/v1/agents/1/workspace/delete", R"({"path":"new"})").status, 200);
  EXPECT_EQ(api("GET", "/api/v1/agents/1/workspace/read?path=new/deep/hi.txt").status, 404);
  EXPECT_EQ(api("DELETE", "/api/v1/agents/1/workspace/delete", R"({"path":""})").status, 400);
}

// The upload limit set through the control API is the one the capabilities publish and the one
// uploads are held to; unpublished, the capabilities name none. The request counts say what
// reached the API at all.
TEST_F(ApiSmoke, UploadLimitIsPublishedAndEnforcedAndRequestsAreCounted) {
  // There is no "path" part, so the file lands in the workspace root, and a repeated upload
  // replaces lim.bin.
  auto upload = [&](const std::string& content) {
    std::string form =
        "--XB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"lim.bin\"\r\n\r\n" +
        content + "\r\n--XB--\r\n";
    return api("POST", "/api/v1/agents/2/workspace/upload", form,
               {{"Content-Type", "multipart/form-data; boundary=XB"}});
  };
  // Each call is itself a counted GET of the capabilities, which matters for the totals checked at
  // the end.
  auto published = [&] { return api("GET", "/api/v1/desktop/capabilities").Json()["limits"]; };
  EXPECT_EQ(published()["max_upload_bytes"], 32 << 20);
  // The reset comes after the first published() call, so that call is missing from the counts
  // below.
  ASSERT_EQ(server_->Control("DELETE", "/__control/api/requests").status, 200);

  ASSERT_EQ(
      server_->Control("POST", "/__control/workspace/limits", Json{{"max_upload_bytes", 5}}).status,
      200);
  EXPECT_EQ(published()["max_upload_bytes"], 5);
  // Five bytes against a limit of 5 pass and six do not: the limit itself is still allowed.
  EXPECT_EQ(upload("12345").status, 201);
  HttpResult over = upload("123456");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.Json()["error"], "too_large");

  ASSERT_EQ(
      server_->Control("POST", "/__control/workspace/limits", Json{{"published", false}}).status,
      200);
  EXPECT_FALSE(published().contains("max_upload_bytes"));
  EXPECT_EQ(upload("123456").status, 413);  // still held to 5 bytes
  // Zero, a negative number, a string for a number and a number for a boolean are each refused.
  for (Json bad : {Json{{"max_upload_bytes", 0}}, Json{{"max_upload_bytes", -1}},
                   Json{{"max_upload_bytes", "big"}}, Json{{"published", 1}}}) {
    EXPECT_EQ(server_->Control("POST", "/__control/workspace/limits", bad).status, 400)
        << bad.dump();
  }
  // Puts the defaults back, since the other tests upload to the same server.
  ASSERT_EQ(server_
                ->Control("POST", "/__control/workspace/limits",
                          Json{{"max_upload_bytes", 32 << 20}, {"published", true}})
                .status,
            200);

  Json counts = server_->Control("GET", "/__control/api/requests").json["requests"];
  // One accepted upload and two refused with 413 make three: a request counts when it arrives,
  // whatever its answer. The two capabilities reads are the one at 5 bytes and the one with
  // publishing off.
  EXPECT_EQ(counts["POST /api/v1/agents/2/workspace/upload"], 3);
  EXPECT_EQ(counts["GET /api/v1/desktop/capabilities"], 2);
  EXPECT_FALSE(counts.contains("GET /api/v1/agents/2/workspace/tree"));
  ASSERT_EQ(server_->Control("DELETE", "/__control/api/requests").status, 200);
  // The control requests do not show up in the counts, so after a reset the object is empty.
  EXPECT_EQ(server_->Control("GET", "/__control/api/requests").json["requests"], Json::object());
}

TEST_F(ApiSmoke, ControlPutsExactBytesIntoAWorkspace) {
  std::string bytes;
  // Each byte value occurs once, including NUL and bytes that are not valid UTF-8, so any text
  // handling on the way would change the content.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  Json put = {{"agent_id", 1},
              {"path", "raw/bytes.txt"},
              {"base64", Base64Encode(bytes)},
              {"mime_type", "text/plain"}};
  ASSERT_EQ(Http(*server_, "POST", "/__control/workspace/file", put.dump()).status, 200);
  HttpResult read = api("GET", "/api/v1/agents/1/workspace/read?path=raw%2Fbytes.txt");
  EXPECT_EQ(read.body, bytes);
  EXPECT_EQ(read.headers["content-type"], "text/plain");
  Json tree = api("GET", "/api/v1/agents/1/workspace/tree").Json();
  bool folder = false;
  // Only the file was put, so an entry for "raw" shows that the parent folder was created along
  // with it.
  for (const Json& e : tree["entries"]) folder |= e["path"] == "raw" && e["is_dir"] == true;
  EXPECT_TRUE(folder);
  // In order: a path that climbs out of the workspace, text that is not base64, an unknown agent,
  // and a path whose parent is a file.
  struct Case {
    Json body;
    int status;
  } cases[] = {
      {{{"agent_id", 1}, {"path", "../x"}, {"base64", ""}}, 400},
      {{{"agent_id", 1}, {"path", "x"}, {"base64", "!!"}}, 400},
      {{{"agent_id", 99}, {"path", "x"}, {"base64", ""}}, 404},
      {{{"agent_id", 1}, {"path", "raw/bytes.txt/under"}, {"base64", ""}}, 409},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Http(*server_, "POST", "/__control/workspace/file", c.body.dump()).status, c.status)
        << c.body.dump();
  }
  EXPECT_EQ(api("DELETE", "/api/v1/agents/1/workspace/delete", R"({"path":"raw"})").status, 200);
}

TEST_F(ApiSmoke, AFaultRefusesItsPathWithACodeForItsCount) {
  // The fault names a method and a count of one: the GET below passes without using it up, the
  // first PUT is refused, and the second gets through.
  Json fault = {{"path", "/api/v1/profile"},
                {"method", "PUT"},
                {"status", 400},
                {"error", "bad_request"},
                {"message", "invalid"},
                {"fields", {{"email", "taken"}}},
                {"times", 1}};
  ASSERT_EQ(Http(*server_, "POST", "/__control/api/fault", fault.dump()).status, 200);
  EXPECT_EQ(api("GET", "/api/v1/profile").status, 200);  // another method
  // The body is the profile just read, so the refusal comes from the fault and not from the data.
  HttpResult refused = api("PUT", "/api/v1/profile", api("GET", "/api/v1/profile").body);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Json()["error"], "bad_request");
  EXPECT_EQ(refused.Json()["fields"]["email"], "taken");
  EXPECT_EQ(api("PUT", "/api/v1/profile", api("GET", "/api/v1/profile").body).status, 200);
  // In order: a path outside the API, a status that is no error, fields given as an array, and a
  // stall length below -1, the value that stands for no stall.
  for (const char* bad : {R"({"path":"/x","status":500})", R"({"path":"/api/v1/x","status":200})",
                          R"({"path":"/api/v1/x","status":500,"fields":[1]})",
                          R"({"path":"/api/v1/x","stall_after_bytes":-2})"}) {
    EXPECT_EQ(Http(*server_, "POST", "/__control/api/fault", bad).status, 400) << bad;
  }
  // Without "times" the fault has no count to run down, so it refuses every matching request until
  // it is cleared.
  ASSERT_EQ(Http(*server_, "POST", "/__control/api/fault",
                 R"({"path":"/api/v1/agents","status":503,"error":"unavailable"})")
                .status,
            200);
  EXPECT_EQ(api("GET", "/api/v1/agents").status, 503);
  EXPECT_EQ(api("GET", "/api/v1/agents").status, 503);  // until cleared
  // Only one fault is left to clear, because the profile fault went away after its single use.
  EXPECT_EQ(Http(*server_, "POST", "/__control/api/fault", R"({"clear":true})").Json()["cleared"],
            1);
  EXPECT_EQ(api("GET", "/api/v1/agents").status, 200);
}

TEST_F(ApiSmoke, ProfileModelsAndAvatars) {
  // The profile is read, changed in one field and sent back whole.
  Json p = api("GET", "/api/v1/profile").Json();
  EXPECT_EQ(p["display_name"], "Демо");
  p["display_name"] = "Алексей";
  HttpResult saved = api("PUT", "/api/v1/profile", p.dump());
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(saved.Json()["display_name"], "Алексей");
  // Both faulty fields are named in one answer; checking does not end at the first.
  HttpResult bad = api("PUT", "/api/v1/profile", R"({"email":"nope","language":5})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.Json()["fields"].contains("email"));
  EXPECT_TRUE(bad.Json()["fields"].contains("language"));

  Json models = api("GET", "/api/v1/agents/1/models").Json();
  ASSERT_FALSE(models.empty());
  // The default model has to be among the chosen ones: 3 is not in [1], but it is in [1,3].
  EXPECT_EQ(
      api("PUT", "/api/v1/agents/1/models", R"({"model_ids":[1],"default_model_id":3})").status,
      400);
  EXPECT_EQ(
      api("PUT", "/api/v1/agents/1/models", R"({"model_ids":[1,3],"default_model_id":3})").status,
      200);
  EXPECT_FALSE(api("GET", "/api/v1/providers").Json().empty());
  EXPECT_FALSE(api("GET", "/api/v1/agents/1/commands").Json().empty());
  EXPECT_FALSE(api("GET", "/api/v1/agents/1/todos").Json().empty());

  // Avatars are fetched through Http, without the demo token.
  HttpResult avatar = Http(*server_, "GET", "/api/v1/avatars/agents/1/64?t=1");
  EXPECT_EQ(avatar.status, 200);
  EXPECT_EQ(avatar.headers["content-type"], "image/svg+xml");
  EXPECT_EQ(Http(*server_, "GET", "/api/v1/avatars/agents/999/64").status, 404);
}

}  // namespace
}  // namespace devserver::testing
