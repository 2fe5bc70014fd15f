#pragma once

// A modal loop that sees the UI thread's input before any window does, as a loop that takes the
// thread's messages itself: every mouse and keyboard message of every window of the program goes to
// the loop's handler and to no window; everything else (painting, timers, posted calls) is handled
// as usual. The mouse positions are screen coordinates. UI thread only.

#include <functional>
#include <string>

#include "platform/ui_graphics.h"
#include "platform/ui_window.h"

namespace platform::ui {

struct LoopInput {
  enum class Kind { mouseMove, buttonDown, buttonUp, keyDown, keyUp, wheel, cancel };
  Kind kind = Kind::mouseMove;
  MouseButton button = MouseButton::left;
  Point screen;             // mouse messages
  unsigned virtualKey = 0;  // key messages
  bool altDown = false;
  std::u16string text;      // what a key press types (the characters a translated key gives)
  WindowHandle window = nullptr;  // the window the message was meant for
};

// Why the loop ended.
enum class ModalLoopEnd { finished, quit, ownerGone };

// Runs until finished() answers true after a message, a quit request is pending (it stays pending),
// or the owner window is destroyed. The application deactivating arrives as Kind::cancel.
ModalLoopEnd runModalInputLoop(WindowHandle owner, const std::function<void(const LoopInput&)>& onInput,
                               const std::function<bool()>& finished);

// The mouse pointer's position on the screen.
Point cursorPosition();
// The work area (the screen without panels) of the screen nearest to the point.
Rect workAreaAt(Point screen);
// Where the window sits on the screen (its client area; top-level windows have no frame here).
Rect screenRectOf(WindowHandle window);

}  // namespace platform::ui
