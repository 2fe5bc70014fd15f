/*
 * Implements the program's windows on Qt widgets, with handles that are plain widget pointers. A
 * host widget turns Qt's events into calls on the WindowEvents object given at creation, while the
 * exported functions take a handle, mostly ignore null, and act on the widget behind it. Two
 * application-wide event filters watch input without consuming it: one feeds the message hook, the
 * other keeps the table of held keys and delivers raw keyboard input. Capture, held keys,
 * foreground and test overrides are process-wide variables without locks, so the code belongs on
 * the UI thread. Rectangles change at this border between QRect's inclusive edges and the
 * program's exclusive ones.
 */
#include "platform/ui_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QMoveEvent>
#include <QPaintEvent>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>
#include <QGuiApplication>
#include <QStyleHints>
#include <QHelpEvent>
#include <QToolTip>
#include <QMetaObject>

#include <cmath>
#include <array>
#include <map>
#include <memory>
#include <utility>

#include "platform/ui_application.h"
#include "platform/ui_painter_state.h"
#include "platform/ui_tooltip.h"

namespace platform::ui {
namespace {
namespace ui_window_local {

// Name of the dynamic property that holds a widget's UI state bits; a widget without it reads as
// 0.
constexpr const char* kUiStateProperty = "halvaneUiState";

// A bare cast: null stays null, and nothing tells whether the widget still exists.
QWidget* widgetOf(WindowHandle window) { return static_cast<QWidget*>(window); }

// Built from the byte count, so a zero character inside the text does not cut it short.
std::string utf8Of(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Virtual keys of the characters that the layout decides (the system's US assignment).
unsigned virtualKeyOfCharacter(char16_t c) {
  // Both characters of a US key give the same code, since a virtual key names the key and not what
  // it types: ':' and ';' give kVkOem1, '!' gives '1'.
  switch (c) {
    case u';': case u':': return kVkOem1;
    case u'=': case u'+': return kVkOemPlus;
    case u',': case u'<': return kVkOemComma;
    case u'-': case u'_': return kVkOemMinus;
    case u'.': case u'>': return kVkOemPeriod;
    case u'/': case u'?': return kVkOem2;
    case u'`': case u'~': return kVkOem3;
    case u'[': case u'{': return kVkOem4;
    case u'\\': case u'|': return kVkOem5;
    case u']': case u'}': return kVkOem6;
    case u'\'': case u'"': return kVkOem7;
    case u'!': return '1';
    case u'@': return '2';
    case u'#': return '3';
    case u'$': return '4';
    case u'%': return '5';
    case u'^': return '6';
    case u'&': return '7';
    case u'*': return '8';
    case u'(': return '9';
    case u')': return '0';
    case u' ': return kVkSpace;
    default: break;
  }
  // Letters are named by their capital: 'c' gives 'C'.
  if (c >= u'a' && c <= u'z') return static_cast<unsigned>(c - u'a' + 'A');
  if (c >= u'A' && c <= u'Z') return static_cast<unsigned>(c);
  if (c >= u'0' && c <= u'9') return static_cast<unsigned>(c);
  // 0 stands for no known key; virtualKeyFor relies on it to try its next source.
  return 0;
}

}  // namespace ui_window_local
}  // namespace

// The one translation of key events, shared by the host widget, the keyboard watcher and the modal
// loop, so that they agree on the virtual key.
KeyMessage toolkitKeyMessage(const QKeyEvent* event) {
  KeyMessage key;
  key.virtualKey = virtualKeyFor(event->key(), (event->modifiers() & Qt::KeypadModifier) != 0,
                                 event->text().toStdU16String());
  key.repeat = event->isAutoRepeat();
  key.controlDown = (event->modifiers() & Qt::ControlModifier) != 0;
  key.shiftDown = (event->modifiers() & Qt::ShiftModifier) != 0;
  key.altDown = (event->modifiers() & Qt::AltModifier) != 0;
  key.text = ui_window_local::utf8Of(event->text());
  return key;
}

namespace {
namespace ui_window_local {

// --- The message hook -------------------------------------------------------------------------------

// Sees each message once, where the window system hands it to a top-level window.
class HookFilter : public QObject {
 public:
  explicit HookFilter(std::function<void(const QueuedMessage&)> hook) : hook_(std::move(hook)) {}

  bool eventFilter(QObject* object, QEvent* event) override {
    // An application-wide filter meets the same input again when Qt passes it from the QWindow to
    // a widget. Taking it at the QWindow alone keeps one click from being reported twice.
    if (!object->isWindowType()) return false;
    QueuedMessage message;
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const bool twice = event->type() == QEvent::MouseButtonDblClick;
        switch (mouse->button()) {
          case Qt::LeftButton: message.message = twice ? kWmLButtonDblClk : kWmLButtonDown; break;
          case Qt::RightButton: message.message = twice ? kWmRButtonDblClk : kWmRButtonDown; break;
          case Qt::MiddleButton: message.message = twice ? kWmMButtonDblClk : kWmMButtonDown; break;
          // Back, forward and other extra buttons share one message, also for a double click.
          default: message.message = kWmXButtonDown; break;
        }
        // A mouse message names the innermost child under the pointer, a key message the widget
        // with the focus.
        message.window = targetOf(static_cast<QWindow*>(object), mouse->position().toPoint());
        fillModifiers(message, mouse->modifiers());
        break;
      }
      case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        // A key pressed with Alt held counts as a system key, as on Windows.
        message.message = (key->modifiers() & Qt::AltModifier) ? kWmSysKeyDown : kWmKeyDown;
        message.virtualKey = virtualKeyFor(key->key(), (key->modifiers() & Qt::KeypadModifier) != 0,
                                           key->text().toStdU16String());
        message.repeat = key->isAutoRepeat();
        message.window = QApplication::focusWidget() != nullptr ? QApplication::focusWidget()
                                                                : topLevelOf(static_cast<QWindow*>(object));
        fillModifiers(message, key->modifiers());
        break;
      }
      // Releases, moves and wheel turns are not reported to the hook.
      default:
        return false;
    }
    // The hook just watches: returning false lets the event go on to its window whatever the hook
    // did.
    if (hook_) hook_(message);
    return false;
  }

 private:
  static void fillModifiers(QueuedMessage& message, Qt::KeyboardModifiers modifiers) {
    message.controlDown = (modifiers & Qt::ControlModifier) != 0;
    message.shiftDown = (modifiers & Qt::ShiftModifier) != 0;
    message.altDown = (modifiers & Qt::AltModifier) != 0;
  }
  // Null when the QWindow belongs to no top-level widget; the message is then reported without a
  // window.
  static QWidget* topLevelOf(QWindow* window) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->windowHandle() == window) return w;
    }
    return nullptr;
  }
  // childAt answers null where no child lies under the point, which means the top-level widget
  // itself.
  static QWidget* targetOf(QWindow* window, QPoint position) {
    QWidget* top = topLevelOf(window);
    if (top == nullptr) return nullptr;
    QWidget* child = top->childAt(position);
    return child != nullptr ? child : top;
  }

  std::function<void(const QueuedMessage&)> hook_;
};

