// The proxy's rules against a loopback test server that records every request as it arrived.
#include "shell/api_request.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "client/testing/memory_secret_store.h"
#include "client/testing/test_server.h"
#include "shell/app.h"
#include "shell/errors.h"
#include "shell/testing/fakes.h"
#include "shell/testing/serve.h"

namespace shell {
namespace {

using client::testing::TestRequest;
using client::testing::TestResponse;
using client::testing::TestServer;
using Headers = std::map<std::string, std::string>;

// The token given to Connect. The header test expects it as "Bearer user-token-xyz" even when the
// page sends an Authorization of its own.
constexpr char kToken[] = "user-token-xyz";

// Gives each test its own directory, server, session and app. SetUp does not connect, so a test
// that needs a connection calls connect() itself, and one that leaves it out sees the proxy
// unconnected.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/dz-proxy-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    session_ = client::NewSession(std::make_shared<client::testing::MemorySecretStore>(),
                                  client::ConnectionStore(dir_ + "/connection.json"));
    // The null node manager makes App skip its node steps, so these tests need no fake for it.
    app_ = App::New(std::make_shared<testing::FakeExecutor>(), session_, nullptr);
    testing::serveAs(srv_, false);
  }
  void TearDown() override {
    // The app is let go before the directory that holds its session's connection.json is removed.
    app_.reset();
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  void connect() { ASSERT_TRUE(app_->Connect(ctx(), srv_.URL(), kToken)); }
  base::Context ctx() { return base::Context::Background(); }
  // The background context sets no deadline, so the time limit on a request is the one ApiRequest
  // adds.
  base::Result<ApiResponseDTO> api(ApiRequestDTO req) { return app_->ApiRequest(ctx(), req); }
  // The requests that reached the echo path.
  std::vector<TestRequest> echoed() { return srv_.RequestsTo("/api/v1/echo"); }
  // Answers 200 with the request's own body. What was sent is checked on the recorded request,
  // which also has the headers and the target.
  void echo() {
    srv_.Handle("/api/v1/echo", [](const TestRequest& r) {
      return TestResponse{.status = 200, .headers = {}, .body = r.body};
    });
  }

  // Members are destroyed in reverse order, so the session goes before the server it talks to.
  std::string dir_;
  TestServer srv_;
  std::shared_ptr<client::Session> session_;
  std::shared_ptr<App> app_;
};

// "get" fails because methods are compared exactly. The case that breaks both rules, PATCH on
// /etc/passwd, must report the method, which fixes the order of the two checks. "/api/v1" fails
// because the required prefix ends in a slash.
TEST_F(ProxyTest, BadInputsAreRefusedInOrderAndNothingIsSent) {
  struct Case {
    std::string method, path, error;
  } cases[] = {
      {"get", "/api/v1/echo", R"(shell: метод "get" не разрешён)"},
      {"PATCH", "/api/v1/echo", R"(shell: метод "PATCH" не разрешён)"},
      {"PATCH", "/etc/passwd", R"(shell: метод "PATCH" не разрешён)"},
      {"GET", "/api/v2/x", "shell: путь не разрешён: /api/v2/x"},
      {"GET", "/api/v1", "shell: путь не разрешён: /api/v1"},
      {"GET", "/api/v1/files/../secret", "shell: путь не разрешён: /api/v1/files/../secret"},
      {"GET", "/api/v1/search?q=..", "shell: путь не разрешён: /api/v1/search?q=.."},
      {"GET", "/api/v1/agents/1/workspace/read?path=notes/../../x",
       "shell: путь не разрешён: /api/v1/agents/1/workspace/read?path=notes/../../x"},
      {"GET", "/api/v1/agents/1/workspace/read?path=%2E%2E%2Fx",
       "shell: путь не разрешён: /api/v1/agents/1/workspace/read?path=%2E%2E%2Fx"},
      {"GET", "/api/v1/read?x=1&path=a%5C..%5Cb",
       "shell: путь не разрешён: /api/v1/read?x=1&path=a%5C..%5Cb"},
      {"GET", "http://evil.example/api/v1/",
       "shell: путь не разрешён: http://evil.example/api/v1/"},
      // ".." in any spelling: a server decodes the path before it routes it.
      {"GET", "/api/v1/%2e%2e/%2e%2e/admin",
       "shell: путь не разрешён: /api/v1/%2e%2e/%2e%2e/admin"},
      {"GET", "/api/v1/%2E%2E/admin", "shell: путь не разрешён: /api/v1/%2E%2E/admin"},
      {"GET", "/api/v1/.%2e/admin", "shell: путь не разрешён: /api/v1/.%2e/admin"},
      {"GET", "/api/v1/%2E./admin", "shell: путь не разрешён: /api/v1/%2E./admin"},
      {"GET", "/api/v1/files%2f%2e%2e%2fadmin",
       "shell: путь не разрешён: /api/v1/files%2f%2e%2e%2fadmin"},
      {"GET", "/api/v1/files%2F..%2Fadmin", "shell: путь не разрешён: /api/v1/files%2F..%2Fadmin"},
      {"GET", "/api/v1/search?q=%2e%2e", "shell: путь не разрешён: /api/v1/search?q=%2e%2e"},
  };
  connect();
  // Counted after connect(), so that requests made while connecting do not enter the comparison at
  // the end.
  size_t before = srv_.Requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = api({.method = c.method, .path = c.path});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // ReadBlob takes no method, so only the GET cases apply to it. Those are all path errors, and
    // it must word them as ApiRequest does because both return what checkProxyPath gives.
    if (c.method == "GET") {
      auto b = app_->ReadBlob(ctx(), c.path);
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().message(), c.error);
    }
  }
  EXPECT_EQ(srv_.Requests().size(), before);
}

