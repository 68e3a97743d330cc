/*
 * Runs HTTPDownloader against in-process TLS and plain servers and against files in temporary
 * directories, through both the executable and the manifest entry points. Most tests are tables: a
 * row holds an address or path and the expected outcome, and one loop sends the rows through a
 * shared downloader. The servers are trusted only because their own CA file is passed in through
 * TransportOptions. Handlers and files are set up before the downloads that need them, since a
 * row's result depends on what is already there.
 */
#include "update/http_downloader.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/testing/test_server.h"
#include "update/errors.h"

namespace update {
namespace {

using client::testing::TestResponse;
using client::testing::TestServer;

TEST(HTTPDownloader, SchemesStatusesAndTheCut) {
  TestServer server(TestServer::Mode::TLS);
  server.Handle("/exe", [](const auto&) { return TestResponse{200, {}, "EXECUTABLE"}; });
  server.Handle("/long", [](const auto&) { return TestResponse{200, {}, std::string(100, 'x')}; });
  server.Handle("/moved", [&server](const auto&) {
    return TestResponse::Redirect(302, server.URL() + "/exe");
  });
  // The status is tested before the body is read, so the "no" text never shows up in the error,
  // only "HTTP 404".
  server.Handle("/gone", [](const auto&) { return TestResponse{404, {}, "no"}; });

  char tmpl[] = "/tmp/dz-download-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::ofstream(dir + "/local.bin") << "LOCAL";

  // The cut is a parameter: the product's is 512 MiB; here 64 bytes.
  HTTPDownloader downloader(client::TransportOptions{.caFile = server.CAFile()},
                            LocalFiles::Allowed, 64);
  struct Case {
    // An empty error means the row must succeed with exactly these bytes. Otherwise error is a
    // prefix, which leaves the wording of the URL parser and of the transport open.
    std::string url, bytes, error;
    // Compared in both directions: a refused scheme or a bad status must carry ErrNoArtifact,
    // while an open, parse or connection failure must not.
    bool noArtifact = false;
  };
  const std::string base = server.URL();
  // The long row is a success: with a cap of 64, Download returns the first 64 of the 100 bytes
  // and reports nothing. The http row fails on its scheme before any connection, whereas the https
  // row on port 1 gets as far as the transport and fails there.
  const Case cases[] = {
      {base + "/exe", "EXECUTABLE", ""},
      {base + "/moved", "EXECUTABLE", ""},
      {base + "/long", std::string(64, 'x'), ""},
      {base + "/gone", "", "update: артефакт не прошёл проверку: HTTP 404", true},
      {"file://" + dir + "/local.bin", "LOCAL", ""},
      {"file://" + dir + "/missing.bin", "",
       "open " + dir + "/missing.bin: No such file or directory"},
      {"ftp://h/x", "", "update: артефакт не прошёл проверку: схема ftp не поддерживается", true},
      {"http://127.0.0.1:1/x", "",
       "update: артефакт не прошёл проверку: схема http не поддерживается", true},
      {"https://h/%zz", "", "update: url: ", false},
      {"https://127.0.0.1:1/x", "", "update: download: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = downloader.Download(base::Context::Background(), c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.bytes);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      EXPECT_EQ(got.error().Is(ErrNoArtifact), c.noArtifact);
    }
  }
  std::filesystem::remove_all(dir);
}

// A redirect is followed to https only: a plain hop could rewrite the unsigned manifest.
TEST(HTTPDownloader, RedirectsStayOnHTTPS) {
  TestServer tls(TestServer::Mode::TLS);
  TestServer plain(TestServer::Mode::Plain);
  // This handler would answer 200, so following a redirect here would succeed and show "PLAIN"
  // instead of an error.
  plain.Handle("/m", [](const auto&) { return TestResponse{200, {}, "PLAIN"}; });
  tls.Handle("/m", [](const auto&) { return TestResponse{200, {}, "TLS"}; });
  tls.Handle("/to-https",
             [&tls](const auto&) { return TestResponse::Redirect(301, tls.URL() + "/m"); });
  tls.Handle("/to-http",
             [&plain](const auto&) { return TestResponse::Redirect(302, plain.URL() + "/m"); });
  // Refused although this downloader allows local files: the redirect callback looks at the
  // target's scheme alone and knows nothing of LocalFiles.
  tls.Handle("/to-file",
             [](const auto&) { return TestResponse::Redirect(307, "file:///etc/hostname"); });
  // The first hop stays on https and is followed, the second leaves it. The error must name the
  // second target, which shows that the test is applied to later hops too.
  tls.Handle("/twice",
             [&tls](const auto&) { return TestResponse::Redirect(308, tls.URL() + "/to-http"); });

  HTTPDownloader downloader(client::TransportOptions{.caFile = tls.CAFile()}, LocalFiles::Allowed);
  struct Case {
    std::string path, bytes, refused;  // refused: the redirect target named in the error
  };
  const Case cases[] = {
      {"/to-https", "TLS", ""},
      {"/to-http", "", plain.URL() + "/m"},
      {"/twice", "", plain.URL() + "/m"},
      {"/to-file", "", "file:///etc/hostname"},
  };
  for (const auto& c : cases) {
    // Both entry points end in downloadHTTPS with different limits, so a redirect has to give the
    // same result for either.
    for (bool manifest : {false, true}) {
      SCOPED_TRACE(c.path + (manifest ? " (manifest)" : " (executable)"));
      std::string url = tls.URL() + c.path;
      auto got = manifest ? downloader.DownloadManifest(base::Context::Background(), url)
                          : downloader.Download(base::Context::Background(), url);
      if (c.refused.empty()) {
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, c.bytes);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(),
                  "update: download: redirect must stay on https: " + c.refused);
      }
    }
  }
  // The error alone would not tell whether the plain server was contacted first; its empty request
  // list shows the refusal came before any request reached it.
  EXPECT_TRUE(plain.Requests().empty());
}

