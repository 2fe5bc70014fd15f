/*
 * Runs a nested event loop on the UI thread under an application-wide event filter, which turns
 * input into LoopInput records for the caller's handler and stops it before a window sees it. The
 * loop alternates between checking its end conditions and handling queued events, so paints,
 * timers and posted calls go on while it waits. The filter is in place just for the time of the
 * loop. The geometry helpers after it answer in the same screen coordinates, with rectangles whose
 * right and bottom edges are exclusive.
 */
#include "platform/ui_modal_loop.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QWheelEvent>
#include <QWidget>

#include <cmath>

#include "platform/ui_application.h"
#include "platform/ui_painter_state.h"

namespace platform::ui {
namespace {
namespace ui_modal_loop_local {

// Qt reports mouse moves with no button, so a move ends in the default case and reads as left; a
// handler must look at the kind before the button.
MouseButton buttonOf(Qt::MouseButton button) {
  switch (button) {
    case Qt::RightButton: return MouseButton::right;
    case Qt::MiddleButton: return MouseButton::middle;
    case Qt::BackButton: return MouseButton::x1;
    case Qt::ForwardButton: return MouseButton::x2;
    default: return MouseButton::left;
  }
}

// Rounds down instead of cutting off, so that positions left of or above the primary screen stay
// on their own pixel: -0.5 becomes -1, where a plain cast would give 0.
Point screenPoint(const QPointF& global) {
  return {static_cast<int>(std::floor(global.x())), static_cast<int>(std::floor(global.y()))};
}

// Takes every input event, at the first object that sees it (the window system's window, or the
// widget a synthetic event was sent to).
class InputTrap : public QObject {
 public:
  // Keeps a reference to the caller's function, not a copy, so the function has to outlive the
  // trap.
  explicit InputTrap(const std::function<void(const LoopInput&)>& onInput) : onInput_(onInput) {}

  bool eventFilter(QObject* object, QEvent* event) override {
    LoopInput input;
    // Input caught at a QWindow, which is not a widget, carries a null window.
    input.window = object->isWidgetType() ? static_cast<QWidget*>(object) : nullptr;
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        input.kind = event->type() == QEvent::MouseMove            ? LoopInput::Kind::mouseMove
                     : event->type() == QEvent::MouseButtonRelease ? LoopInput::Kind::buttonUp
                                                                   : LoopInput::Kind::buttonDown;
        input.button = buttonOf(mouse->button());
        input.screen = screenPoint(mouse->globalPosition());
        break;
      }
      case QEvent::KeyPress:
      case QEvent::KeyRelease: {
        auto* key = static_cast<QKeyEvent*>(event);
        const KeyMessage message = toolkitKeyMessage(key);
        input.kind = event->type() == QEvent::KeyPress ? LoopInput::Kind::keyDown : LoopInput::Kind::keyUp;
        input.virtualKey = message.virtualKey;
        input.altDown = message.altDown;
        input.text = key->text().toStdU16String();
        break;
      }
      case QEvent::Wheel:
        input.kind = LoopInput::Kind::wheel;
        input.screen = screenPoint(static_cast<QWheelEvent*>(event)->globalPosition());
        break;
      // Deactivation goes to the application object, not to a window. It is reported as cancel and
      // then passed on, because the rest of the program has to learn of it too.
      case QEvent::ApplicationDeactivate:
        input.kind = LoopInput::Kind::cancel;
        break;
      // Swallowed without a report: Qt sends ShortcutOverride ahead of the key press itself, and
      // that press is what reaches the handler.
      case QEvent::ShortcutOverride:
      case QEvent::ContextMenu:
        return true;
      default:
        return false;
    }
    onInput_(input);
    // True ends the delivery. Qt asks the filter installed last first, so filters installed before
    // this one do not see the swallowed input either.
    return event->type() != QEvent::ApplicationDeactivate;
  }

 private:
  const std::function<void(const LoopInput&)>& onInput_;
};

}  // namespace ui_modal_loop_local
}  // namespace

ModalLoopEnd runModalInputLoop(WindowHandle owner, const std::function<void(const LoopInput&)>& onInput,
                               const std::function<bool()>& finished) {
  ensureApplication();
  // Turns null by itself when a handler or a posted call deletes the owner; the raw pointer is
  // then compared with null alone, to tell a lost owner from a loop started without one.
  QPointer<QWidget> ownerWidget = static_cast<QWidget*>(owner);
  ui_modal_loop_local::InputTrap trap(onInput);
  QCoreApplication::instance()->installEventFilter(&trap);
  ModalLoopEnd end = ModalLoopEnd::finished;
  for (;;) {
    // Checked first on each turn, so a pending quit wins over a lost owner and over finished().
    if (quitPending()) {
      end = ModalLoopEnd::quit;
      break;
    }
    if (owner != nullptr && ownerWidget.isNull()) {
      end = ModalLoopEnd::ownerGone;
      break;
    }
    // Asked before and after the posted events, since these may end the loop themselves. Without
    // the second check the wait below could block until some unrelated event arrives.
    if (finished()) break;
    QCoreApplication::sendPostedEvents();
    if (finished()) break;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  QCoreApplication::instance()->removeEventFilter(&trap);
  return end;
}

Point cursorPosition() {
  ensureApplication();
  const QPoint p = QCursor::pos();
  return {p.x(), p.y()};
}

Rect workAreaAt(Point screen) {
  ensureApplication();
  QScreen* found = QGuiApplication::screenAt(QPoint(screen.x, screen.y));
  if (found == nullptr) {
    // The nearest screen: the one whose area lies closest to the point.
    long long best = -1;
    // Distance is zero along an axis on which the point lies between the screen's edges. With a
    // screen of x 0 to 1919 and a point at x 2000, dx is 81. Squares are compared, in long long so
    // that large coordinates do not overflow; on a tie the earlier screen stays.
    for (QScreen* s : QGuiApplication::screens()) {
      const QRect g = s->geometry();
      const long long dx = screen.x < g.left() ? g.left() - screen.x : (screen.x > g.right() ? screen.x - g.right() : 0);
      const long long dy = screen.y < g.top() ? g.top() - screen.y : (screen.y > g.bottom() ? screen.y - g.bottom() : 0);
      const long long d = dx * dx + dy * dy;
      if (best < 0 || d < best) {
        best = d;
        found = s;
      }
    }
  }
  // Without a screen a fixed rectangle is returned, so callers get a usable size.
  if (found == nullptr) return {0, 0, 1024, 768};
  const QRect r = found->availableGeometry();
  // QRect::right() is left + width - 1, so the exclusive edges are computed from the width and
  // height.
  return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

Rect screenRectOf(WindowHandle window) {
  if (window == nullptr) return {};
  const QWidget* w = static_cast<QWidget*>(window);
  const QPoint origin = w->mapToGlobal(QPoint(0, 0));
  return {origin.x(), origin.y(), origin.x() + w->width(), origin.y() + w->height()};
}

}  // namespace platform::ui