// Escapes that spell no ".." segment, and names that merely hold two dots, go out as written.
TEST_F(ProxyTest, EscapesThatSpellNoDotsGoOutAsWritten) {
  connect();
  size_t before = srv_.Requests().size();
  // Each path holds dots or escapes that still form no ".." segment once decoded: "%2e/x%2Ey"
  // becomes "./x.y", and "notes%2Fv1%2E%2E2.txt" becomes the segments "notes" and "v1..2.txt".
  const std::string paths[] = {"/api/v1/files/a%20b.txt",
                               "/api/v1/files/%2e/x%2Ey",
                               "/api/v1/search?q=%2ex",
                               "/api/v1/v1..2.txt",
                               "/api/v1/search?q=a..b",
                               "/api/v1/agents/1/workspace/read?path=notes%2Fv1%2E%2E2.txt",
                               "/api/v1/agents/1/workspace/read?path=notes/v1..2.txt"};
  // The test sets no handler for these paths. ApiRequest returns any HTTP status as a result and
  // not as an error, so success here means only that the path was let through and answered.
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto r = api({.method = "GET", .path = path});
    ASSERT_TRUE(r) << r.error().message();
  }
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), before + std::size(paths));
  // The target must equal the path byte for byte: decoding serves the check alone, and the escapes
  // are sent unchanged. Requests are made one after another, so the i-th path is at before + i.
  for (size_t i = 0; i < std::size(paths); ++i) EXPECT_EQ(reqs[before + i].target, paths[i]);
}

// The connection is looked up only after method and path pass, so a bad method is reported even
// while unconnected, and a good request gets ErrNotConnected.
TEST_F(ProxyTest, WithoutAConnectionTheMethodAndPathAreStillCheckedFirst) {
  EXPECT_EQ(api({.method = "PATCH", .path = "/api/v1/x"}).error().message(),
            R"(shell: метод "PATCH" не разрешён)");
  EXPECT_TRUE(base::Is(api({.method = "GET", .path = "/api/v1/x"}).error(), ErrNotConnected));
  EXPECT_TRUE(base::Is(app_->ReadBlob(ctx(), "/api/v1/x").error(), ErrNotConnected));
  // Zero and not a difference, because this test does not connect.
  EXPECT_EQ(srv_.Requests().size(), 0u);
}