// A manifest is at most 1 MiB, from https or a file; one byte more is refused with the size,
// never cut, and never read further.
TEST(HTTPDownloader, ManifestsAreCappedAtOneMiB) {
  TestServer server(TestServer::Mode::TLS);
  // Blanks are enough because DownloadManifest hands back raw bytes and leaves parsing to
  // ParseManifest.
  const std::string full(kMaxManifestBytes, ' ');
  // For this body the downloader keeps up to limit + 1 = 1048577 bytes, sees more than the limit
  // and fails; the full body ends at 1048576 and passes.
  const std::string over = full + " ";
  server.Handle("/full", [&](const auto&) { return TestResponse{200, {}, full}; });
  server.Handle("/over", [&](const auto&) { return TestResponse{200, {}, over}; });
  // 64 << 20 is 64 MiB, far over the cap; the read loop stops after 1048577 bytes of it.
  server.Handle("/huge", [&](const auto&) {
    return TestResponse{200, {{"Content-Type", "text/html"}}, std::string(64 << 20, '[')};
  });
  char tmpl[] = "/tmp/dz-manifest-cap-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::ofstream(dir + "/full.json") << full;
  std::ofstream(dir + "/over.json") << over;

  // LocalFiles stays at its default, Refused, yet the file rows still work: that setting governs
  // executables only.
  HTTPDownloader downloader(client::TransportOptions{.caFile = server.CAFile()});
  const std::string tooLarge = "update: bad manifest: larger than 1048576 bytes";
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {server.URL() + "/full", true},          {server.URL() + "/over", false},
      {server.URL() + "/huge", false},         {"file://" + dir + "/full.json", true},
      {"file://" + dir + "/over.json", false}, {"file:///dev/zero", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = downloader.DownloadManifest(base::Context::Background(), c.url);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, full);
    } else if (c.url != "file:///dev/zero") {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), tooLarge);
      EXPECT_TRUE(got.error().Is(ErrBadManifest));
    } else {
      // The file type is tested before the first read, so an endless device is reported as not
      // regular rather than as too large.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "update: /dev/zero is not a regular file");
    }
  }
  // ParseManifest applies the same cap by itself, before decoding, so bytes that came by another
  // way fail with the same text.
  EXPECT_EQ(ParseManifest(over).error().message(), tooLarge);
  std::filesystem::remove_all(dir);
}

