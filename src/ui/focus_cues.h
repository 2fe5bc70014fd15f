#pragma once

// Keyboard focus cues: focus rectangles and focus marks show only while the user works with the
// keyboard. A hook on the UI thread watches the messages the thread takes: a mouse press switches
// to mouse mode and hides the cues of the pressed window's top-level window, a navigation key
// switches to keyboard mode and shows them.

#include "platform/ui_window.h"

namespace player {

// Installs the thread's hook once and logs "FOCUS CUES installed" (or "failed"; a later call tries
// again).
void installFocusCues();

// Whether the calling thread is in keyboard mode (false until the first navigation key).
bool isKeyboardMode();

// Shows or hides the focus cues of the window's top-level window when they are not already so.
void showFocusCues(platform::ui::WindowHandle window, bool show);

// The hook's work for one message taken from the queue.
void focusCueHook(const platform::ui::QueuedMessage& message);

}  // namespace player