// Calls forwardedFrom directly. The input map compares keys by case, so "if-match" and "If-Match"
// are two entries that meet under one canonical name: equal values merge, different ones fail. An
// empty value is skipped before that comparison, so "7" beside "" is no conflict. Content-Type is
// absent from the result because ApiRequest passes it to the client separately.
TEST_F(ProxyTest, ForwardedHeadersAreCanonicalAndMayNotConflict) {
  struct Case {
    Headers in;
    Headers out;
    std::string error;
  } cases[] = {
      {{{"if-match", "7"}, {"idempotency-key", "k1"}},
       {{"Idempotency-Key", "k1"}, {"If-Match", "7"}},
       ""},
      {{{"if-match", "7"}, {"If-Match", "7"}}, {{"If-Match", "7"}}, ""},
      {{{"if-match", "7"}, {"If-Match", "8"}},
       {},
       "shell: конфликтующие значения заголовка If-Match"},
      {{{"IF-MATCH", "7"}, {"If-Match", ""}}, {{"If-Match", "7"}}, ""},
      {{{"Authorization", "Bearer page"}, {"Cookie", "a=b"}, {"Content-Type", "text/plain"}},
       {},
       ""},
  };
  for (const Case& c : cases) {
    auto r = forwardedFrom(c.in);
    // An empty error text marks a case that must succeed; only then is the output map compared.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.out);
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The page's Authorization is dropped by forwardedFrom, so the one that arrives comes from the
// session's client. The query stays in the target, while echoed() still finds the request by its
// path.
TEST_F(ProxyTest, TheClientsTokenAndOnlyTheAllowedHeadersGoOut) {
  connect();
  echo();
  auto r = api({.method = "POST",
                .path = "/api/v1/echo?x=1",
                .headers = {{"Authorization", "Bearer from-page"},
                            {"Content-Type", "application/json"},
                            {"if-match", "\"r5\""},
                            {"X-Other", "no"}},
                .body = R"({"a":1})"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->bodyText, R"({"a":1})");
  auto reqs = echoed();
  ASSERT_EQ(reqs.size(), 1u);
  // echoed() returns a copy, so this reference stays good while the later requests add to the
  // server's record.
  const TestRequest& got = reqs[0];
  EXPECT_EQ(got.target, "/api/v1/echo?x=1");
  EXPECT_EQ(got.Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("If-Match"), "\"r5\"");
  EXPECT_FALSE(got.HasHeader("X-Other"));

  // Only the exact key "Content-Type" names the content type.
  ASSERT_TRUE(api({.method = "PUT",
                   .path = "/api/v1/echo",
                   .headers = {{"content-type", "application/json"}},
                   .body = "x"}));
  // Index 1 is the PUT, the second request to the echo path. Its lower-case key is not found by
  // the exact lookup, and an empty content type sends no header.
  EXPECT_FALSE(echoed()[1].HasHeader("Content-Type"));
  // An empty body sends no body.
  ASSERT_TRUE(api({.method = "DELETE", .path = "/api/v1/echo"}));
  EXPECT_EQ(echoed()[2].method, "DELETE");
  EXPECT_EQ(echoed()[2].body, "");
}

// A form replaces both the page's body and its Content-Type. In "both" the value wins and the
// base64 is not decoded. "skipped" has neither value nor file and leaves no trace. "raw" counts as
// a file through its content alone, although namesFile is false in a record built by hand.
TEST_F(ProxyTest, FormPartsBecomeAMultipartBodyInListOrder) {
  connect();
  echo();
  auto r = api({.method = "POST",
                .path = "/api/v1/echo",
                .headers = {{"Content-Type", "application/json"}},
                .body = "ignored",
                .form = {
                    {.name = "both", .contentB64 = "aGk=", .value = "plain"},
                    {.name = "skipped"},
                    {.name = "fi\"le",
                     .filename = "a\nb.txt",
                     .contentType = "text/plain",
                     .contentB64 = "aGVsbG8="},
                    {.name = "raw", .contentB64 = "AAE="},
                    {.name = "q\"\\", .value = "v"},
                }});
  ASSERT_TRUE(r) << r.error().message();
  auto reqs = echoed();
  ASSERT_EQ(reqs.size(), 1u);
  const TestRequest& got = reqs[0];
  std::string type = got.Header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // The boundary is read from the request, since the expected body has to be built around the same
  // one.
  std::string b = type.substr(std::string("multipart/form-data; boundary=").size());
  EXPECT_EQ(b.size(), 60u);
  // File parts lose quotes and line breaks from their names (fi"le becomes file, and the line
  // break in a\nb.txt goes), while a plain field keeps its quote and backslash, escaped. The bytes
  // of "raw" are given with a length because the first is a NUL, which would end a C string.
  EXPECT_EQ(got.body,
            "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"both\"\r\n\r\nplain\r\n--" +
                b + "\r\n" +
                "Content-Disposition: form-data; name=\"file\"; filename=\"ab.txt\"\r\n"
                "Content-Type: text/plain\r\n\r\nhello\r\n--" +
                b + "\r\n" + "Content-Disposition: form-data; name=\"raw\"; filename=\"\"\r\n\r\n" +
                std::string("\x00\x01", 2) + "\r\n--" + b + "\r\n" +
                "Content-Disposition: form-data; name=\"q\\\"\\\\\"\r\n\r\nv\r\n--" + b + "--\r\n");
}

// The parts are decoded from JSON because decodeFormPart is what sets namesFile. A key with an
// empty string counts as given and yields an empty file; a null counts as not given, so that part
// is left out.
TEST_F(ProxyTest, AnEmptyFileFromThePageIsAFilePartAndAPartWithNothingIsLeftOut) {
  connect();
  echo();
  struct Case {
    const char* part;
    std::string sent;  // the part's text in the body, "" when left out
  } cases[] = {
      {R"({"name":"file","filename":"пусто.txt","contentType":"text/plain","contentB64":""})",
       "Content-Disposition: form-data; name=\"file\"; filename=\"пусто.txt\"\r\n"
       "Content-Type: text/plain\r\n\r\n\r\n"},
      {R"({"name":"file","filename":"","contentB64":""})",
       "Content-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\n\r\n"},
      {R"({"name":"file","contentB64":""})",
       "Content-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\n\r\n"},
      {R"({"name":"skipped"})", ""},
      {R"({"name":"skipped","filename":null,"contentB64":null})", ""},
  };
  for (const Case& c : cases) {
    auto req = decodeApiRequestDTO(base::Json::parse(
        std::string(R"({"method":"POST","path":"/api/v1/echo","form":[)") + c.part + "]}"));
    ASSERT_TRUE(req) << c.part;
    size_t before = echoed().size();
    auto r = api(*req);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(echoed().size(), before + 1);
    // Taken by value: echoed() returns a temporary, and a reference into it would not outlive this
    // statement.
    const TestRequest got = echoed().back();
    std::string b =
        got.Header("Content-Type").substr(std::string("multipart/form-data; boundary=").size());
    // When the only part is left out, the body is just the closing boundary, and the request is
    // still sent.
    std::string expected =
        c.sent.empty() ? "--" + b + "--\r\n" : "--" + b + "\r\n" + c.sent + "--" + b + "--\r\n";
    EXPECT_EQ(got.body, expected) << c.part;
  }
}

TEST_F(ProxyTest, FormFailuresAndSendingFailuresAreWorded) {
  connect();
  echo();
  auto bad = api(
      {.method = "POST", .path = "/api/v1/echo", .form = {{.name = "f", .contentB64 = "a!=="}}});
  // In "a!==" the "a" at offset 0 is valid and the "!" at offset 1 is the first bad byte, hence
  // "input byte 1".
  EXPECT_EQ(bad.error().message(),
            "shell: битая base64-часть f: illegal base64 data at input byte 1");
  auto conflict = api({.method = "POST",
                       .path = "/api/v1/echo",
                       .headers = {{"If-Match", "1"}, {"if-match", "2"}},
                       .form = {{.name = "f", .contentB64 = "a!=="}}});
  // The form is built before the headers are looked at.
  EXPECT_EQ(conflict.error().message(),
            "shell: битая base64-часть f: illegal base64 data at input byte 1");
  // The same conflicting headers with a good form, so that the header error now shows.
  auto conflictOnly = api({.method = "POST",
                           .path = "/api/v1/echo",
                           .headers = {{"If-Match", "1"}, {"if-match", "2"}},
                           .form = {{.name = "f", .value = "v"}}});
  EXPECT_EQ(conflictOnly.error().message(), "shell: конфликтующие значения заголовка If-Match");
  // All three requests failed before the client was asked to send.
  EXPECT_EQ(echoed().size(), 0u);

  // The app still holds its client after the server stops, so both calls get past the connection
  // check and fail in sending. Only the start of the message is compared, as the rest comes from
  // the client.
  srv_.Stop();
  auto down = api({.method = "GET", .path = "/api/v1/echo"});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("shell: client: ")) << down.error().message();
  EXPECT_TRUE(
      app_->ReadBlob(ctx(), "/api/v1/echo").error().message().starts_with("shell: client: "));
}

TEST_F(ProxyTest, EveryStatusReachesThePageAndTheBodyIsCappedAt32MiB) {
  connect();
  // Exactly 33554432 bytes, the largest accepted body. ApiRequest reads up to one byte more than
  // the limit, so "exact" yields the limit and passes, while "over" yields 33554433 and is
  // refused.
  const std::string big(kMaxApiResponseBytes, 'x');
  srv_.HandleJSON("/api/v1/missing", 404, R"({"error":"not_found"})");
  srv_.HandleJSON("/api/v1/broken", 500, "oops");
  srv_.Handle("/api/v1/exact", [&](const TestRequest&) { return TestResponse{200, {}, big}; });
  srv_.Handle("/api/v1/over", [&](const TestRequest&) { return TestResponse{200, {}, big + "y"}; });

  auto missing = api({.method = "GET", .path = "/api/v1/missing"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->bodyText, R"({"error":"not_found"})");
  // A 500 is a result for ApiRequest; ReadBlob turns statuses from 400 up into errors.
  EXPECT_EQ(api({.method = "GET", .path = "/api/v1/broken"})->status, 500);
  auto exact = api({.method = "GET", .path = "/api/v1/exact"});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->bodyText.size(), kMaxApiResponseBytes);
  EXPECT_EQ(api({.method = "GET", .path = "/api/v1/over"}).error().message(),
            "shell: ответ превышает 32 MiB");
}

TEST_F(ProxyTest, ReadBlobReturnsBase64TypeAndSizeAndRefusesErrorsAndOversizedFiles) {
  connect();
  // Longer than kMaxBlobErrorBytes, so the 404 message must hold the first 4096 characters and
  // drop the other 904.
  std::string longError(5000, 'e');
  srv_.Handle("/api/v1/files/bin", [](const TestRequest&) {
    return TestResponse{
        200, {{"Content-Type", "application/octet-stream"}}, std::string("\x00\xff\x10", 3)};
  });
  srv_.Handle("/api/v1/files/empty", [](const TestRequest&) {
    return TestResponse{200, {{"Content-Type", "text/plain"}}, ""};
  });
  srv_.Handle("/api/v1/files/missing", [&](const TestRequest&) {
    return TestResponse{404, {}, longError};
  });
  // One byte over the limit, the smallest size that is refused.
  srv_.Handle("/api/v1/files/huge", [](const TestRequest&) {
    return TestResponse{200, {}, std::string(kMaxBlobBytes + 1, 'h')};
  });

  auto bin = app_->ReadBlob(ctx(), "/api/v1/files/bin");
  ASSERT_TRUE(bin) << bin.error().message();
  // The bytes 00 ff 10 split into the six-bit groups 0, 15, 60 and 16, which are "AP8Q". The size
  // counts the 3 raw bytes and not the 4 base64 characters.
  EXPECT_EQ(base::WriteJson(BlobJson(*bin)),
            R"({"contentB64":"AP8Q","mimeType":"application/octet-stream","size":3})");
  auto empty = app_->ReadBlob(ctx(), "/api/v1/files/empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::WriteJson(BlobJson(*empty)),
            R"({"contentB64":"","mimeType":"text/plain","size":0})");
  EXPECT_EQ(app_->ReadBlob(ctx(), "/api/v1/files/missing").error().message(),
            "shell: HTTP 404: " + longError.substr(0, 4096));
  EXPECT_EQ(app_->ReadBlob(ctx(), "/api/v1/files/huge").error().message(),
            "shell: файл превышает 64 MiB");
  // The record also holds requests to other paths, such as those of connecting, so it is narrowed
  // to the file paths first.
  for (const TestRequest& r : srv_.Requests()) {
    if (!r.path.starts_with("/api/v1/files/")) continue;
    EXPECT_EQ(r.method, "GET");
    EXPECT_FALSE(r.HasHeader("Content-Type"));
  }
}

}  // namespace
}  // namespace shell
