#include "desktop/web_context.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "desktop/testing/probe.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

// WebKit's contexts need GTK on a display: one virtual display for the whole program.
class VirtualDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string display = ":" + std::to_string(150 + (::getpid() + 350) % 700);
    auto xvfb = platform::StartProcess(
        base::Context::Background(),
        {.Command = "Xvfb", .Args = {display, "-screen", "0", "640x480x24", "-nolisten", "tcp"}});
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    xvfb_ = std::move(*xvfb);
    ::setenv("DISPLAY", display.c_str(), 1);
    ASSERT_TRUE(desktop::testing::eventually([] { return gtk_init_check(nullptr, nullptr); }, 30s));
  }
  void TearDown() override {
    if (xvfb_) (void)xvfb_->Stop();
  }

 private:
  std::shared_ptr<platform::Process> xvfb_;
};

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new VirtualDisplay);

struct Folders {
  const char* data;
  const char* cache;
};

class WebContext : public ::testing::TestWithParam<Folders> {};

// Every context the host makes keeps no page cache and the least memory cache, whether it is
// WebKit's default one or one on folders of its own; its folders are the ones given.
TEST_P(WebContext, KeepsTheDocumentViewersCachesInTheGivenFolders) {
  const Folders f = GetParam();
  WebKitWebContext* context = desktop::NewWebContext(f.data, f.cache);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(webkit_web_context_get_cache_model(context), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
  ASSERT_NE(data, nullptr);
  if (*f.data) {
    EXPECT_STREQ(webkit_website_data_manager_get_base_data_directory(data), f.data);
  }
  if (*f.cache) {
    EXPECT_STREQ(webkit_website_data_manager_get_base_cache_directory(data), f.cache);
  }
  if (!*f.data && !*f.cache) {
    EXPECT_EQ(context, webkit_web_context_get_default());
  }
  g_object_unref(context);
}

INSTANTIATE_TEST_SUITE_P(Folders, WebContext,
                         ::testing::Values(Folders{"", ""}, Folders{"/tmp/dz-web/data", ""},
                                           Folders{"", "/tmp/dz-web/cache"},
                                           Folders{"/tmp/dz-web/data", "/tmp/dz-web/cache"}));

}  // namespace
