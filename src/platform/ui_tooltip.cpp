/*
 * Shows a window's tool text in a small frameless box that the owner widget owns and finds again
 * through a dynamic property. The exported functions cast the handle back to the box and do
 * nothing when it is not one. Showing a text stores it, measures the box, places it near the
 * pointer and starts the timer that hides it again. Measuring and painting share font, flags and
 * margins, which lets the same code draw on screen and into a bitmap.
 */
#include "platform/ui_tooltip.h"

#include <QGuiApplication>
#include <QPaintEvent>
#include <QPalette>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QToolTip>
#include <QWidget>

#include <algorithm>

#include "platform/ui_application.h"
#include "platform/ui_painter_state.h"

namespace platform::ui {
namespace {
namespace ui_tooltip_local {

// Name of the owner's property that holds a QPointer to its tip; createToolTipControl writes it
// and toolTipControlOf reads it.
constexpr const char* kToolTipProperty = "halvaneToolTipControl";

ColorRef colorRefOf(const QColor& c) { return rgb(c.red(), c.green(), c.blue()); }

// The box itself. The owner is its Qt parent, so it is deleted along with the owner. Its colours,
// margins and width limit are open fields that the exported setters write.
class ToolTipWidget : public QWidget {
 public:
  explicit ToolTipWidget(QWidget* owner) : QWidget(owner, Qt::ToolTip | Qt::FramelessWindowHint) {
    // Showing the box must not take activation from the window in use, and mouse events have to go
    // through it to the window below.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Qt does not clear the background of an opaque widget, so paintBox has to fill the whole box
    // before the text.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
    const QPalette palette = QToolTip::palette();
    background = colorRefOf(palette.color(QPalette::ToolTipBase));
    text = colorRefOf(palette.color(QPalette::ToolTipText));
    hideTimer_.setSingleShot(true);
    QObject::connect(&hideTimer_, &QTimer::timeout, this, [this] { hideTip(); });
  }

  // The system's status font: 9 points at the owner's DPI.
  Font font() const {
    const unsigned dpi = parentWidget() != nullptr ? dpiForWindow(parentWidget()) : 96;
    LogFont logFont;
    // Points to pixels, with half of 72 added to round to the nearest: at 96 DPI (864 + 36) / 72
    // gives 12, at 144 DPI it gives 18.
    logFont.height = -static_cast<int>((9 * (dpi > 0 ? dpi : 96) + 36) / 72);
    logFont.faceName = "Segoe UI";
    return Font(logFont);
  }

  // Used for measuring and for painting alike; different flags would break the lines in other
  // places than the measured size allows for.
  unsigned textFlags() const { return kDtLeft | kDtNoPrefix | (maxWidth > 0 ? kDtWordBreak : 0); }

  // The box's size for the text.
  QSize boxSize(std::string_view shownText) const {
    const Font f = font();
    // A bitmap of one pixel serves just to get a device context to measure with.
    Bitmap scratch(1, 1);
    Dc dc(scratch);
    dc.selectFont(&f);
    // Without a maximum width the text is measured in a rectangle of 1048576 pixels, so the width
    // does not limit a line. kDtCalcRect makes drawText put the needed size into r.
    Rect r{0, 0, maxWidth > 0 ? maxWidth : 1 << 20, 0};
    dc.drawText(shownText, r, textFlags() | kDtCalcRect);
    return {r.width() + margins.left + margins.right, r.height() + margins.top + margins.bottom};
  }

  void paintBox(Dc& dc, std::string_view shownText, int width, int height) const {
    dc.fillRect(Rect{0, 0, width, height}, background);
    const Font f = font();
    dc.selectFont(&f);
    dc.setTextColor(text);
    dc.setBackgroundMode(BackgroundMode::transparent);
    Rect r{margins.left, margins.top, width - margins.right, height - margins.bottom};
    dc.drawText(shownText, r, textFlags());
    // The context belongs to the caller and outlives the local font, so the font is deselected
    // before it is destroyed.
    dc.selectFont(nullptr);
  }

  void showTip(std::string_view shownText, Point screen) {
    if (shownText.empty()) {
      hideTip();
      return;
    }
    // Kept as a copy because the paint event comes later, when the caller's view may be gone.
    shown_.assign(shownText);
    const QSize size = boxSize(shown_);
    // Below the pointer, kept on the pointer's screen.
    QPoint at(screen.x, screen.y + 20);
    // A point on no screen leaves the box where it is, unclamped.
    if (const QScreen* s = QGuiApplication::screenAt(QPoint(screen.x, screen.y))) {
      const QRect area = s->geometry();
      // Moves the box left to end at the screen's edge: with a screen 1920 wide, a box of 200 and
      // the pointer at 1800, x becomes 1720. A box wider than the screen starts at its left edge.
      if (at.x() + size.width() > area.right() + 1) at.setX(std::max(area.left(), area.right() + 1 - size.width()));
      // Goes above the pointer instead of sliding up over it: with a screen 1080 high, a box of 30
      // and the pointer at 1050, y becomes 1050 - 30 - 4 = 1016.
      if (at.y() + size.height() > area.bottom() + 1) at.setY(std::max(area.top(), screen.y - size.height() - 4));
    }
    setGeometry(QRect(at, size));
    update();
    show();
    // With a double-click time of 500 ms the tip stays 5 seconds; a minute is the limit. Starting
    // a running timer begins its time anew.
    hideTimer_.start(static_cast<int>(std::min(10u * doubleClickTime(), 60000u)));
  }

