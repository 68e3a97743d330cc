// The program's end with a dialog open. A dialog run by gtk_dialog_run (the save dialog)
// turns a loop of its own until it is answered, and gtk_main_quit ends only the main loop:
// the end would wait for the user. A quit therefore answers every open dialog first.
#pragma once

namespace desktop {

// On the main thread, for a quit (a signal, the display gone, the tray's quit): every dialog
// shown in this process, ours and WebKit's file chooser, is answered with a cancel, as its
// "Отмена" would be; no dialog opens from now on.
void CancelDialogsForQuit();

// Whether the program is ending: a dialog asked for now is answered with a cancel at once.
bool QuitRequested();

}  // namespace desktop
