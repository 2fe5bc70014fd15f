#pragma once

// The window calls the GPU layer makes on the viewport and its top-level window: client rectangle,
// repaint, ancestors, frame-change position updates and the minimised state. A null window (a hidden
// run has none) answers that nothing is there, so callers work before and without a window.

#include "platform/ui_window.h"

namespace platform::ui {

// RedrawWindow flags.
inline constexpr unsigned kRdwInvalidate = 0x0001;
inline constexpr unsigned kRdwErase = 0x0004;
inline constexpr unsigned kRdwFrame = 0x0400;
// GetAncestor.
inline constexpr unsigned kGaParent = 1;
inline constexpr unsigned kGaRoot = 2;
inline constexpr unsigned kGaRootOwner = 3;
// SetWindowPos flags.
inline constexpr unsigned kSwpNoSize = 0x0001;
inline constexpr unsigned kSwpNoMove = 0x0002;
inline constexpr unsigned kSwpNoZOrder = 0x0004;
inline constexpr unsigned kSwpNoActivate = 0x0010;
inline constexpr unsigned kSwpFrameChanged = 0x0020;
inline constexpr unsigned kSwpNoOwnerZOrder = 0x0200;

// The client rectangle (left and top 0; empty while minimised); false for a null window.
bool getClientRect(WindowHandle window, Rect* rect);
// Asks for a repaint of the window; false for a null window.
bool redrawWindow(WindowHandle window, unsigned flags);
// The parent (kGaParent) or the top-level window (kGaRoot, kGaRootOwner; the window itself when it
// is one); null for a null window.
WindowHandle getAncestor(WindowHandle window, unsigned how);
// Moves and sizes the window as the flags allow (a frame change alone changes nothing here: the
// toolkit draws the frame); false for a null window.
bool setWindowPos(WindowHandle window, int x, int y, int width, int height, unsigned flags);
bool isIconic(WindowHandle window);

}  // namespace platform::ui
