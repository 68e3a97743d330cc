// What a window shows, for the tests of the real window: how much its picture varies (a page
// that is drawn has text, borders and fields; a blank or grey window is one colour), and
// whether it changed. Include it last (Xlib).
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

// What the screen shows of the window, read from the root window (the window's own picture is
// refused while a part of it is off the screen): only its lowest `bottomRows` rows when that is
// not 0 (a dialog's buttons); null when nothing of it can be read. XDestroyImage frees it.
inline XImage* ScreenOf(Display* d, Window w, int bottomRows = 0) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return nullptr;
  Window root = DefaultRootWindow(d), child = 0;
  int x = 0, y = 0;
  XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
  if (bottomRows > 0 && bottomRows < a.height) {
    y += a.height - bottomRows;
    a.height = bottomRows;
  }
  const int left = std::max(x, 0), top = std::max(y, 0);
  const int right = std::min(x + a.width, DisplayWidth(d, DefaultScreen(d)));
  const int bottom = std::min(y + a.height, DisplayHeight(d, DefaultScreen(d)));
  if (right <= left || bottom <= top) return nullptr;
  return XGetImage(d, root, left, top, static_cast<unsigned>(right - left),
                   static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
}

// A fingerprint of what the screen shows of the window (FNV-1a over its pixels), to see that a
// key changed it; 0 when nothing of it can be read or it is all one colour (not drawn yet).
inline uint64_t PictureHash(Display* d, Window w, int bottomRows = 0) {
  XImage* img = ScreenOf(d, w, bottomRows);
  if (!img) return 0;
  const unsigned long first = XGetPixel(img, 0, 0);
  bool varied = false;
  uint64_t h = 14695981039346656037ull;
  for (int row = 0; row < img->height; ++row)
    for (int col = 0; col < img->width; ++col) {
      const unsigned long p = XGetPixel(img, col, row);
      varied = varied || p != first;
      h = (h ^ p) * 1099511628211ull;
    }
  XDestroyImage(img);
  return varied ? h : 0;
}

}  // namespace desktop::testing
