/*
 * Checks the embedded file lookup against two small test folders, one present and one that was not
 * there at build time. Requests go through the same handler that a host would use, so path rules,
 * content and MIME type are tested together.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

// Declared outside the namespaces because the definitions are global; inside assets these would
// name other functions.
const assets::EmbeddedDir& dzTestDist();
const assets::EmbeddedDir& dzTestMissing();

namespace assets {
namespace {

// The PNG content is built with an explicit length of 10, since its two closing zero bytes would
// otherwise be lost. The empty file must be served as a success with no content, not as a missing
// one.
TEST(AssetsTest, ServesEveryFileWithItsTypeAndIndexForFolders) {
  shell::AssetHandler serve = FileServer(*checkedDir(dzTestDist()).value());
  struct Case {
    std::string path, content, type;
  } cases[] = {
      {"", "<!doctype html><title>t</title>\n", "text/html; charset=utf-8"},
      {"index.html", "<!doctype html><title>t</title>\n", "text/html; charset=utf-8"},
      {"docs/", "docs\n", "text/html; charset=utf-8"},
      {"assets/app-1a2b.js", "console.log(\"a\");\n", "text/javascript; charset=utf-8"},
      {"assets/app-1a2b.css", "body{}\n", "text/css; charset=utf-8"},
      {"favicon-32x32.png", std::string("\x89PNG\r\n\x1a\n\x00\x00", 10), "image/png"},
      {"empty.txt", "", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = serve(c.path);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->content, c.content);
    EXPECT_EQ(a->mime_type, c.type);
  }
}

// Refused paths and absent files give the same error. "docs" fails for want of the final slash,
// and "ASSETS/app-1a2b.js" because names are case-sensitive.
TEST(AssetsTest, NamesOutsideTheTableAreNotFound) {
  shell::AssetHandler serve = FileServer(dzTestDist());
  for (std::string path :
       {"missing.js", "docs", "../index.html", "assets/../index.html", "./index.html",
        "/index.html", "assets//app-1a2b.js", "assets\\app-1a2b.js", "ASSETS/app-1a2b.js"}) {
    SCOPED_TRACE(path);
    auto a = serve(path);
    ASSERT_FALSE(a);
    EXPECT_TRUE(base::Is(a.error(), ErrNotExist)) << a.error().message();
  }
}

// Only the end of the message is compared, as the folder's source path comes before it.
TEST(AssetsTest, AProgramBuiltWithoutThePageSaysSo) {
  auto dir = checkedDir(dzTestMissing());
  ASSERT_FALSE(dir);
  EXPECT_TRUE(
      dir.error().message().ends_with("no-such-folder: the page was not built into this program"))
      << dir.error().message();
}

// Covers an upper-case extension, a name without a dot, and a dot that belongs to the folder and
// not to the file.
TEST(AssetsTest, MimeTypesFollowTheExtension) {
  EXPECT_EQ(mimeTypeFor("a/b.SVG"), "image/svg+xml");
  EXPECT_EQ(mimeTypeFor("favicon.ico"), "image/x-icon");
  EXPECT_EQ(mimeTypeFor("x.woff2"), "font/woff2");
  EXPECT_EQ(mimeTypeFor("LICENSE"), "application/octet-stream");
  EXPECT_EQ(mimeTypeFor("dir.d/file"), "application/octet-stream");
}

}  // namespace
}  // namespace assets