// A file address: a regular file only (no device, no pipe that would never end or never
// start, no link in the last component), read under the request's context, and for an
// executable only when its manifest came from a file too.
TEST(HTTPDownloader, LocalFilesAreRegularFilesOnly) {
  char tmpl[] = "/tmp/dz-download-local-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::ofstream(dir + "/exe.bin") << "LOCAL";
  // Nobody ever opens the writing end. The downloader's non-blocking open returns at once and the
  // type test then rejects the pipe; a blocking open would hang the test here.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  // The link points to a file that is itself acceptable, so only the refusal to follow links can
  // make this row fail.
  ASSERT_EQ(::symlink((dir + "/exe.bin").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir + "/folder").c_str(), 0700), 0);

  HTTPDownloader allowed({}, LocalFiles::Allowed);
  HTTPDownloader refused({}, LocalFiles::Refused);
  struct Case {
    std::string path, error;
  };
  // The link row has an "open" error because the open call itself fails; the devices, pipe and
  // folder do open and are turned down by the type test after it.
  const Case cases[] = {
      {dir + "/exe.bin", ""},
      {"/dev/zero", "update: /dev/zero is not a regular file"},
      {"/dev/null", "update: /dev/null is not a regular file"},
      {dir + "/fifo", "update: " + dir + "/fifo is not a regular file"},
      {dir + "/folder", "update: " + dir + "/folder is not a regular file"},
      {dir + "/link", "open " + dir + "/link: Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (bool manifest : {false, true}) {
      auto got = manifest
                     ? allowed.DownloadManifest(base::Context::Background(), "file://" + c.path)
                     : allowed.Download(base::Context::Background(), "file://" + c.path);
      if (c.error.empty()) {
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, "LOCAL");
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), c.error);
      }
    }
    // The refusal comes before the path is opened, so the message is the same for every row, the
    // good file included.
    auto no = refused.Download(base::Context::Background(), "file://" + c.path);
    ASSERT_FALSE(no.has_value());
    EXPECT_EQ(no.error().message(),
              "update: артефакт не прошёл проверку: схема file не поддерживается для манифеста по "
              "https");
    EXPECT_TRUE(no.error().Is(ErrNoArtifact));
    // A manifest may always be a file.
    EXPECT_EQ(refused.DownloadManifest(base::Context::Background(), "file://" + c.path).has_value(),
              c.error.empty());
  }

  // Cancelled before the call: the file opens and passes the type test, but the context is looked
  // at ahead of each read, so its error comes back unchanged and no bytes do.
  base::Context ended = base::Context::Background().Child();
  ended.Cancel();
  auto late = allowed.Download(ended, "file://" + dir + "/exe.bin");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), ended.Err().message());
  std::filesystem::remove_all(dir);
}

// The manifest's wait ends with the request's context (the check's deadline), whatever the
// server does.
TEST(HTTPDownloader, ManifestWaitEndsWithTheContext) {
  TestServer server(TestServer::Mode::TLS);
  server.Handle("/m", [](const auto&) { return TestResponse{200, {}, "{}"}; });
  auto gate = server.Hold("/m");
  HTTPDownloader downloader(client::TransportOptions{.caFile = server.CAFile()});
  base::Context ctx = base::Context::Background().Child();
  // Waiting for the request to arrive makes the cancel hit a download in flight, not one that has
  // yet to start.
  std::thread cancel([&] {
    gate->WaitArrived();
    ctx.Cancel();
  });
  auto got = downloader.DownloadManifest(ctx, server.URL() + "/m");
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  cancel.join();
  ASSERT_FALSE(got.has_value());
  // This prefix is added only when the round trip fails; an error while reading the body would
  // come back without it.
  EXPECT_TRUE(got.error().message().starts_with("update: download: ")) << got.error().message();
  // Opened only after the download has returned, so the held answer cannot be what ended the wait.
  gate->Release();
}

// Pins the default, 512 * 1024 * 1024 = 536870912, since the cut itself is tested with a cap of
// 64.
TEST(HTTPDownloader, ProductLimitIs512MiB) {
  EXPECT_EQ(kMaxArtifactBytes, 536870912u);
}

}  // namespace
}  // namespace update
