// Test displays: a window that XQueryTree lists may be gone by the time a test reads its
// attributes or title (GTK makes and destroys short-lived windows while it starts). Xlib's
// default handler would end the test program on that BadWindow error; after this call such a
// request just fails. Other errors still go to the handler that was there before.
#pragma once

#include <X11/Xlib.h>

namespace desktop::testing {

inline XErrorHandler previousXErrorHandler = nullptr;

inline int skipGoneWindows(Display* d, XErrorEvent* e) {
  if (e->error_code == BadWindow) return 0;
  return previousXErrorHandler ? previousXErrorHandler(d, e) : 0;
}

// Installs the handler once for the whole test program.
inline void IgnoreGoneWindows() {
  static const bool installed = [] {
    previousXErrorHandler = XSetErrorHandler(skipGoneWindows);
    return true;
  }();
  (void)installed;
}

}  // namespace desktop::testing