// One hook per thread. The filter is owned here, so it has to be taken off the application before
// it is replaced or reset.
thread_local std::unique_ptr<HookFilter> t_hook;
// Counts the calls of changeUiState with a window, whether or not they altered a bit.
unsigned g_uiStateChanges = 0;

// --- Windows ------------------------------------------------------------------------------------------

QPointer<QWidget> g_capture;

// The widget behind a window handle. It keeps a reference to its WindowEvents, which must
// therefore outlive it, and hands input, paint, timer and state changes to that object.
class HostWidget : public QWidget {
 public:
  HostWidget(WindowEvents& events, const WindowOptions& options)
      : QWidget(widgetOf(options.parent), flagsFor(options.kind)), events_(events) {
    // Qt leaves the background alone, so the paint handler has to cover the whole rectangle it is
    // given.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Without tracking, Qt reports moves only while a button is down.
    setMouseTracking(true);
    const bool takesNoFocus = options.kind == WindowKind::tooltip || options.kind == WindowKind::tool;
    setFocusPolicy(takesNoFocus ? Qt::NoFocus : Qt::StrongFocus);
    if (options.kind == WindowKind::tool) setAttribute(Qt::WA_ShowWithoutActivating);
    setAcceptDrops(options.acceptFiles);
    if (!options.title.empty()) setWindowTitle(QString::fromUtf8(options.title.data(), static_cast<qsizetype>(options.title.size())));
    // Sizes are raised to at least 1, so an empty or inverted rectangle still makes a valid
    // window.
    setGeometry(options.bounds.left, options.bounds.top, std::max(options.bounds.width(), 1),
                std::max(options.bounds.height(), 1));
  }
  ~HostWidget() override {
    // Cleared without captureLost: the window is going away, so its events object is not called
    // for it.
    if (g_capture == this) g_capture = nullptr;
  }

  // The timer for an id is made and connected at its first use; a later call with the same id
  // restarts it with the new interval and adds no second connection.
  void setTimer(unsigned id, unsigned milliseconds) {
    auto& timer = timers_[id];
    if (!timer) {
      timer = std::make_unique<QTimer>(this);
      QObject::connect(timer.get(), &QTimer::timeout, this, [this, id] { events_.timer(id); });
    }
    // QTimer takes an int, so larger values are cut to its maximum instead of turning negative.
    timer->start(static_cast<int>(std::min(milliseconds, 0x7FFFFFFFu)));
  }
  void killTimer(unsigned id) { timers_.erase(id); }
  // Keeps the outer rectangle: the client area is the rectangle less the frame, now and once more
  // when the window system tells the frame after showing the window.
  void placeOuter(const QRect& outer) {
    outerRequest_ = outer;
    applyOuterRequest();
  }
  // An explicit placement replaces a pending outer rectangle.
  void forgetOuterRequest() { outerRequest_.reset(); }
  void notifyCaptureLost() { events_.captureLost(); }
  // Shared by the widget's own leave event and by the enter event of a child, so the parent drops
  // its tip and hover state in both cases.
  void pointerLeft() {
    hideToolTip(toolTipControlOf(this));
    events_.mouseLeave();
  }
  void deliverCommand(unsigned id) { events_.command(id); }
  void deliverRawKeyboard(const RawKeyboardInput& input) { events_.rawKeyboard(input); }

