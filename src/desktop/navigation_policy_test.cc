#include "desktop/navigation_policy.h"

#include <gtest/gtest.h>

namespace desktop {
namespace {

TEST(NavigationPolicy, OnlyTheEmbeddedPageLoadsAndWebLinksLeave) {
  using V = NavigationVerdict;
  struct Case {
    NavigationRequest request;
    V verdict;
  } cases[] = {
      {{"dozerezad://app/index.html"}, V::Allow},
      {{"dozerezad://app/index.html#/chat", false, true}, V::Allow},
      {{"dozerezad://app/placeholder.html"}, V::Allow},
      // Another host of the scheme, a look-alike prefix, the bare origin.
      {{"dozerezad://other/index.html"}, V::Refuse},
      {{"dozerezad://app.evil/index.html"}, V::Refuse},
      {{"dozerezad://app"}, V::Refuse},
      // Our own page in a new window: there is one window.
      {{"dozerezad://app/index.html", true}, V::Refuse},
      // Links the user follows, in this view or a new one, go to the browser.
      {{"https://example.test/a", false, true}, V::OpenExternally},
      {{"HTTP://example.test/a", true, false}, V::OpenExternally},
      {{"https://example.test/a", true, true}, V::OpenExternally},
      // Drops, scripts, forms and redirects load nothing and open nothing.
      {{"https://example.test/dropped"}, V::Refuse},
      {{"file:///home/user/secret.txt"}, V::Refuse},
      {{"file:///home/user/secret.txt", false, true}, V::Refuse},
      {{"file:///home/user/secret.txt", true, false}, V::Refuse},
      {{"about:blank"}, V::Refuse},
      // The page's own files, followed as links, are saved; nothing else of the kind is.
      {{"blob:dozerezad://app/4f1c-77", false, true}, V::Save},
      {{"blob:dozerezad://app/4f1c-77"}, V::Refuse},
      {{"blob:dozerezad://app/4f1c-77", true, true}, V::Refuse},
      {{"blob:https://example.test/4f1c-77", false, true}, V::Refuse},
      {{"blob:dozerezad://app.evil/4f1c", false, true}, V::Refuse},
      {{"blob:", false, true}, V::Refuse},
      {{"data:text/html,<script>1</script>", false, true}, V::Refuse},
      {{"javascript:alert(1)", true, true}, V::Refuse},
      {{"mailto:a@b.test", false, true}, V::Refuse},
      {{"", false, true}, V::Refuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideNavigation(c.request), c.verdict)
        << c.request.uri << " new_window=" << c.request.new_window
        << " link_click=" << c.request.link_click;
  }
}

}  // namespace
}  // namespace desktop
