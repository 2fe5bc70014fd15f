#pragma once

// The window calls the GPU layer makes on the viewport and its top-level window: client size,
// repaint, ancestors, frame-change position updates, visibility. Windows are handles; the program's
// windows answer through their widgets, and offscreen windows (hidden runs, tests) answer from the
// state they were given, so every caller works before and without a window system.

#include <cstdint>

namespace platform::ui {

struct WindowObject;
using WindowHandle = WindowObject*;

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

// RedrawWindow flags.
inline constexpr unsigned kRdwInvalidate = 0x0001;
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

// The client rectangle (left and top 0); false for a null or unknown window.
bool getClientRect(WindowHandle window, Rect* rect);
// Asks for a repaint of the area (null: the whole client area); false for a null or unknown window.
bool redrawWindow(WindowHandle window, const Rect* area, unsigned flags);
// The parent (kGaParent) or the top-level window (kGaRoot, kGaRootOwner; the window itself when it
// has no parent); null for a null or unknown window.
WindowHandle getAncestor(WindowHandle window, unsigned how);
// Moves, sizes and reorders as the flags allow; with kSwpFrameChanged the frame is recomputed.
bool setWindowPos(WindowHandle window, WindowHandle insertAfter, int x, int y, int width, int height, unsigned flags);
bool isWindowVisible(WindowHandle window);
bool isIconic(WindowHandle window);

// --- Offscreen windows ---------------------------------------------------------------------------

WindowHandle createOffscreenWindow(int clientWidth, int clientHeight, WindowHandle parent = nullptr);
void destroyOffscreenWindow(WindowHandle window);
void setOffscreenClientSize(WindowHandle window, int clientWidth, int clientHeight);
void setOffscreenShowState(WindowHandle window, bool visible, bool minimised);

// What was asked of a window so far.
struct WindowRequests {
  int redraws = 0;
  unsigned lastRedrawFlags = 0;
  int positionUpdates = 0;
  unsigned lastPositionFlags = 0;
};
WindowRequests windowRequests(WindowHandle window);

}  // namespace platform::ui
