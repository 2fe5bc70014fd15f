// Window calls on window handles. Offscreen windows keep their client size, parent and show state
// here and count what was asked of them.

#include "platform/ui_window.h"

#include <mutex>
#include <set>

namespace platform::ui {

struct WindowObject {
  int width = 0;
  int height = 0;
  WindowHandle parent = nullptr;
  bool visible = true;
  bool minimised = false;
  WindowRequests requests;
};

namespace {

std::mutex gMutex;
std::set<WindowHandle> gWindows;

// The window when it is live; callers hold the lock.
WindowObject* live(WindowHandle window) { return window && gWindows.count(window) ? window : nullptr; }

}  // namespace

bool getClientRect(WindowHandle window, Rect* rect) {
  std::lock_guard lock(gMutex);
  WindowObject* w = live(window);
  if (!w || !rect) return false;
  *rect = {0, 0, w->minimised ? 0 : w->width, w->minimised ? 0 : w->height};
  return true;
}

bool redrawWindow(WindowHandle window, const Rect*, unsigned flags) {
  std::lock_guard lock(gMutex);
  WindowObject* w = live(window);
  if (!w) return false;
  ++w->requests.redraws;
  w->requests.lastRedrawFlags = flags;
  return true;
}

WindowHandle getAncestor(WindowHandle window, unsigned how) {
  std::lock_guard lock(gMutex);
  WindowObject* w = live(window);
  if (!w) return nullptr;
  if (how == kGaParent) return w->parent;
  while (live(w->parent)) w = w->parent;
  return w;
}

bool setWindowPos(WindowHandle window, WindowHandle, int, int, int width, int height, unsigned flags) {
  std::lock_guard lock(gMutex);
  WindowObject* w = live(window);
  if (!w) return false;
  if (!(flags & kSwpNoSize)) {
    w->width = width > 0 ? width : 0;
    w->height = height > 0 ? height : 0;
  }
  ++w->requests.positionUpdates;
  w->requests.lastPositionFlags = flags;
  return true;
}

bool isWindowVisible(WindowHandle window) {
  std::lock_guard lock(gMutex);
  // A window shows only while it and every window above it are shown.
  for (WindowObject* w = live(window); w; w = live(w->parent)) {
    if (!w->visible) return false;
    if (!live(w->parent)) return true;
  }
  return false;
}

bool isIconic(WindowHandle window) {
  std::lock_guard lock(gMutex);
  WindowObject* w = live(window);
  return w && w->minimised;
}

WindowHandle createOffscreenWindow(int clientWidth, int clientHeight, WindowHandle parent) {
  auto* w = new WindowObject;
  w->width = clientWidth > 0 ? clientWidth : 0;
  w->height = clientHeight > 0 ? clientHeight : 0;
  w->parent = parent;
  std::lock_guard lock(gMutex);
  gWindows.insert(w);
  return w;
}

void destroyOffscreenWindow(WindowHandle window) {
  std::lock_guard lock(gMutex);
  if (!live(window)) return;
  gWindows.erase(window);
  for (WindowHandle other : gWindows) {
    if (other->parent == window) other->parent = nullptr;
  }
  delete window;
}

void setOffscreenClientSize(WindowHandle window, int clientWidth, int clientHeight) {
  std::lock_guard lock(gMutex);
  if (WindowObject* w = live(window)) {
    w->width = clientWidth > 0 ? clientWidth : 0;
    w->height = clientHeight > 0 ? clientHeight : 0;
  }
}

void setOffscreenShowState(WindowHandle window, bool visible, bool minimised) {
  std::lock_guard lock(gMutex);
  if (WindowObject* w = live(window)) {
    w->visible = visible;
    w->minimised = minimised;
  }
}

WindowRequests windowRequests(WindowHandle window) {
  std::lock_guard lock(gMutex);
  WindowObject* w = live(window);
  return w ? w->requests : WindowRequests{};
}

}  // namespace platform::ui
