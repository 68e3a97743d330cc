// The update channel of the real devserver binary over plain HTTP: the manifest, the
// executable and each fault.
#include <gtest/gtest.h>

#include "devserver/util.h"
#include "testing/devserver.h"

namespace devserver::testing {
namespace {

using base::Json;
using dztest::DevServer;
using dztest::HttpResult;

// Takes one server from no release to a published one, through each fault, and on to a new
// version. The steps depend on their order, because a control call keeps every key it does not
// name.
TEST(UpdateChannel, ServesTheReleaseAndItsFaults) {
  auto server = DevServer::Start();
  ASSERT_NE(server, nullptr);
  const std::string manifestPath = "/updates/desktop/stable-linux-amd64.json";
  EXPECT_EQ(Http(*server, "GET", manifestPath).status, 404);

  const std::string exe = "#!/bin/sh\necho v2.0.0\n";
  Json release = {
      {"version", "2.0.0"}, {"executable_b64", Base64Encode(exe)}, {"signature", "c2ln"}};
  HttpResult set = Http(*server, "POST", "/__control/update/release", base::WriteJson(release));
  ASSERT_EQ(set.status, 200) << set.body;

  Json m = Http(*server, "GET", manifestPath).Json();
  EXPECT_EQ(m["version"], "2.0.0");
  EXPECT_EQ(m["url"], server->url + "/updates/desktop/artifact");
  // The control answer and the manifest must report the same digest, as both hash the stored
  // executable.
  EXPECT_EQ(m["sha256"], set.Json()["sha256"]);
  EXPECT_EQ(m["signature"], "c2ln");

  struct Case {
    std::string fault;
    int status;
    std::string body;
  };
  // Flips the lowest bit of the final newline, 0x0a to 0x0b. The length stays the same, so the
  // comparison has to look at the bytes.
  std::string tampered = exe;
  tampered.back() ^= 0x01;
  // Each case overwrites the fault of the one before, so no reset is needed between them. The body
  // given for "missing" is not compared, since only 200 answers are.
  const Case cases[] = {
      {"", 200, exe}, {"tampered", 200, tampered}, {"missing", 404, ""}, {"slow", 200, exe}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Sends the fault alone; version and executable stay from the first call.
    ASSERT_EQ(Http(*server, "POST", "/__control/update/release",
                   base::WriteJson(Json{{"fault", c.fault}}))
                  .status,
              200);
    HttpResult got = Http(*server, "GET", "/updates/desktop/artifact");
    EXPECT_EQ(got.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(got.body, c.body);
    }
  }
  // A new version alone keeps the executable: the manifest changed between check and apply.
  Http(*server, "POST", "/__control/update/release", R"({"version":"2.0.1","fault":""})");
  EXPECT_EQ(Http(*server, "GET", manifestPath).Json()["version"], "2.0.1");
  EXPECT_EQ(Http(*server, "GET", "/updates/desktop/artifact").body, exe);
  EXPECT_EQ(Http(*server, "POST", "/__control/update/release", R"({"fault":"odd"})").status, 400);
}

// The hostile channel: any manifest body, any size, any content type, redirects of the
// manifest and of the executable; each undone by its empty value.
TEST(UpdateChannel, ServesAHostileChannel) {
  auto server = DevServer::Start();
  ASSERT_NE(server, nullptr);
  const std::string manifestPath = "/updates/desktop/stable-linux-amd64.json";
  // Returns just the status, so that each change can be asserted before the expectations that
  // build on it.
  auto set = [&](const Json& body) {
    return Http(*server, "POST", "/__control/update/release", base::WriteJson(body)).status;
  };
  ASSERT_EQ(set({{"version", "2.0.0"}, {"executable_b64", Base64Encode("EXE")}}), 200);
  // The manifest built from the release is the yardstick: the padded and the restored answers must
  // repeat it byte for byte.
  const std::string built = Http(*server, "GET", manifestPath).body;

  ASSERT_EQ(set({{"manifest_body", "not json at all"}, {"manifest_content_type", "text/html"}}),
            200);
  HttpResult any = Http(*server, "GET", manifestPath);
  EXPECT_EQ(any.body, "not json at all");
  EXPECT_EQ(any.Header("content-type"), "text/html");

  // The verbatim body has to be emptied in the same call, because padding goes only before a built
  // manifest. 2 << 20 is 2097152 spaces. The content type is not named, so text/html from the
  // previous call must still be there.
  ASSERT_EQ(set({{"manifest_body", ""}, {"manifest_padding", 2 << 20}}), 200);
  HttpResult padded = Http(*server, "GET", manifestPath);
  EXPECT_EQ(padded.body, std::string(2 << 20, ' ') + built);
  EXPECT_EQ(padded.Header("content-type"), "text/html");

  // Padding and content type go back to their defaults here, which the last comparison relies on.
  // The redirects are checked as plain 302 answers; their targets are not needed.
  ASSERT_EQ(set({{"manifest_padding", 0},
                 {"manifest_content_type", ""},
                 {"manifest_redirect", "http://127.0.0.1:9/m.json"},
                 {"artifact_redirect", "http://127.0.0.1:9/exe"}}),
            200);
  HttpResult m = Http(*server, "GET", manifestPath);
  EXPECT_EQ(m.status, 302);
  EXPECT_EQ(m.Header("location"), "http://127.0.0.1:9/m.json");
  HttpResult a = Http(*server, "GET", "/updates/desktop/artifact");
  EXPECT_EQ(a.status, 302);
  EXPECT_EQ(a.Header("location"), "http://127.0.0.1:9/exe");

  // With the redirects emptied, the release kept underneath shows again without being sent a
  // second time.
  ASSERT_EQ(set({{"manifest_redirect", ""}, {"artifact_redirect", ""}}), 200);
  HttpResult again = Http(*server, "GET", manifestPath);
  EXPECT_EQ(again.body, built);
  EXPECT_EQ(again.Header("content-type"), "application/json");
  EXPECT_EQ(Http(*server, "GET", "/updates/desktop/artifact").body, "EXE");
  // A negative padding must be refused at the control call, before it could be turned into an
  // unsigned length.
  EXPECT_EQ(set({{"manifest_padding", -1}}), 400);
}

}  // namespace
}  // namespace devserver::testing