 protected:
  bool event(QEvent* event) override {
    // Tab reaches the window as a key like any other (no focus chain of the toolkit).
    if (event->type() == QEvent::KeyPress) {
      // Handled before QWidget::event, which would take Tab and Backtab to move the focus.
      keyPressEvent(static_cast<QKeyEvent*>(event));
      return true;
    }
    if (event->type() == QEvent::ToolTip) {
      auto* help = static_cast<QHelpEvent*>(event);
      // The text is asked for at the pointer's position in the window; an empty answer means there
      // is no tool there.
      const std::string text = events_.toolTip({help->pos().x(), help->pos().y()});
      // A window with its own tooltip control uses that box; the others fall back on Qt's shared
      // one. An empty text hides whichever is in use.
      if (WindowHandle tip = toolTipControlOf(this)) {
        showToolTip(tip, text, {help->globalPos().x(), help->globalPos().y()});
        if (text.empty()) event->ignore();
        return true;
      }
      if (text.empty()) {
        QToolTip::hideText();
        event->ignore();
      } else {
        QToolTip::showText(help->globalPos(), QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), this);
      }
      return true;
    }
    if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate) {
      // Activation is also a hint that a window manager has just framed the window, so a pending
      // outer rectangle is looked at again.
      events_.activated(event->type() == QEvent::WindowActivate);
      // A window manager that comes up after the window showed frames it and activates it.
      if (outerRequest_) checkOuterRequestSoon();
    }
    return QWidget::event(event);
  }

  void paintEvent(QPaintEvent* event) override {
    // The painter state is declared before the context that uses it and so is destroyed after it;
    // the painting ends before the handler returns.
    PainterState state(this);
    Dc dc(state);
    const QRect r = event->rect();
    events_.paint(dc, Rect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()});
  }

  void resizeEvent(QResizeEvent*) override {
    // Comes first because it may change the geometry again; the size reported next is then the
    // corrected one.
    checkOuterRequest();
    events_.resized(width(), height());
  }
  void moveEvent(QMoveEvent*) override { checkOuterRequest(); }

  void keyPressEvent(QKeyEvent* event) override { events_.keyDown(keyMessage(event)); }
  void keyReleaseEvent(QKeyEvent* event) override {
    if (event->isAutoRepeat()) return;  // a held key repeats its key-down only
    events_.keyUp(keyMessage(event));
  }

  void mousePressEvent(QMouseEvent* event) override {
    // A press ends the tip, as the user has begun to act on the tool.
    hideToolTip(toolTipControlOf(this));
    events_.mouseDown(mouseMessage(event));
  }
  // In Qt the second press of a double click arrives here instead of as a press, so mouseDown does
  // not run for it.
  void mouseDoubleClickEvent(QMouseEvent* event) override { events_.mouseDoubleClick(mouseMessage(event)); }
  void mouseReleaseEvent(QMouseEvent* event) override { events_.mouseUp(mouseMessage(event)); }
  void mouseMoveEvent(QMouseEvent* event) override {
    // A shown tip stays while the pointer stays on its tool.
    if (WindowHandle tip = toolTipControlOf(this); tip != nullptr && !shownToolTip(tip).empty()) {
      const QPoint p = event->position().toPoint();
      // A tool is recognised by its text: moving to a spot with another text, or none, hides the
      // tip, while two neighbours with the same text keep it.
      if (events_.toolTip({p.x(), p.y()}) != shownToolTip(tip)) hideToolTip(tip);
    }
    events_.mouseMove(mouseMessage(event));
  }
  void leaveEvent(QEvent*) override { pointerLeft(); }
  // The pointer in a child window has left the parent's own client area, as the window system tells
  // it; the toolkit tells only the child.
  void enterEvent(QEnterEvent* event) override {
    // Applies to real children only. A popup or tool window is a window of its own, and entering
    // it does not count as leaving its parent here.
    if (HostWidget* parent = isWindow() ? nullptr : dynamic_cast<HostWidget*>(parentWidget())) parent->pointerLeft();
    QWidget::enterEvent(event);
  }

  void wheelEvent(QWheelEvent* event) override {
    WheelMessage wheel;
    // The toolkit measures in eighths of a degree: one notch is 120, as the program counts it.
    wheel.delta = event->angleDelta().y();
    // A purely horizontal turn has no vertical part and is dropped.
    if (wheel.delta == 0) return;
    wheel.position = {static_cast<int>(std::floor(event->position().x())),
                      static_cast<int>(std::floor(event->position().y()))};
    wheel.screenPosition = {static_cast<int>(std::floor(event->globalPosition().x())),
                            static_cast<int>(std::floor(event->globalPosition().y()))};
    wheel.controlDown = (event->modifiers() & Qt::ControlModifier) != 0;
    wheel.shiftDown = (event->modifiers() & Qt::ShiftModifier) != 0;
    events_.wheel(wheel);
  }

  void dragEnterEvent(QDragEnterEvent* event) override {
    // Qt sends the drop only to a widget that accepted the drag, so drags without a local file are
    // refused from the start.
    if (firstLocalFile(event->mimeData())) event->acceptProposedAction();
  }
  void dragMoveEvent(QDragMoveEvent* event) override {
    if (firstLocalFile(event->mimeData())) event->acceptProposedAction();
  }
  void dropEvent(QDropEvent* event) override {
    // One file is reported per drop, the first local one; further files are ignored.
    if (const std::optional<std::filesystem::path> file = firstLocalFile(event->mimeData())) {
      event->acceptProposedAction();
      events_.fileDropped(*file);
    }
  }

  void closeEvent(QCloseEvent* event) override {
    // The events object decides. Accepting makes Qt hide the window; the widget lives on until
    // destroyWindow or the deletion of its parent.
    if (events_.closeRequested()) {
      event->accept();
    } else {
      event->ignore();
    }
  }

  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    // A request made before the window was shown could not know the frame, so the watch starts
    // here.
    if (outerRequest_) watchFrame();
    // The native window exists once the widget is shown, and may be absent for a child. The flag
    // keeps later shows from connecting a second time, which would report each screen change
    // twice.
    if (!screenWatched_ && windowHandle() != nullptr) {
      screenWatched_ = true;
      QObject::connect(windowHandle(), &QWindow::screenChanged, this,
                       [this](QScreen*) { events_.dpiChanged(dpiForWindow(this)); });
    }
  }

 private:
  // The frameless kinds get no margins from frameMargins. The tool kind also refuses the focus, so
  // clicking it leaves the keyboard where it was.
  static Qt::WindowFlags flagsFor(WindowKind kind) {
    switch (kind) {
      case WindowKind::topLevel: return Qt::Window;
      case WindowKind::child: return Qt::Widget;
      case WindowKind::popup: return Qt::Popup | Qt::FramelessWindowHint;
      case WindowKind::tooltip: return Qt::ToolTip | Qt::FramelessWindowHint;
      case WindowKind::tool: return Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus;
    }
    return Qt::Window;
  }

  static std::optional<std::filesystem::path> firstLocalFile(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls()) return std::nullopt;
    // Web addresses and other URLs that name no local file are passed over.
    for (const QUrl& url : data->urls()) {
      if (url.isLocalFile()) return std::filesystem::path(utf8Of(url.toLocalFile()));
    }
    return std::nullopt;
  }

  static KeyMessage keyMessage(QKeyEvent* event) { return toolkitKeyMessage(event); }

  // A move carries no button and so reads as left. Positions are rounded down, so -0.5, just
  // outside the window, becomes -1 and not 0.
  static MouseMessage mouseMessage(QMouseEvent* event) {
    MouseMessage mouse;
    switch (event->button()) {
      case Qt::RightButton: mouse.button = MouseButton::right; break;
      case Qt::MiddleButton: mouse.button = MouseButton::middle; break;
      case Qt::BackButton: mouse.button = MouseButton::x1; break;
      case Qt::ForwardButton: mouse.button = MouseButton::x2; break;
      default: mouse.button = MouseButton::left; break;
    }
    mouse.position = {static_cast<int>(std::floor(event->position().x())),
                      static_cast<int>(std::floor(event->position().y()))};
    mouse.controlDown = (event->modifiers() & Qt::ControlModifier) != 0;
    mouse.shiftDown = (event->modifiers() & Qt::ShiftModifier) != 0;
    mouse.altDown = (event->modifiers() & Qt::AltModifier) != 0;
    return mouse;
  }

  void applyOuterRequest() {
    // A copy, because setGeometry can bring move and resize events that come back here and clear
    // the request.
    const QRect outer = *outerRequest_;
    const FrameMargins m = frameMargins(this);
    // Stored before setGeometry: the events it causes run checkOuterRequest, which finds the
    // margins unchanged and does not apply them again without end.
    appliedMargins_ = m;
    // The client area is the outer rectangle less the frame. An outer rectangle at (100, 50) of
    // 800 x 600 with margins 4, 30, 4, 4 puts the client at (104, 80) with 792 x 566.
    setGeometry(outer.left() + m.left, outer.top() + m.top, std::max(outer.width() - m.left - m.right, 1),
                std::max(outer.height() - m.top - m.bottom, 1));
    // Margins of zero may just mean that no frame has been reported yet, so they leave the request
    // pending.
    if (!(m == FrameMargins{})) outerRequest_.reset();  // the frame is known: the placement is final
  }
  void checkOuterRequest() {
    // A hidden, maximized or minimized window is left alone: the request is for the normal state
    // and stays pending until the window is back in it.
    if (!outerRequest_ || !isVisible() || windowState() != Qt::WindowNoState) return;
    // Acts only when the frame differs from the one last used, so repeated checks do not move the
    // window.
    if (!(frameMargins(this) == appliedMargins_)) applyOuterRequest();
  }
  // Queued, so that the look at the frame comes after the event being handled is finished.
  void checkOuterRequestSoon() {
    QPointer<HostWidget> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
          if (self) self->checkOuterRequest();
        },
        Qt::QueuedConnection);
  }
  // The window system frames a shown window a turn or two later, or much later when its window
  // manager is still starting or busy, and tells nobody when the frame's size is known: until it is
  // (or a placement replaces the request), the frame is looked at on every turn of a timer.
  void watchFrame() {
    // One timer is made and reused. Each show with a pending request sets the count back and gives
    // the window system another full period.
    if (!frameWatch_) {
      frameWatch_ = std::make_unique<QTimer>(this);
      QObject::connect(frameWatch_.get(), &QTimer::timeout, this, [this] {
        // Stops when the placement is settled or replaced, or after 600 checks at 100 ms each, so
        // a window that gets no frame does not keep the timer running.
        if (!outerRequest_ || ++frameChecks_ > kFrameChecks) {
          frameWatch_->stop();
          return;
        }
        checkOuterRequest();
      });
    }
    frameChecks_ = 0;
    checkOuterRequestSoon();
    frameWatch_->start(kFrameCheckMs);
  }

  static constexpr int kFrameCheckMs = 100;
  static constexpr int kFrameChecks = 600;  // a minute

  // Not owned; it must stay alive as long as the widget, since timers and queued calls use it too.
  WindowEvents& events_;
  // The timers also have the widget as Qt parent. The map is destroyed before the base class
  // deletes its children, and a deleted timer leaves its parent's list, so none is freed twice.
  std::map<unsigned, std::unique_ptr<QTimer>> timers_;
  bool screenWatched_ = false;
  // The outer rectangle asked for while its frame is not yet known; empty when nothing is pending.
  std::optional<QRect> outerRequest_;
  // The margins that the last placement took off, compared with the current ones to see whether
  // the frame has changed.
  FrameMargins appliedMargins_;
  std::unique_ptr<QTimer> frameWatch_;
  int frameChecks_ = 0;
};

