// Keyboard input and window lookup on the test display, for the tests of the real window.
// Include it last: Xlib's macros (None, Status, Bool) clash with other headers.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "desktop/testing/x_gone_windows.h"

namespace desktop::testing {

// The shown top-level windows (GTK's leader window is unmapped, small ones are left out).
inline std::vector<Window> shownWindows(Display* d) {
  IgnoreGoneWindows();
  std::vector<Window> out;
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.width > 200)
        out.push_back(children[i]);
    }
    if (children) XFree(children);
  }
  return out;
}

inline void key(Display* d, KeySym sym) {
  KeyCode code = XKeysymToKeycode(d, sym);
  bool shift = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
  KeyCode shiftCode = XKeysymToKeycode(d, XK_Shift_L);
  if (shift) XTestFakeKeyEvent(d, shiftCode, True, 0);
  XTestFakeKeyEvent(d, code, True, 0);
  XTestFakeKeyEvent(d, code, False, 0);
  if (shift) XTestFakeKeyEvent(d, shiftCode, False, 0);
  XFlush(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

// A key pressed while a modifier (XK_Control_L, XK_Alt_L…) is held.
inline void keyWith(Display* d, KeySym modifier, KeySym sym) {
  KeyCode mod = XKeysymToKeycode(d, modifier);
  XTestFakeKeyEvent(d, mod, True, 0);
  key(d, sym);
  XTestFakeKeyEvent(d, mod, False, 0);
  XFlush(d);
}

// Printable ASCII only: its characters are their own key symbols.
inline void type(Display* d, const std::string& text) {
  for (char c : text) key(d, static_cast<KeySym>(static_cast<unsigned char>(c)));
}

}  // namespace desktop::testing