  // Also called by the timer. The text is cleared as well, so nothing old is left to be read or
  // painted.
  void hideTip() {
    hideTimer_.stop();
    shown_.clear();
    hide();
  }

  const std::string& shown() const { return shown_; }

  ColorRef background = 0;
  ColorRef text = 0;
  FrameMargins margins{3, 3, 3, 3};
  int maxWidth = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    PainterState state(this);
    Dc dc(state);
    paintBox(dc, shown_, width(), height());
  }

 private:
  std::string shown_;
  QTimer hideTimer_;
};

// The cast is checked at run time: null and widgets of other classes give null. The handle must
// still name a living widget.
ToolTipWidget* tipOf(WindowHandle tip) { return dynamic_cast<ToolTipWidget*>(static_cast<QWidget*>(tip)); }

}  // namespace ui_tooltip_local
}  // namespace

WindowHandle createToolTipControl(WindowHandle owner) {
  if (owner == nullptr) return nullptr;
  ensureApplication();
  auto* ownerWidget = static_cast<QWidget*>(owner);
  auto* tip = new ui_tooltip_local::ToolTipWidget(ownerWidget);
  // The owner's tips show whether or not it is the active window.
  ownerWidget->setAttribute(Qt::WA_AlwaysShowToolTips);
  // Stored as a QPointer, so the property reads as null once the tip is deleted, not as a dangling
  // pointer. A second call for the same owner makes the property name the newer tip.
  ownerWidget->setProperty(ui_tooltip_local::kToolTipProperty, QVariant::fromValue(QPointer<QWidget>(tip)));
  return tip;
}

WindowHandle toolTipControlOf(WindowHandle owner) {
  if (owner == nullptr) return nullptr;
  const QVariant value = static_cast<QWidget*>(owner)->property(ui_tooltip_local::kToolTipProperty);
  return value.isValid() ? value.value<QPointer<QWidget>>().data() : nullptr;
}

void setToolTipControlColors(WindowHandle tip, ColorRef background, ColorRef text) {
  if (ui_tooltip_local::ToolTipWidget* w = ui_tooltip_local::tipOf(tip)) {
    w->background = background;
    w->text = text;
    w->update();
  }
}

// A box already on screen keeps its size; margins and maximum width enter the measurement at the
// next showToolTip.
void setToolTipControlMargins(WindowHandle tip, int left, int top, int right, int bottom) {
  if (ui_tooltip_local::ToolTipWidget* w = ui_tooltip_local::tipOf(tip)) w->margins = {left, top, right, bottom};
}

void setToolTipControlMaxWidth(WindowHandle tip, int pixels) {
  if (ui_tooltip_local::ToolTipWidget* w = ui_tooltip_local::tipOf(tip)) w->maxWidth = pixels;
}

void showToolTip(WindowHandle tip, std::string_view text, Point screen) {
  if (ui_tooltip_local::ToolTipWidget* w = ui_tooltip_local::tipOf(tip)) w->showTip(text, screen);
}

void hideToolTip(WindowHandle tip) {
  if (ui_tooltip_local::ToolTipWidget* w = ui_tooltip_local::tipOf(tip)) w->hideTip();
}

// Visibility is checked too, because the box can be hidden by other means than hideTip, which
// leaves the text in place.
std::string shownToolTip(WindowHandle tip) {
  const ui_tooltip_local::ToolTipWidget* w = ui_tooltip_local::tipOf(tip);
  return w != nullptr && w->isVisible() ? w->shown() : std::string();
}

// Draws the given text without showing the box or changing the text it holds. A handle that is no
// tip gives a bitmap of one pixel.
Bitmap renderToolTip(WindowHandle tip, std::string_view text) {
  const ui_tooltip_local::ToolTipWidget* w = ui_tooltip_local::tipOf(tip);
  if (w == nullptr) return Bitmap(1, 1);
  const QSize size = w->boxSize(text);
  Bitmap bitmap(std::max(size.width(), 1), std::max(size.height(), 1));
  {
    // The inner scope ends the painting before the bitmap is handed back.
    Dc dc(bitmap);
    w->paintBox(dc, text, bitmap.width(), bitmap.height());
  }
  return bitmap;
}

}  // namespace platform::ui
