// Window calls on the program's windows (widgets).

#include "platform/ui_window_calls.h"

#include <QWidget>

namespace platform::ui {

namespace {
namespace ui_window_calls_local {
// The handle is a QWidget pointer stored as void*, so nothing checks the type here: any other
// pointer passed as a handle breaks every call below.
QWidget* widgetOf(WindowHandle window) { return static_cast<QWidget*>(window); }
}  // namespace ui_window_calls_local
}  // namespace

bool getClientRect(WindowHandle window, Rect* rect) {
  if (!window || !rect) return false;
  *rect = isIconic(window) ? Rect{} : clientRect(window);
  return true;
}

bool redrawWindow(WindowHandle window, unsigned flags) {
  if (!window) return false;
  invalidate(window, (flags & kRdwErase) != 0);
  return true;
}

WindowHandle getAncestor(WindowHandle window, unsigned how) {
  if (!window) return nullptr;
  // A widget without a parent gives null here, while every other value of how climbs to the
  // top-level window.
  if (how == kGaParent) return ui_window_calls_local::widgetOf(window)->parentWidget();
  return rootWindow(window);
}

bool setWindowPos(WindowHandle window, int x, int y, int width, int height, unsigned flags) {
  if (!window) return false;
  QWidget* w = ui_window_calls_local::widgetOf(window);
  if (!(flags & kSwpNoMove)) w->move(x, y);
  // Sizes are raised to at least 1, so a request for 0 by 0 makes the widget 1 by 1.
  if (!(flags & kSwpNoSize)) w->resize(std::max(width, 1), std::max(height, 1));
  return true;
}

// window() climbs to the top-level widget, so a child counts as minimised together with its
// window. getClientRect relies on this to report an empty viewport.
bool isIconic(WindowHandle window) { return window && ui_window_calls_local::widgetOf(window)->window()->isMinimized(); }

}  // namespace platform::ui