// Null for a null handle and for widgets of other classes; functions that need the host's own
// methods then do nothing.
HostWidget* hostOf(WindowHandle window) { return dynamic_cast<HostWidget*>(widgetOf(window)); }

}  // namespace ui_window_local
}  // namespace

// Tries the fixed keys first and the characters last. Keypad keys come before everything, since Qt
// gives the keypad's 5 the same key code as the 5 of the upper row and tells them apart by the
// flag alone.
unsigned virtualKeyFor(int toolkitKey, bool keypad, std::u16string_view text) {
  if (keypad) {
    if (toolkitKey >= Qt::Key_0 && toolkitKey <= Qt::Key_9) return kVkNumpad0 + static_cast<unsigned>(toolkitKey - Qt::Key_0);
    switch (toolkitKey) {
      case Qt::Key_Asterisk: return kVkMultiply;
      case Qt::Key_Plus: return kVkAdd;
      case Qt::Key_Minus: return kVkSubtract;
      case Qt::Key_Period: case Qt::Key_Comma: return kVkDecimal;
      case Qt::Key_Slash: return kVkDivide;
      case Qt::Key_Enter: return kVkReturn;
      // Other keypad keys go on to the general table; with Num Lock off the keypad sends Home,
      // arrows and the like, which are found there.
      default: break;
    }
  }
  // Qt's codes for letters and digits are the ASCII capitals and digits, the same values as the
  // virtual keys.
  if (toolkitKey >= Qt::Key_A && toolkitKey <= Qt::Key_Z) return static_cast<unsigned>(toolkitKey);
  if (toolkitKey >= Qt::Key_0 && toolkitKey <= Qt::Key_9) return static_cast<unsigned>(toolkitKey);
  if (toolkitKey >= Qt::Key_F1 && toolkitKey <= Qt::Key_F24) return kVkF1 + static_cast<unsigned>(toolkitKey - Qt::Key_F1);
  switch (toolkitKey) {
    case Qt::Key_Escape: return kVkEscape;
    // Qt turns Shift+Tab into a key of its own; it is still the Tab key, and the message's shift
    // flag tells the difference.
    case Qt::Key_Tab: case Qt::Key_Backtab: return kVkTab;
    case Qt::Key_Backspace: return kVkBack;
    case Qt::Key_Return: case Qt::Key_Enter: return kVkReturn;
    case Qt::Key_Insert: return kVkInsert;
    case Qt::Key_Delete: return kVkDelete;
    case Qt::Key_Pause: return kVkPause;
    case Qt::Key_Print: return kVkSnapshot;
    case Qt::Key_Home: return kVkHome;
    case Qt::Key_End: return kVkEnd;
    case Qt::Key_Left: return kVkLeft;
    case Qt::Key_Up: return kVkUp;
    case Qt::Key_Right: return kVkRight;
    case Qt::Key_Down: return kVkDown;
    case Qt::Key_PageUp: return kVkPrior;
    case Qt::Key_PageDown: return kVkNext;
    case Qt::Key_Shift: return kVkShift;
    case Qt::Key_Control: return kVkControl;
    case Qt::Key_Alt: case Qt::Key_AltGr: return kVkMenu;
    case Qt::Key_Meta: case Qt::Key_Super_L: return kVkLWin;
    case Qt::Key_Menu: return kVkApps;
    case Qt::Key_CapsLock: return kVkCapital;
    case Qt::Key_NumLock: return kVkNumLock;
    case Qt::Key_ScrollLock: return kVkScroll;
    case Qt::Key_Space: return kVkSpace;
    default: break;
  }
  // Layout-dependent keys: by the character they type, else by the toolkit's character code.
  if (!text.empty()) {
    // Only the first character counts. One outside the US table gives 0, and the toolkit's key
    // code is tried instead.
    if (const unsigned vk = ui_window_local::virtualKeyOfCharacter(text.front())) return vk;
  }
  // Codes below 0x10000 are characters; Qt's special keys start far above, and casting them to
  // char16_t would produce an unrelated character.
  if (toolkitKey > 0 && toolkitKey < 0x10000) return ui_window_local::virtualKeyOfCharacter(static_cast<char16_t>(toolkitKey));
  return 0;
}

// Replaces the thread's earlier hook. The old filter is taken off the application before the
// assignment destroys it. False means there is no application to watch.
bool installMessageHook(std::function<void(const QueuedMessage&)> hook) {
  ensureApplication();
  if (QCoreApplication::instance() == nullptr) return false;
  if (ui_window_local::t_hook) QCoreApplication::instance()->removeEventFilter(ui_window_local::t_hook.get());
  ui_window_local::t_hook = std::make_unique<ui_window_local::HookFilter>(std::move(hook));
  QCoreApplication::instance()->installEventFilter(ui_window_local::t_hook.get());
  return true;
}

