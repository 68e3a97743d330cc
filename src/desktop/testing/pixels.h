// How much a window's picture varies, for the tests of the real window: a page that is drawn
// has text, borders and fields; a blank or grey window is one colour. Include it last (Xlib).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace desktop::testing {

// The standard deviation of the window's pixels' luminance (0 to 255); -1 when the window's
// picture cannot be read.
inline double PixelSpread(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.width <= 0 || a.height <= 0) return -1;
  XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return -1;
  double sum = 0, squares = 0;
  int64_t n = 0;
  for (int y = 0; y < a.height; y += 2) {
    for (int x = 0; x < a.width; x += 2) {
      unsigned long p = XGetPixel(img, x, y);
      double lum = 0.299 * ((p >> 16) & 0xff) + 0.587 * ((p >> 8) & 0xff) + 0.114 * (p & 0xff);
      sum += lum;
      squares += lum * lum;
      ++n;
    }
  }
  XDestroyImage(img);
  double mean = sum / static_cast<double>(n);
  return std::sqrt(std::max(0.0, squares / static_cast<double>(n) - mean * mean));
}

}  // namespace desktop::testing
