#include "desktop/display_loss.h"

#include "base/log.h"

// Xlib last: its macros (None, Status, Bool) would clash with the headers above.
#include <gdk/gdkx.h>

namespace desktop {

namespace {

void (*quit_on_loss)() = nullptr;

int onDisplayError(Display*) {
  base::log::Logf("дисплей закрыт: программа завершается");
  return 0;
}

// Xlib calls the exit handler after the error handler and carries on when it returns; the
// connection then answers nothing, and the windows are only forgotten.
void onDisplayExit(Display*, void*) {
  if (quit_on_loss) quit_on_loss();
}

}  // namespace

void QuitWhenTheDisplayGoes(void (*quit)()) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  quit_on_loss = quit;
  XSetIOErrorHandler(onDisplayError);
  XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), onDisplayExit, nullptr);
}

}  // namespace desktop