bool hasMessageHook() { return ui_window_local::t_hook != nullptr; }

void removeMessageHook() {
  // The application may already be gone at shutdown; then the filter is just freed.
  if (ui_window_local::t_hook && QCoreApplication::instance() != nullptr) QCoreApplication::instance()->removeEventFilter(ui_window_local::t_hook.get());
  ui_window_local::t_hook.reset();
}

// A top-level window is its own root.
WindowHandle rootWindow(WindowHandle window) {
  if (window == nullptr) return nullptr;
  return ui_window_local::widgetOf(window)->window();
}

unsigned uiState(WindowHandle window) {
  if (window == nullptr) return 0;
  return ui_window_local::widgetOf(window)->property(ui_window_local::kUiStateProperty).toUInt();
}

// Changes the state for the whole tree, whichever of its windows is named. With state 1, setting
// bits 2 gives 3, and clearing bits 1 from that gives 2. Another action leaves the bits as they
// are but still counts and repaints.
void changeUiState(WindowHandle window, unsigned action, unsigned bits) {
  if (window == nullptr) return;
  ++ui_window_local::g_uiStateChanges;
  QWidget* root = ui_window_local::widgetOf(window)->window();
  auto apply = [&](QWidget* w) {
    unsigned state = w->property(ui_window_local::kUiStateProperty).toUInt();
    if (action == kUisSet) state |= bits;
    if (action == kUisClear) state &= ~bits;
    w->setProperty(ui_window_local::kUiStateProperty, state);
    w->update();
  };
  apply(root);
  // The search goes through the object tree at any depth, so windows owned by the root are changed
  // along with its children.
  for (QWidget* child : root->findChildren<QWidget*>()) apply(child);
}

unsigned uiStateChangeCount() { return ui_window_local::g_uiStateChanges; }

// Checks for an application first, so it can be asked before one exists.
WindowHandle focusWindow() { return QApplication::instance() != nullptr ? QApplication::focusWidget() : nullptr; }

void setFocus(WindowHandle window) {
  if (window != nullptr) ui_window_local::widgetOf(window)->setFocus(Qt::OtherFocusReason);
}

// The flag has no effect here. The paint comes later from the event loop, and several requests
// before it are merged into one.
void invalidate(WindowHandle window, bool) {
  if (window != nullptr) ui_window_local::widgetOf(window)->update();
}

void invalidateRect(WindowHandle window, const Rect& rect) {
  if (window != nullptr && !rect.empty()) ui_window_local::widgetOf(window)->update(toQRect(rect));
}

// Repaints the window outside the kept rectangle. The paint handler is given the bounding box of
// that region, which may cover the kept part again; Qt clips the drawing to the region.
void invalidateExcept(WindowHandle window, const Rect& kept) {
  if (window == nullptr) return;
  QWidget* const widget = ui_window_local::widgetOf(window);
  widget->update(QRegion(widget->rect()).subtracted(QRegion(toQRect(kept))));
}

// The new window is hidden until showWindow. One with a parent is deleted with that parent; one
// without has to be ended with destroyWindow.
WindowHandle createWindow(WindowEvents& events, const WindowOptions& options) {
  ensureApplication();
  return new ui_window_local::HostWidget(events, options);
}

// Deletes at once, together with all child widgets, so every handle to them is dead afterwards.
// The capture is dropped first and no captureLost is sent.
void destroyWindow(WindowHandle window) {
  if (window == nullptr) return;
  if (ui_window_local::g_capture == ui_window_local::widgetOf(window)) ui_window_local::g_capture = nullptr;
  delete ui_window_local::widgetOf(window);
}

bool isWindow(WindowHandle window) {
  // The handle is compared, never followed: it may name a window that is gone.
  return window != nullptr && QApplication::instance() != nullptr &&
         QApplication::allWidgets().contains(static_cast<QWidget*>(window));
}

void showWindow(WindowHandle window, bool show) {
  if (window != nullptr) ui_window_local::widgetOf(window)->setVisible(show);
}

bool isWindowVisible(WindowHandle window) { return window != nullptr && ui_window_local::widgetOf(window)->isVisible(); }

// The bounds are those of the client area. The pending outer rectangle is dropped first, or a
// later frame check would move the window back to it.
void moveWindow(WindowHandle window, const Rect& bounds) {
  if (ui_window_local::HostWidget* host = ui_window_local::hostOf(window)) host->forgetOuterRequest();
  if (window != nullptr) {
    ui_window_local::widgetOf(window)->setGeometry(bounds.left, bounds.top, std::max(bounds.width(), 1), std::max(bounds.height(), 1));
  }
}

// The origin is always (0, 0); use clientToScreen for the place on the screen. A null window gives
// an empty rectangle.
Rect clientRect(WindowHandle window) {
  if (window == nullptr) return {};
  const QWidget* w = ui_window_local::widgetOf(window);
  return {0, 0, w->width(), w->height()};
}

void setWindowTitle(WindowHandle window, std::string_view title) {
  if (window != nullptr) ui_window_local::widgetOf(window)->setWindowTitle(QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())));
}

// Paints the window and its children into a bitmap of the client size by way of their normal paint
// events.
Bitmap renderWindow(WindowHandle window) {
  const Rect r = clientRect(window);
  Bitmap bitmap(r.width(), r.height());
  if (window != nullptr) ui_window_local::widgetOf(window)->render(&bitmap.impl().image);
  return bitmap;
}

// Setting the same window again does nothing, so it gets no false captureLost. Null takes the
// capture away from the present holder.
void setCapture(WindowHandle window) {
  QWidget* previous = ui_window_local::g_capture.data();
  if (previous == ui_window_local::widgetOf(window)) return;
  ui_window_local::g_capture = ui_window_local::widgetOf(window);
  // Sent after the change, so a handler that asks captureWindow already sees the new holder.
  if (ui_window_local::HostWidget* host = ui_window_local::hostOf(previous)) host->notifyCaptureLost();
}

// The holder is told even when it releases the capture itself. The record is cleared first, so a
// handler that calls releaseCapture again finds nothing to release and the calls do not nest
// further.
void releaseCapture() {
  QWidget* previous = ui_window_local::g_capture.data();
  ui_window_local::g_capture = nullptr;
  if (ui_window_local::HostWidget* host = ui_window_local::hostOf(previous)) host->notifyCaptureLost();
}

WindowHandle captureWindow() { return ui_window_local::g_capture.data(); }

