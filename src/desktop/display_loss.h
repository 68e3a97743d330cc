// The end of the X server the window is on (it ended, or the session's display was closed).
#pragma once

namespace desktop {

// From now on, losing the X display logs one line and calls `quit` (on the main thread, inside
// the Xlib call that found the connection gone) instead of ending the process at once with
// status 1, as Xlib's default and GDK's handler do; the main loop then ends and the program
// ends in order. Nothing on another display backend (Wayland), where GDK keeps its own end.
void QuitWhenTheDisplayGoes(void (*quit)());

}  // namespace desktop
