#include "update/http_downloader.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
  server.Handle("/gone", [](const auto&) { return TestResponse{404, {}, "no"}; });

  char tmpl[] = "/tmp/dz-download-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::ofstream(dir + "/local.bin") << "LOCAL";

  // The cut is a parameter: the product's is 512 MiB; here 64 bytes.
  HTTPDownloader downloader(client::TransportOptions{.caFile = server.CAFile()}, 64);
  struct Case {
    std::string url, bytes, error;
    bool noArtifact = false;
  };
  const std::string base = server.URL();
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

TEST(HTTPDownloader, ProductLimitIs512MiB) {
  EXPECT_EQ(kMaxArtifactBytes, 536870912u);
}

}  // namespace
}  // namespace update