void setCursor(WindowHandle window, CursorShape shape) {
  if (window == nullptr) return;
  // Also the result for a value that the switch does not list.
  Qt::CursorShape q = Qt::ArrowCursor;
  switch (shape) {
    case CursorShape::arrow: q = Qt::ArrowCursor; break;
    case CursorShape::hand: q = Qt::PointingHandCursor; break;
    case CursorShape::ibeam: q = Qt::IBeamCursor; break;
    case CursorShape::wait: q = Qt::WaitCursor; break;
    case CursorShape::cross: q = Qt::CrossCursor; break;
    case CursorShape::sizeAll: q = Qt::SizeAllCursor; break;
    case CursorShape::sizeWE: q = Qt::SizeHorCursor; break;
    case CursorShape::sizeNS: q = Qt::SizeVerCursor; break;
  }
  ui_window_local::widgetOf(window)->setCursor(QCursor(q));
}

void setTimer(WindowHandle window, unsigned id, unsigned milliseconds) {
  if (ui_window_local::HostWidget* host = ui_window_local::hostOf(window)) host->setTimer(id, milliseconds);
}

void killTimer(WindowHandle window, unsigned id) {
  if (ui_window_local::HostWidget* host = ui_window_local::hostOf(window)) host->killTimer(id);
}

// 0 for no window, but 96 when the screen or its value is unknown; callers that divide or scale
// have to expect the 0. Fractions are rounded: 95.8 gives 96.
unsigned dpiForWindow(WindowHandle window) {
  if (window == nullptr) return 0;
  const QScreen* screen = ui_window_local::widgetOf(window)->screen();
  if (screen == nullptr) return 96;
  const double dpi = screen->logicalDotsPerInch();
  return dpi > 0 ? static_cast<unsigned>(std::lround(dpi)) : 96;
}

void setClipboardText(std::string_view text) {
  ensureApplication();
  QGuiApplication::clipboard()->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

// No text on the clipboard gives nullopt, which is different from a text that is empty.
std::optional<std::string> clipboardText() {
  ensureApplication();
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (data == nullptr || !data->hasText()) return std::nullopt;
  return ui_window_local::utf8Of(data->text());
}

// --- Keyboard state and raw keyboard input -----------------------------------------------------------

namespace {
namespace ui_window_local {

// Held keys by virtual key. The watcher fills it, and that is installed by
// registerRawKeyboardDevice; before that call just the test setter writes here.
std::array<bool, 256> g_keyHeld{};
// The window that gets raw keyboard input. It turns null when that window is destroyed; the held
// keys are tracked all the same.
QPointer<QWidget> g_rawKeyboardTarget;
QPointer<QWidget> g_foregroundForTesting;
// Kept apart from the pointer, so that when a test's window is destroyed the answer becomes null
// and not the real foreground window.
bool g_foregroundOverridden = false;
// The top-level window that the window system last handed a key press to. Without a window manager
// (a bare X server) no window is ever made active, yet the keyboard's input goes to a window: that
// window is the one in front for the keyboard until the application is deactivated.
QPointer<QWidget> g_keyboardWindow;

QWidget* topLevelWidgetOf(QObject* window) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->windowHandle() == window) return w;
  }
  return nullptr;
}

// Make codes of the keys that the US layout's virtual keys sit on (scan code set 1); 0 for none.
unsigned short makeCodeOfVirtualKey(unsigned vk, bool& e0) {
  e0 = false;
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Runs parallel to kLetters, so the two must keep the same order: 'C' is at index 2 and gives
  // 46. The codes follow the places of the keys, not the alphabet.
  static constexpr unsigned short kLetterCodes[] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                                    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
  for (int i = 0; i < 26; ++i) {
    if (vk == static_cast<unsigned>(kLetters[i])) return kLetterCodes[i];
  }
  // '1' gives 2 and '9' gives 10; '0' sits to the right of 9 on the keyboard and follows with 11.
  if (vk >= '1' && vk <= '9') return static_cast<unsigned short>(vk - '1' + 2);
  if (vk == '0') return 11;
  // F1 to F10 run from 59 to 68. F11 and F12 lie outside that run and are listed in the switch as
  // 87 and 88.
  if (vk >= kVkF1 && vk < kVkF1 + 10) return static_cast<unsigned short>(59 + (vk - kVkF1));
  switch (vk) {
    case kVkEscape: return 1;
    case kVkTab: return 15;
    case kVkReturn: return 28;
    case kVkControl: return 29;
    case kVkShift: return 42;
    case kVkMenu: return 56;
    case kVkSpace: return 57;
    case kVkOem4: return 26;
    case kVkOem6: return 27;
    case kVkOem2: return 53;
    case kVkF1 + 10: return 87;
    case kVkF1 + 11: return 88;
    default: break;
  }
  // The keys in the next switch share their codes with the keypad, and the prefix tells them
  // apart. It is taken back below when the key is in neither list.
  e0 = true;
  switch (vk) {
    case kVkHome: return 0x47;
    case kVkUp: return 0x48;
    case kVkPrior: return 0x49;
    case kVkLeft: return 0x4B;
    case kVkRight: return 0x4D;
    case kVkEnd: return 0x4F;
    case kVkDown: return 0x50;
    case kVkNext: return 0x51;
    case kVkInsert: return 0x52;
    case kVkDelete: return 0x53;
    default: break;
  }
  e0 = false;
  return 0;
}

// Sees each key press and release once, where the window system hands it to a top-level window.
class KeyboardWatcher : public QObject {
 public:
  bool eventFilter(QObject* object, QEvent* event) override {
    const QEvent::Type type = event->type();
    // Keys released while another program is active are not seen here, and would otherwise count
    // as held for good. This event goes to the application object, so it is handled before the
    // test for a window.
    if (type == QEvent::ApplicationDeactivate) {
      clearHeldKeys();
      g_keyboardWindow = nullptr;
      return false;
    }
    if ((type != QEvent::KeyPress && type != QEvent::KeyRelease) || !object->isWindowType()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (type == QEvent::KeyPress) g_keyboardWindow = topLevelWidgetOf(object);
    const KeyMessage message = toolkitKeyMessage(key);
    const bool released = type == QEvent::KeyRelease;
    // A held key can arrive as pairs of release and press; skipping the repeated releases keeps it
    // marked as held.
    if (released && key->isAutoRepeat()) return false;
    // An unknown key has the code 0 and is not recorded; the upper limit is the size of the table.
    if (message.virtualKey > 0 && message.virtualKey < 256) g_keyHeld[message.virtualKey] = !released;
    if (HostWidget* target = hostOf(g_rawKeyboardTarget.data())) {
      // Repeated presses are delivered again as presses. A key without a make code is not
      // delivered, since the receiver could not tell which one it was.
      const RawKeyboardInput raw = rawKeyboardInputFor(key->nativeScanCode(), message.virtualKey, released);
      if (raw.makeCode != 0) target->deliverRawKeyboard(raw);
    }
    // The event goes on, so the focused window still gets its normal key message.
    return false;
  }
};

// Made once, at the first registration that finds an application, and kept from then on.
KeyboardWatcher* g_keyboardWatcher = nullptr;

void ensureKeyboardWatcher() {
  if (g_keyboardWatcher != nullptr || QCoreApplication::instance() == nullptr) return;
  g_keyboardWatcher = new KeyboardWatcher;
  QCoreApplication::instance()->installEventFilter(g_keyboardWatcher);
}

bool modifierHeld(unsigned vk, Qt::KeyboardModifiers modifiers) {
  if (vk == kVkShift) return (modifiers & Qt::ShiftModifier) != 0;
  if (vk == kVkControl) return (modifiers & Qt::ControlModifier) != 0;
  // Stands for Alt: the callers pass just Shift, Control and Menu.
  return (modifiers & Qt::AltModifier) != 0;
}

}  // namespace ui_window_local
}  // namespace

// Prefers the window system's own scan code, which names the physical key whatever the layout, and
// falls back on the US position of the virtual key.
RawKeyboardInput rawKeyboardInputFor(unsigned nativeScanCode, unsigned virtualKey, bool released) {
  RawKeyboardInput raw;
  raw.virtualKey = virtualKey;
  raw.flags = released ? kRiKeyBreak : 0;
  // The X window system numbers keys as the kernel's key codes plus 8; codes up to 88 are the set 1
  // make codes themselves, the keys above them carry the E0 prefix.
  const bool native = nativeScanCode > 8 && QGuiApplication::platformName() == QLatin1String("xcb");
  // Native codes are used on X11 alone, because other platforms number their keys differently.
  // There 38 becomes 30, the code of the A key.
  const unsigned code = native ? nativeScanCode - 8 : 0;
  if (code >= 1 && code <= 88) {
    raw.makeCode = static_cast<unsigned short>(code);
    return raw;
  }
  bool e0 = false;
  // Codes above 88 end here as well: Home has 110 on X11, 102 after the subtraction, and gets 0x47
  // with the E0 flag from its virtual key.
  raw.makeCode = ui_window_local::makeCodeOfVirtualKey(virtualKey, e0);
  if (e0) raw.flags |= kRiKeyE0;
  return raw;
}

// A new target replaces the earlier one. Null stops the delivery but leaves the watcher in place,
// so held keys are still tracked.
bool registerRawKeyboardDevice(WindowHandle target) {
  ensureApplication();
  if (QCoreApplication::instance() == nullptr) return false;
  ui_window_local::ensureKeyboardWatcher();
  ui_window_local::g_rawKeyboardTarget = ui_window_local::widgetOf(target);
  return true;
}

// For Shift, Control and Alt, Qt's modifier state is asked too, so they are known without the
// watcher. That state is as of the last event handled; asyncKeyHeld asks the window system for the
// present one.
bool keyHeld(unsigned virtualKey) {
  if (virtualKey == kVkShift || virtualKey == kVkControl || virtualKey == kVkMenu) {
    if (virtualKey < 256 && ui_window_local::g_keyHeld[virtualKey]) return true;
    return QCoreApplication::instance() != nullptr && ui_window_local::modifierHeld(virtualKey, QGuiApplication::keyboardModifiers());
  }
  return virtualKey < 256 && ui_window_local::g_keyHeld[virtualKey];
}

bool asyncKeyHeld(unsigned virtualKey) {
  if (virtualKey == kVkShift || virtualKey == kVkControl || virtualKey == kVkMenu) {
    if (virtualKey < 256 && ui_window_local::g_keyHeld[virtualKey]) return true;
    return QCoreApplication::instance() != nullptr &&
           ui_window_local::modifierHeld(virtualKey, QGuiApplication::queryKeyboardModifiers());
  }
  // For other keys there is no live query; the answer comes from the watcher's table.
  return keyHeld(virtualKey);
}

void setKeyHeldForTesting(unsigned virtualKey, bool held) {
  if (virtualKey < 256) ui_window_local::g_keyHeld[virtualKey] = held;
}

void clearHeldKeys() { ui_window_local::g_keyHeld.fill(false); }

// The test override comes first, then Qt's active window, then the window that last got a key
// press, provided it is still visible.
WindowHandle foregroundWindow() {
  if (ui_window_local::g_foregroundOverridden) return ui_window_local::g_foregroundForTesting.data();
  if (QApplication::instance() == nullptr) return nullptr;
  if (QWidget* active = QApplication::activeWindow()) return active;
  QWidget* keyboard = ui_window_local::g_keyboardWindow.data();
  return keyboard != nullptr && keyboard->isVisible() ? keyboard : nullptr;
}

// A window starts the override and null ends it.
void setForegroundWindowForTesting(WindowHandle window) {
  ui_window_local::g_foregroundOverridden = window != nullptr;
  ui_window_local::g_foregroundForTesting = ui_window_local::widgetOf(window);
}

unsigned doubleClickTime() {
  ensureApplication();
  const int ms = QGuiApplication::styleHints()->mouseDoubleClickInterval();
  // Falls back to 500 ms, so that times built on it, such as the tooltip's, do not become 0.
  return ms > 0 ? static_cast<unsigned>(ms) : 500u;
}

// --- Coordinates, screens, placement and style ------------------------------------------------------

Point screenToClient(WindowHandle window, Point screen) {
  // Without a window the point is returned unchanged, as if the client area began at the screen's
  // origin.
  if (window == nullptr) return screen;
  const QPoint p = ui_window_local::widgetOf(window)->mapFromGlobal(QPoint(screen.x, screen.y));
  return {p.x(), p.y()};
}

Point clientToScreen(WindowHandle window, Point client) {
  if (window == nullptr) return client;
  const QPoint p = ui_window_local::widgetOf(window)->mapToGlobal(QPoint(client.x, client.y));
  return {p.x(), p.y()};
}

namespace {
namespace ui_window_local {
// Edges are taken from the size because QRect::right() is one less: a rectangle at 0 with width
// 1920 gives right 1920.
Rect rectOf(const QRect& r) { return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}; }
}  // namespace ui_window_local
}  // namespace

namespace {
namespace ui_window_local {
std::optional<Rect> g_workAreaForTesting;
std::optional<FrameMargins> g_frameMarginsForTesting;
}  // namespace ui_window_local
}  // namespace

void setWorkAreaForTesting(std::optional<Rect> area) { ui_window_local::g_workAreaForTesting = area; }

Rect workArea() {
  // Checked before ensureApplication, so a test with a fixed work area needs no application here.
  if (ui_window_local::g_workAreaForTesting) return *ui_window_local::g_workAreaForTesting;
  ensureApplication();
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen != nullptr ? ui_window_local::rectOf(screen->availableGeometry()) : Rect{0, 0, 1024, 768};
}

// The whole screen, panels included, unlike workArea. A null window, or one without a screen,
// gives the primary screen. The work area set for tests does not affect it.
Rect monitorRect(WindowHandle window) {
  ensureApplication();
  const QScreen* screen = window != nullptr ? ui_window_local::widgetOf(window)->screen() : nullptr;
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  return screen != nullptr ? ui_window_local::rectOf(screen->geometry()) : Rect{0, 0, 1024, 768};
}

WindowPlacement windowPlacement(WindowHandle window) {
  WindowPlacement placement;
  if (window == nullptr) return placement;
  const QWidget* w = ui_window_local::widgetOf(window);
  // While the window is maximized, minimized or full screen, its current geometry is not the one
  // to restore, so Qt's remembered normal geometry is taken.
  const QRect normal = w->isMaximized() || w->isMinimized() || w->isFullScreen() ? w->normalGeometry() : w->geometry();
  // Qt may have no normal geometry yet; the current one then stands in for it.
  placement.normalBounds = ui_window_local::rectOf(normal.isValid() ? normal : w->geometry());
  placement.maximized = w->isMaximized();
  placement.minimized = w->isMinimized();
  return placement;
}

void setWindowPlacement(WindowHandle window, const WindowPlacement& placement) {
  if (window == nullptr) return;
  if (ui_window_local::HostWidget* host = ui_window_local::hostOf(window)) host->forgetOuterRequest();
  QWidget* w = ui_window_local::widgetOf(window);
  const Rect& r = placement.normalBounds;
  // The state is reset before the geometry is set, so the rectangle becomes the normal one, to
  // which the window returns after being maximized or minimized.
  w->setWindowState(Qt::WindowNoState);
  w->setGeometry(r.left, r.top, std::max(r.width(), 1), std::max(r.height(), 1));
  // When both flags are set, maximized wins.
  if (placement.maximized) {
    w->setWindowState(Qt::WindowMaximized);
  } else if (placement.minimized) {
    w->setWindowState(Qt::WindowMinimized);
  }
}

// Worked out afresh from the widget's flags, not stored: it tells visible from hidden and framed
// from frameless windows. A child gets neither the popup nor the overlapped style.
std::uintptr_t windowStyle(WindowHandle window) {
  if (window == nullptr) return 0;
  const QWidget* w = ui_window_local::widgetOf(window);
  std::uintptr_t style = kWsClipChildren;
  if (w->isVisible()) style |= kWsVisible;
  if (w->isWindow() && (w->windowFlags() & Qt::FramelessWindowHint) != 0) {
    style |= kWsPopup;
  } else if (w->isWindow()) {
    style |= kWsOverlappedWindow;
  }
  return style;
}

void setWindowStyle(WindowHandle window, std::uintptr_t style) {
  if (window == nullptr || !ui_window_local::widgetOf(window)->isWindow()) return;
  QWidget* w = ui_window_local::widgetOf(window);
  // Of the style only the caption is used, and all of its bits have to be set for the window to
  // count as framed.
  const bool frameless = (style & kWsCaption) != kWsCaption;
  // Returns early when the frame is already as asked, because changing the flag hides the window
  // and would make it flicker.
  if (((w->windowFlags() & Qt::FramelessWindowHint) != 0) == frameless) return;
  if (ui_window_local::HostWidget* host = ui_window_local::hostOf(window)) host->forgetOuterRequest();
  // Visibility and geometry are read before the flag changes, so the window can be put back in its
  // place and shown again if it was visible.
  const bool visible = w->isVisible();
  const QRect geometry = w->geometry();
  w->setWindowFlag(Qt::FramelessWindowHint, frameless);  // hides the window
  w->setGeometry(geometry);
  if (visible) w->show();
}

FrameMargins frameMargins(WindowHandle window) {
  if (window == nullptr) return {};
  const QWidget* w = ui_window_local::widgetOf(window);
  // Children and frameless windows have no frame, so the test margins do not apply to them either.
  if (!w->isWindow() || (w->windowFlags() & Qt::FramelessWindowHint) != 0) return {};
  if (ui_window_local::g_frameMarginsForTesting && w->windowType() != Qt::ToolTip && w->windowType() != Qt::Popup) {
    return *ui_window_local::g_frameMarginsForTesting;
  }
  // The native window's margins are the window system's latest word; the widget's frame geometry
  // keeps what it was told at its last move or resize, which may be from before the window was framed.
  if (const QWindow* native = w->windowHandle()) {
    const QMargins m = native->frameMargins();
    return {m.left(), m.top(), m.right(), m.bottom()};
  }
  // Before the native window exists, the margins are the difference between the outer and inner
  // rectangles. Both use inclusive edges, so the extra 1 cancels out.
  const QRect frame = w->frameGeometry();
  const QRect inner = w->geometry();
  return {inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
          frame.bottom() - inner.bottom()};
}

void setFrameMarginsForTesting(std::optional<FrameMargins> margins) { ui_window_local::g_frameMarginsForTesting = margins; }

// Places the window by its outer edges. If the frame is not known yet, the host keeps the
// rectangle and corrects the client area later; moveWindow, setWindowPlacement or a change of
// frame style cancels that.
void setOuterBounds(WindowHandle window, const Rect& outer) {
  if (ui_window_local::HostWidget* host = ui_window_local::hostOf(window)) {
    host->placeOuter(QRect(outer.left, outer.top, std::max(outer.width(), 1), std::max(outer.height(), 1)));
  }
}

void setMinimumSize(WindowHandle window, int width, int height) {
  if (window != nullptr) ui_window_local::widgetOf(window)->setMinimumSize(std::max(width, 0), std::max(height, 0));
}

void raiseWindow(WindowHandle window) {
  if (window != nullptr) ui_window_local::widgetOf(window)->raise();
}

void requestRepaint(WindowHandle window) {
  if (window == nullptr) return;
  QWidget* w = ui_window_local::widgetOf(window);
  // The update is queued and runs on a later turn of the event loop; Qt drops the call if the
  // widget is destroyed before then.
  QMetaObject::invokeMethod(w, [w] { w->update(); }, Qt::QueuedConnection);
}

// Returns before the command runs. The window may be destroyed in between, so the pointer is
// looked at again on delivery, and the command is dropped for a widget that is gone or is no host.
void postCommand(WindowHandle window, unsigned id) {
  if (window == nullptr) return;
  QPointer<QWidget> target = ui_window_local::widgetOf(window);
  QMetaObject::invokeMethod(
      target.data(),
      [target, id] {
        if (ui_window_local::HostWidget* host = ui_window_local::hostOf(target.data())) host->deliverCommand(id);
      },
      Qt::QueuedConnection);
}

}  // namespace platform::ui
