/*
 * Runs modal dialogs on Qt widgets, with their behaviour supplied by a DialogEvents owner.
 * runDialog decodes a template of 16-bit words, sizes the window from its font, lets the owner
 * fill it through initDialog and then enters the modal loop until endDialog leaves it.
 * createControl adds the controls and stores their id, style, kind, check state and font as
 * dynamic properties, which the functions taking a WindowHandle and the paint code read back.
 * Painting, keys, commands and timer ticks travel from the widgets to the owner, and plain drawing
 * takes over where the owner declines to paint. Handles are bare widget pointers, so most
 * functions need the widget to be alive.
 */
#include "platform/ui_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QAbstractItemView>
#include <QComboBox>
#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QStyledItemDelegate>
#include <QPaintEvent>
#include <QPalette>
#include <QPointer>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <QToolTip>
#include <QVariant>
#include <QWidget>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "platform/text.h"
#include "platform/ui_application.h"
#include "platform/ui_painter_state.h"

namespace platform::ui {
namespace {
namespace ui_dialog_local {

// Names of the dynamic properties that createControl sets and paintInfoOf, controlId and the like
// read. A widget without the property reads as 0.
constexpr const char* kIdProperty = "halvaneControlId";
constexpr const char* kStyleProperty = "halvaneControlStyle";
constexpr const char* kKindProperty = "halvaneControlKind";
constexpr const char* kCheckProperty = "halvaneButtonCheck";

// The handle is the widget's own pointer and the cast checks nothing, so callers must pass null or
// a living widget.
QWidget* widgetOf(WindowHandle window) { return static_cast<QWidget*>(window); }

// The length is passed along, so the view needs no terminating zero.
QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string utf8Of(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QColor qColor(ColorRef c) { return QColor(redOf(c), greenOf(c), blueOf(c)); }

// Right and bottom are exclusive here, while QRect::right() names the last pixel inside: a QRect
// at 10, 5 of size 100 x 20 gives {10, 5, 110, 25}, where right() would return 109.
Rect rectOf(const QRect& r) { return Rect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}; }


class DialogWidget;
DialogWidget* dialogOf(const QWidget* control);

// Reads one 0-terminated text of the template from position at; nothing when it is not terminated.
std::optional<std::u16string> readText(std::span<const std::uint16_t> words, std::size_t& at) {
  std::u16string text;
  while (at < words.size()) {
    const std::uint16_t word = words[at++];
    // The position already stands behind the terminator, ready for the next field: {0x41, 0x42, 0}
    // read from 0 gives "AB" and leaves the position at 3. A lone 0 gives an empty text, which is
    // a success and not the same as nullopt.
    if (word == 0) return text;
    text.push_back(static_cast<char16_t>(word));
  }
  return std::nullopt;
}

// The window behind a dialog handle. It turns Qt's events into calls on the owner and holds the
// state that the free functions reach through the handle: controls, timers, default button and
// result. The owner is held by reference and must outlive the dialog.
class DialogWidget : public QDialog {
 public:
  DialogWidget(QWidget* parent, DialogEvents& events)
      : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                            Qt::MSWindowsFixedSizeDialogHint),
        events_(events) {
    // Qt then does not clear the background before paintEvent, which has to cover the entire area
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

  DialogEvents& events() { return events_; }
  // Kept in the order of creation. A QPointer turns null when its widget is deleted, so readers
  // must skip null entries.
  std::vector<QPointer<QWidget>>& controls() { return controls_; }

  void setTimer(unsigned id, unsigned milliseconds) {
    // An id owns one timer: setting it again restarts the existing timer with the new interval and
    // makes no second connection. The timer repeats until killTimer or destroying removes it.
    auto& timer = timers_[id];
    if (!timer) {
      timer = std::make_unique<QTimer>(this);
      QObject::connect(timer.get(), &QTimer::timeout, this, [this, id] {
        // The end flag is checked at the tick, because a timer keeps running between end() and
        // destroying().
        if (!ended) events_.timer(this, id);
      });
    }
    // QTimer takes a signed int, so the value is capped before the cast: 0xFFFFFFFF becomes
    // 2147483647 instead of a negative interval.
    timer->start(static_cast<int>(std::min(milliseconds, 0x7FFFFFFFu)));
  }
  // Erasing the entry deletes the timer and so stops it; an unknown id changes nothing.
  void killTimer(unsigned id) { timers_.erase(id); }
  // The last message: the timers stop first, so none runs into a dialog that is going.
  void destroying() {
    timers_.clear();
    events_.destroyed(this);
  }
  // 0 means that no default button was chosen; Enter then sends command 1.
  int defaultId = 0;
  // Kept apart from QDialog's own result, because the owner may end the dialog inside initDialog,
  // before exec() has started. runDialog tests it there.
  bool ended = false;
  int endResult = 0;

  void end(int result) {
    // The flag and result are stored before done() hides the window and lets exec() return, so
    // ticks and selection changes that come later are already ignored.
    ended = true;
    endResult = result;
    done(result);
  }

  // Keys reach the dialog's owner once, at the widget that takes them first.
  bool eventFilter(QObject* object, QEvent* event) override {
    // The filter sits on the application object and sees events of other windows too, so
    // everything but key presses for widgets of this dialog is passed by.
    if (event->type() != QEvent::KeyPress || !object->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(object);
    if (widget->window() != this) return false;
    QWidget* focus = QApplication::focusWidget();
    // Qt offers an unhandled key to the focus widget and then to its parents, and each step passes
    // this filter. Taking just the focus widget's turn reports the key once: a key that an edit
    // ignores is seen for the edit and skipped when it comes up to the dialog. With no focus
    // inside the dialog, the dialog's own turn counts.
    const bool first = (focus != nullptr && focus->window() == this) ? widget == focus : widget == this;
    if (first) events_.keyDown(this, toolkitKeyMessage(static_cast<QKeyEvent*>(event)));
    // The owner merely observes the key; returning false lets the widget and keyPressEvent handle
    // it as usual.
    return false;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    PainterState state;
    state.painter.begin(this);
    state.base = state.painter.transform();
    Dc dc(state);
    const Rect client{0, 0, width(), height()};
    // The fill comes first so that no stale pixels remain if the owner draws nothing. The owner's
    // background goes over it, and its foreground over that.
    dc.fillRect(client, rgb(0xF0, 0xF0, 0xF0));
    events_.eraseBackground(this, dc, client);
    events_.paint(this, dc);
    state.painter.end();
  }

  // Sees the keys that the focus widget left unhandled. QDialog's own handler is not called, so
  // Escape and Enter send commands and the window stays open until the owner answers with
  // endDialog.
  void keyPressEvent(QKeyEvent* event) override {
    switch (event->key()) {
      case Qt::Key_Escape:
        events_.command(this, kIdCancelCommand);
        return;
      case Qt::Key_Return:
      case Qt::Key_Enter: {
        // Enter presses the push button with the focus, else the default button.
        QWidget* focus = QApplication::focusWidget();
        if (focus != nullptr && focus->window() == this &&
            focus->property(kKindProperty).toInt() == static_cast<int>(ControlKind::button)) {
          // Check boxes, radio buttons and other button types do not take Enter for themselves;
          // with the focus on one of them the default button's command is sent.
          const unsigned type = focus->property(kStyleProperty).toUInt() & kBsTypeMask;
          if (type == kBsPushButton || type == kBsDefPushButton) {
            events_.command(this, focus->property(kIdProperty).toInt());
            return;
          }
        }
        events_.command(this, defaultId != 0 ? defaultId : 1);
        return;
      }
      default:
        event->ignore();
    }
  }

  void closeEvent(QCloseEvent* event) override {
    // The close is refused and sent on as the same command as Escape, which leaves the decision to
    // the owner.
    event->ignore();
    events_.command(this, kIdCancelCommand);
  }

  void showEvent(QShowEvent* event) override {
    QDialog::showEvent(event);
    // A window can get further show events, for example after being minimised, but the owner is
    // told of the first one alone.
    if (!shownOnce_) {
      shownOnce_ = true;
      events_.shown(this);
    }
  }

 private:
  DialogEvents& events_;
  std::vector<QPointer<QWidget>> controls_;
  std::map<unsigned, std::unique_ptr<QTimer>> timers_;
  bool shownOnce_ = false;
};

// window() climbs to the top-level widget, so this works for nested controls as well. The result
// is null when that top-level widget is not one of these dialogs.
DialogWidget* dialogOf(const QWidget* control) {
  return control != nullptr ? dynamic_cast<DialogWidget*>(control->window()) : nullptr;
}

// Takes a snapshot of a control's state from its properties and from Qt. The font is not filled
// in; paintControlWidget adds it. rect is in the control's own coordinates and starts at 0, 0,
// while rectInDialog is its place in the parent.
ControlPaint paintInfoOf(QWidget* control) {
  ControlPaint info;
  info.control = control;
  info.kind = static_cast<ControlKind>(control->property(kKindProperty).toInt());
  info.id = control->property(kIdProperty).toInt();
  info.style = control->property(kStyleProperty).toUInt();
  info.text = windowText(control);
  info.rect = Rect{0, 0, control->width(), control->height()};
  info.rectInDialog = rectOf(control->geometry());
  info.hot = control->underMouse();
  info.focused = control->hasFocus();
  info.disabled = !control->isEnabled();
  info.check = control->property(kCheckProperty).toInt();
  // Just the button classes know a pressed state; for other controls the field keeps its initial
  // value.
  if (auto* button = dynamic_cast<QAbstractButton*>(control)) info.pressed = button->isDown();
  return info;
}

// Paints a static text or a button: through the dialog's owner, else plainly in its colours.
void paintControlWidget(QWidget* control, QPaintEvent*) {
  PainterState state;
  state.painter.begin(control);
  state.base = state.painter.transform();
  Dc dc(state);
  ControlPaint info = paintInfoOf(control);
  // The property holds a plain pointer to the font, not a copy. A widget without the property
  // paints with a null font handle.
  const QVariant fontValue = control->property("halvaneFont");
  info.font = fontValue.isValid() ? static_cast<FontHandle>(fontValue.value<void*>()) : nullptr;
  DialogWidget* dialog = dialogOf(control);
  // A true answer means that the owner has drawn the entire control, so nothing is added.
  // Otherwise the background and text are drawn here, in the owner's colours if it names some.
  if (dialog == nullptr || !dialog->events().paintControl(dialog, dc, info)) {
    ControlColors colors{rgb(0, 0, 0), rgb(0xF0, 0xF0, 0xF0)};
    if (dialog != nullptr) {
      if (const std::optional<ControlColors> chosen = dialog->events().controlColors(dialog, info)) colors = *chosen;
    }
    dc.fillRect(info.rect, colors.background);
    // An owner-drawn static gets its background and no text. The kind is tested as well, because
    // the same style bits mean something else on a button.
    if ((info.style & kSsTypeMask) != kSsOwnerDraw || info.kind != ControlKind::staticText) {
      dc.selectFont(info.font);
      dc.setBackgroundMode(BackgroundMode::transparent);
      dc.setTextColor(colors.text);
      // Order matters: the first steps replace the flags and the later ones add to them. A static
      // with kSsCenterImage and kSsEndEllipsis starts with word breaks, is switched to one
      // vertically centred line and then gains the ellipsis. Adding the ellipsis earlier would
      // lose it.
      unsigned flags = kDtWordBreak;
      if (info.kind == ControlKind::button) flags = kDtCenter | kDtVCenter | kDtSingleLine;
      if ((info.style & kSsCenterImage) != 0 && info.kind == ControlKind::staticText) flags = kDtVCenter | kDtSingleLine;
      if ((info.style & kSsEndEllipsis) != 0 && info.kind == ControlKind::staticText) flags |= kDtEndEllipsis;
      // A static treats & as a shortcut mark unless its style forbids it; the other kinds show &
      // as it is written.
      if ((info.style & kSsNoPrefix) != 0 || info.kind != ControlKind::staticText) flags |= kDtNoPrefix;
      Rect textRect = info.rect;
      dc.drawText(info.text, textRect, flags);
    }
  }
  state.painter.end();
}

// The visible rows of a list view, for its dialog's owner to paint.
ListPaint listPaintOf(QAbstractItemView* view, QWidget* control, bool dropList) {
  ListPaint list;
  list.control = control;
  list.id = control->property(kIdProperty).toInt();
  list.dropList = dropList;
  list.enabled = control->isEnabled();
  list.focused = control->hasFocus();
  const QWidget* area = view->viewport();
  list.rect = Rect{0, 0, area->width(), area->height()};
  const QVariant fontValue = control->property("halvaneFont");
  list.font = fontValue.isValid() ? static_cast<FontHandle>(fontValue.value<void*>()) : nullptr;
  const QAbstractItemModel* model = view->model();
  if (model == nullptr) return list;
  // A QListView can show a column other than the first of its model; other views are read from
  // column 0.
  const int column = dynamic_cast<QListView*>(view) != nullptr ? dynamic_cast<QListView*>(view)->modelColumn() : 0;
  for (int row = 0; row < model->rowCount(view->rootIndex()); ++row) {
    const QModelIndex index = model->index(row, column, view->rootIndex());
    const QRect r = view->visualRect(index);
    // Rows scrolled out above are skipped. bottom() is the last pixel inside, so a 20-pixel row at
    // top -20 has bottom -1 and is dropped, while a 21-pixel row there has bottom 0 and is kept.
    if (!r.isValid() || r.bottom() < 0) continue;
    // Rows run downwards, so the first one below the visible area ends the search and a long list
    // costs no more than its rows down to that point.
    if (r.top() >= area->height()) break;
    ListRowPaint paint;
    paint.text = utf8Of(index.data(Qt::DisplayRole).toString());
    paint.rect = rectOf(r);
    paint.selected = view->selectionModel() != nullptr && view->selectionModel()->isSelected(index);
    list.rows.push_back(std::move(paint));
  }
  return list;
}

// Paints the list's rows through its dialog's owner; false when the owner leaves them to the toolkit.
bool paintListRows(QAbstractItemView* view, QWidget* control, bool dropList) {
  DialogWidget* dialog = dialogOf(control);
  if (dialog == nullptr) return false;
  // Item views draw on their viewport, so the painter is opened there and not on the view. It is
  // gone when this function returns, which lets the toolkit open its own painter on the same
  // viewport after a false result.
  PainterState state(view->viewport());
  Dc dc(state);
  return dialog->events().paintList(dialog, dc, listPaintOf(view, control, dropList));
}

// Rows of one height (0: the toolkit's own).
class RowHeightDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  int height = 0;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    if (height > 0) size.setHeight(height);
    return size;
  }
};

// The open list of a drop-down list: rows painted by the dialog's owner where it wants to.
class DropListView : public QListView {
 public:
  explicit DropListView(QWidget* combo) : combo_(combo) {
    // A view does not take ownership of its delegate; making the delegate a child of the view
    // frees them together.
    delegate_ = new RowHeightDelegate(this);
    setItemDelegate(delegate_);
  }
  void setRowHeight(int height) { delegate_->height = height; }

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (!paintListRows(this, combo_, true)) QListView::paintEvent(event);
  }

 private:
  // The open list lives in a popup window of its own, so dialogOf would not find the dialog from
  // the view. The combo box leads there and also carries the id and font.
  QWidget* combo_;
  RowHeightDelegate* delegate_ = nullptr;
};

// A list box: rows painted by the dialog's owner where it wants to.
class ListBoxControl : public QListWidget {
 public:
  using QListWidget::QListWidget;

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (!paintListRows(this, this, false)) QListWidget::paintEvent(event);
  }
};

// A label without state of its own: its text is the widget's window title, which
// paintControlWidget obtains through windowText.
class StaticControl : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent* event) override { paintControlWidget(this, event); }
};

// A drop-down list: its face is painted like the other owner-painted controls; the window holds
// only the closed face (the drop height given at creation is the list's).
class ComboControl : public QComboBox {
 public:
  explicit ComboControl(QWidget* parent) : QComboBox(parent) {
    list_ = new DropListView(this);
    setView(list_);
  }
  DropListView* list() const { return list_; }

  // The open list takes the colours the dialog's owner gave the control.
  void showPopup() override {
    // A popup is a separate window, and applyColors changes the palette of the combo box alone.
    // Copying at each opening also picks up a palette changed since the last one.
    view()->window()->setPalette(palette());
    view()->setPalette(palette());
    QComboBox::showPopup();
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    // setClosedComboHeight sets this property; until then the toolkit draws the closed face.
    if (property("halvaneOwnerPaints").toBool()) {
      paintControlWidget(this, event);
    } else {
      QComboBox::paintEvent(event);
    }
  }
  bool event(QEvent* e) override {
    // The painted face depends on the hot state, so entering and leaving must repaint it. Hover
    // events arrive because createControl sets WA_Hover.
    if (e->type() == QEvent::HoverEnter || e->type() == QEvent::HoverLeave) update();
    return QComboBox::event(e);
  }

 private:
  DropListView* list_ = nullptr;
};

// One class serves the different button types. The check state is kept in the kCheckProperty
// property and not in Qt's own checked flag, because it can take three values.
class ButtonControl : public QAbstractButton {
 public:
  ButtonControl(QWidget* parent, unsigned style) : QAbstractButton(parent), type_(style & kBsTypeMask) {
    setAttribute(Qt::WA_Hover);
    setFocusPolicy((style & kWsTabStop) != 0 ? Qt::StrongFocus : Qt::ClickFocus);
    QObject::connect(this, &QAbstractButton::clicked, this, [this] { onClicked(); });
  }

 protected:
  void paintEvent(QPaintEvent* event) override { paintControlWidget(this, event); }
  bool event(QEvent* e) override {
    if (e->type() == QEvent::HoverEnter || e->type() == QEvent::HoverLeave) update();
    return QAbstractButton::event(e);
  }

 private:
  // The new check state is stored before the command goes out, so an owner that calls buttonCheck
  // while handling the command reads the value after the click.
  void onClicked() {
    const int check = property(kCheckProperty).toInt();
    if (type_ == kBsAutoCheckBox) setProperty(kCheckProperty, check == 0 ? 1 : 0);
    // Steps through 0, 1, 2 and back to 0.
    if (type_ == kBsAuto3State) setProperty(kCheckProperty, (check + 1) % 3);
    // A radio button marks itself and leaves the other buttons' states as they are.
    if (type_ == kBsAutoRadioButton) setProperty(kCheckProperty, 1);
    update();
    if (DialogWidget* dialog = dialogOf(this)) dialog->events().command(dialog, property(kIdProperty).toInt());
  }
  unsigned type_;
};

// An edit: the toolkit draws the text, the dialog's owner the one-pixel frame around it.
class EditControl : public QLineEdit {
 public:
  explicit EditControl(QWidget* parent) : QLineEdit(parent) { setFrame(false); }

 protected:
  void paintEvent(QPaintEvent* event) override {
    // The toolkit's painting must finish first: the frame then lies on top of it, and two painters
    // are not open on the widget at once.
    QLineEdit::paintEvent(event);
    PainterState state(this);
    Dc dc(state);
    const ControlPaint info = paintInfoOf(this);
    DialogWidget* dialog = dialogOf(this);
    if (dialog == nullptr || !dialog->events().paintControlFrame(dialog, dc, info)) {
      dc.frameRect(info.rect, rgb(0x7A, 0x7A, 0x7A));
    }
  }
  void focusInEvent(QFocusEvent* event) override {
    QLineEdit::focusInEvent(event);
    // The frame may depend on the focus, so the entire control is repainted, not just the part
    // with the cursor.
    update();
  }
  void focusOutEvent(QFocusEvent* event) override {
    QLineEdit::focusOutEvent(event);
    update();
  }
};

// Colours of a control that the toolkit paints, from the dialog's owner.
void applyColors(QWidget* control, DialogWidget* dialog) {
  // The control's properties must be set by now, since paintInfoOf passes them to the owner.
  // Without an answer the control keeps the toolkit's palette.
  const std::optional<ControlColors> colors = dialog->events().controlColors(dialog, paintInfoOf(control));
  if (!colors) return;
  QPalette palette = control->palette();
  for (QPalette::ColorRole role : {QPalette::Base, QPalette::Window, QPalette::Button}) {
    palette.setColor(role, qColor(colors->background));
  }
  for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText}) {
    palette.setColor(role, qColor(colors->text));
  }
  // Selection colours are set for the active and the inactive window alike, so a selection keeps
  // its look when another window comes forward. The disabled group keeps the toolkit's selection
  // colours.
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    if (colors->selectedBackground) palette.setColor(group, QPalette::Highlight, qColor(*colors->selectedBackground));
    if (colors->selectedText) palette.setColor(group, QPalette::HighlightedText, qColor(*colors->selectedText));
  }
  control->setPalette(palette);
  control->setAutoFillBackground(true);
}

}  // namespace ui_dialog_local
}  // namespace

// Decodes the fixed fields in words 0 to 10, then the title and, if the style asks for it, the
// font. Missing terminators, a short template, or an item count, menu or class word other than 0
// give nullopt.
std::optional<DialogTemplate> readDialogTemplate(std::span<const std::uint16_t> words) {
  // This check keeps the fixed reads below inside the span; the texts behind them are bounded by
  // readText.
  if (words.size() < 13) return std::nullopt;
  DialogTemplate t;
  // A 32-bit value is stored with its low word first: the words 0x00C0 and 0x80C8 give 0x80C800C0.
  t.style = static_cast<unsigned>(words[0]) | (static_cast<unsigned>(words[1]) << 16);
  t.exStyle = static_cast<unsigned>(words[2]) | (static_cast<unsigned>(words[3]) << 16);
  t.itemCount = words[4];
  // Positions and sizes are signed, so the word 0xFFF6 reads as -10 and not as 65526.
  t.x = static_cast<std::int16_t>(words[5]);
  t.y = static_cast<std::int16_t>(words[6]);
  t.cx = static_cast<std::int16_t>(words[7]);
  t.cy = static_cast<std::int16_t>(words[8]);
  // The program's templates carry no controls, no menu and the dialog class.
  if (t.itemCount != 0 || words[9] != 0 || words[10] != 0) return std::nullopt;
  std::size_t at = 11;
  std::optional<std::u16string> title = ui_dialog_local::readText(words, at);
  if (!title) return std::nullopt;
  t.title = std::move(*title);
  // The point size and typeface are present only with this style bit. Without it the words behind
  // the title are ignored, and templateFont takes the default font.
  if ((t.style & kDsSetFont) != 0) {
    if (at >= words.size()) return std::nullopt;
    t.pointSize = words[at++];
    std::optional<std::u16string> face = ui_dialog_local::readText(words, at);
    if (!face) return std::nullopt;
    t.typeface = std::move(*face);
  }
  return t;
}

// Gives the default GUI font when the template names none or its size is not positive. Otherwise 8
// points become (8 * 96 + 36) / 72 = 11, stored as -11; a negative height asks for the height of
// the characters, not of the line cell.
LogFont templateFont(const DialogTemplate& dialogTemplate) {
  if ((dialogTemplate.style & kDsSetFont) == 0 || dialogTemplate.pointSize <= 0) return defaultGuiFont()->logFont();
  LogFont font;
  // Points to pixels on a 96-DPI screen, rounded as the system's MulDiv rounds.
  font.height = -((dialogTemplate.pointSize * 96 + 36) / 72);
  font.faceName = utf16ToUtf8(dialogTemplate.typeface);
  return font;
}

DialogBaseUnits dialogBaseUnits(const LogFont& font) {
  const TextMetrics m = textMeasurer().metrics(font);
  // At least 1 in both directions, so that a font without usable metrics cannot shrink the dialog
  // to nothing.
  return DialogBaseUnits{std::max(1, m.averageCharWidth), std::max(1, m.height)};
}

// A horizontal dialog unit is a quarter of the average character width and a vertical one an
// eighth of the font height. Multiplying before dividing keeps the fraction: with units of 7 x 15,
// a size of 200 x 100 becomes 350 x 187.
Rect mapDialogRect(const DialogBaseUnits& units, const Rect& r) {
  auto mx = [&](int v) { return v * units.x / 4; };
  auto my = [&](int v) { return v * units.y / 8; };
  return Rect{mx(r.left), my(r.top), mx(r.right), my(r.bottom)};
}

int runDialog(std::span<const std::uint16_t> words, WindowHandle owner, DialogEvents& events) {
  const std::optional<DialogTemplate> dialogTemplate = readDialogTemplate(words);
  // With an unreadable template no dialog is made and the owner gets no call at all, not even
  // destroyed.
  if (!dialogTemplate) return -1;
  ensureApplication();
  // The owner handle may name a control; its top-level window becomes the parent, so the dialog is
  // modal to that window.
  QWidget* parent = owner != nullptr ? ui_dialog_local::widgetOf(owner)->window() : nullptr;
  // The dialog lives on the stack and deletes its controls with it, so the handles the owner
  // received are invalid once this function returns.
  ui_dialog_local::DialogWidget dialog(parent, events);
  dialog.setWindowTitle(QString::fromStdU16String(dialogTemplate->title));
  const LogFont font = templateFont(*dialogTemplate);
  dialog.setFont(toolkitFont(font));
  const Rect size = mapDialogRect(dialogBaseUnits(font), Rect{0, 0, dialogTemplate->cx, dialogTemplate->cy});
  dialog.resize(std::max(size.width(), 1), std::max(size.height(), 1));

  // The owner creates its controls here, before the window is shown. True asks for the focus to go
  // to the first tab stop; with false the focus stays as the owner left it.
  const bool focusFirst = events.initDialog(&dialog);
  // An owner may end the dialog during its setup. exec() would show it again and wait for another
  // end, so it is skipped, yet the owner still gets its destroyed call.
  if (dialog.ended) {
    dialog.destroying();
    return dialog.endResult;
  }
  if (focusFirst) {
    if (WindowHandle first = firstTabStop(&dialog)) ui_dialog_local::widgetOf(first)->setFocus(Qt::TabFocusReason);
  }
  // Installed on the application, because the keys go to the child widgets and not to the dialog.
  // It is removed right after the loop, before the dialog leaves the stack.
  qApp->installEventFilter(&dialog);
  const int result = dialog.exec();
  qApp->removeEventFilter(&dialog);
  dialog.destroying();
  // The owner's result wins; exec()'s value counts when the loop was left without endDialog.
  return dialog.ended ? dialog.endResult : result;
}

namespace {
namespace ui_dialog_local {
// The running dialog the handle names; null for any other window and for a dialog that is gone (the
// handle is compared before it is followed).
DialogWidget* liveDialog(WindowHandle dialog) {
  if (dialog == nullptr || QApplication::instance() == nullptr ||
      !QApplication::allWidgets().contains(widgetOf(dialog))) {
    return nullptr;
  }
  return dynamic_cast<DialogWidget*>(widgetOf(dialog));
}
}  // namespace ui_dialog_local
}  // namespace

// A late call for a dialog that has already gone does nothing, because liveDialog looks the handle
// up before using it.
void setDialogTimer(WindowHandle dialog, unsigned id, unsigned milliseconds) {
  if (ui_dialog_local::DialogWidget* d = ui_dialog_local::liveDialog(dialog)) d->setTimer(id, milliseconds);
}

void killDialogTimer(WindowHandle dialog, unsigned id) {
  if (ui_dialog_local::DialogWidget* d = ui_dialog_local::liveDialog(dialog)) d->killTimer(id);
}

void postDialogTimer(WindowHandle dialog, unsigned id) {
  ui_dialog_local::DialogWidget* d = ui_dialog_local::liveDialog(dialog);
  if (d == nullptr) return;
  QPointer<ui_dialog_local::DialogWidget> target(d);
  // The call is queued, so the owner's timer method runs from the event loop after the present
  // handler has returned, and not inside it. The dialog may end or go in between, hence the second
  // look at the pointer and the end flag.
  QMetaObject::invokeMethod(
      d,
      [target, id] {
        if (target && !target->ended) target->events().timer(target.data(), id);
      },
      Qt::QueuedConnection);
}

// The cast follows the handle directly, so the dialog must still exist, unlike for the timer
// functions above. A window of another type is ignored.
void endDialog(WindowHandle dialog, int result) {
  if (auto* d = dynamic_cast<ui_dialog_local::DialogWidget*>(ui_dialog_local::widgetOf(dialog))) d->end(result);
}

// Makes the widget for a class name, records the spec in its properties and adds it to the
// dialog's list. The dialog owns the widget as its Qt parent. The result is null when the handle
// is not one of these dialogs.
WindowHandle createControl(WindowHandle dialog, const ControlSpec& spec) {
  auto* d = dynamic_cast<ui_dialog_local::DialogWidget*>(ui_dialog_local::widgetOf(dialog));
  if (d == nullptr) return nullptr;
  // Class names are compared without regard to case, so "Button" and "BUTTON" give the same
  // control.
  const std::string cls = asciiUpper(spec.className);
  QWidget* control = nullptr;
  ControlKind kind = ControlKind::custom;
  if (cls == "STATIC") {
    kind = ControlKind::staticText;
    control = new ui_dialog_local::StaticControl(d);
  } else if (cls == "BUTTON") {
    kind = ControlKind::button;
    control = new ui_dialog_local::ButtonControl(d, spec.style);
    const unsigned type = spec.style & kBsTypeMask;
    // Replaces the policy set in the ButtonControl constructor, so that a click on a group box
    // does not take the focus from a real control.
    if (type == kBsGroupBox) control->setFocusPolicy(Qt::NoFocus);
  } else if (cls == "EDIT") {
    kind = ControlKind::edit;
    auto* edit = new ui_dialog_local::EditControl(d);
    edit->setText(ui_dialog_local::qt(spec.text));
    edit->setReadOnly((spec.style & kEsReadOnly) != 0);
    control = edit;
  } else if (cls == "COMBOBOX") {
    kind = ControlKind::comboBox;
    auto* combo = new ui_dialog_local::ComboControl(d);
    combo->setAttribute(Qt::WA_Hover);
    // Fires for changes made by code as well as by the user: setListSelection triggers it, and so
    // does the first string added to an empty combo box, which moves the index from -1 to 0.
    QObject::connect(combo, &QComboBox::currentIndexChanged, combo, [combo](int) {
      if (ui_dialog_local::DialogWidget* dialog = ui_dialog_local::dialogOf(combo)) {
        if (!dialog->ended) dialog->events().selectionChanged(dialog, combo->property(ui_dialog_local::kIdProperty).toInt());
      }
    });
    control = combo;
  } else if (cls == "LISTBOX") {
    kind = ControlKind::listBox;
    control = new ui_dialog_local::ListBoxControl(d);
  } else {
    // An unknown class becomes a bare widget that keeps its class name as the object name.
    control = new QWidget(d);
    control->setObjectName(ui_dialog_local::qt(spec.className));
  }
  // These properties come before the colours and the first painting, since paintInfoOf reads them
  // for both.
  control->setProperty(ui_dialog_local::kIdProperty, spec.id);
  control->setProperty(ui_dialog_local::kStyleProperty, spec.style);
  control->setProperty(ui_dialog_local::kKindProperty, static_cast<int>(kind));
  control->setProperty(ui_dialog_local::kCheckProperty, 0);
  // Just the pointer is stored, so the font object must live as long as the control. The const is
  // cast away to fit a void pointer; the painting code takes it back as a FontHandle.
  control->setProperty("halvaneFont", QVariant::fromValue(static_cast<void*>(const_cast<Font*>(spec.font))));
  if (kind == ControlKind::staticText || kind == ControlKind::button || kind == ControlKind::custom) {
    control->setWindowTitle(ui_dialog_local::qt(spec.text));
  }
  if (kind == ControlKind::staticText || kind == ControlKind::custom) control->setFocusPolicy(Qt::NoFocus);
  // Without the tab stop style these controls can still take the focus by a click.
  if (kind == ControlKind::edit || kind == ControlKind::comboBox || kind == ControlKind::listBox) {
    control->setFocusPolicy((spec.style & kWsTabStop) != 0 ? Qt::StrongFocus : Qt::ClickFocus);
  }
  if (spec.font != nullptr) control->setFont(toolkitFont(spec.font->logFont()));
  int height = std::max(spec.bounds.height(), 0);
  if (kind == ControlKind::comboBox) {
    // Closed, the list is as high as its font's text with a small margin.
    const LogFont font = spec.font != nullptr ? spec.font->logFont() : defaultGuiFont()->logFont();
    // The height in the spec includes the open list, so it serves as an upper limit: with a font
    // 16 pixels high, a spec of 200 gives 24, while a spec of 20 stays 20.
    height = std::min(height, textMeasurer().metrics(font).height + 8);
  }
  control->setGeometry(spec.bounds.left, spec.bounds.top, std::max(spec.bounds.width(), 0), height);
  control->setEnabled((spec.style & kWsDisabled) == 0);
  // Called for hidden controls too, which marks them as explicitly hidden. A visible one appears
  // together with its dialog.
  control->setVisible((spec.style & kWsVisible) != 0);
  // The toolkit draws these three kinds from their palette, so they need the owner's colours up
  // front. The other kinds ask for them at painting.
  if (kind == ControlKind::edit || kind == ControlKind::comboBox || kind == ControlKind::listBox) {
    ui_dialog_local::applyColors(control, d);
  }
  // Added last, so controlById does not find the control yet while the owner answers the colour
  // question above.
  d->controls().emplace_back(control);
  return control;
}

WindowHandle controlById(WindowHandle dialog, int id) {
  auto* d = dynamic_cast<ui_dialog_local::DialogWidget*>(ui_dialog_local::widgetOf(dialog));
  if (d == nullptr) return nullptr;
  // Searched in the order of creation: with duplicate ids the first living control wins.
  for (const QPointer<QWidget>& control : d->controls()) {
    if (control && control->property(ui_dialog_local::kIdProperty).toInt() == id) return control.data();
  }
  return nullptr;
}

int controlId(WindowHandle control) {
  return control != nullptr ? ui_dialog_local::widgetOf(control)->property(ui_dialog_local::kIdProperty).toInt() : 0;
}
unsigned controlStyle(WindowHandle control) {
  return control != nullptr ? ui_dialog_local::widgetOf(control)->property(ui_dialog_local::kStyleProperty).toUInt() : 0;
}
ControlKind controlKind(WindowHandle control) {
  return control != nullptr ? static_cast<ControlKind>(ui_dialog_local::widgetOf(control)->property(ui_dialog_local::kKindProperty).toInt())
                            : ControlKind::custom;
}

// Edits give their content and combo boxes the current item. Other widgets give the window title,
// which is where createControl puts the text of statics and buttons and where a dialog keeps its
// caption.
std::string windowText(WindowHandle window) {
  if (window == nullptr) return {};
  QWidget* w = ui_dialog_local::widgetOf(window);
  if (auto* edit = dynamic_cast<QLineEdit*>(w)) return ui_dialog_local::utf8Of(edit->text());
  if (auto* combo = dynamic_cast<QComboBox*>(w)) return ui_dialog_local::utf8Of(combo->currentText());
  return ui_dialog_local::utf8Of(w->windowTitle());
}

void setWindowText(WindowHandle window, std::string_view text) {
  if (window == nullptr) return;
  QWidget* w = ui_dialog_local::widgetOf(window);
  if (auto* edit = dynamic_cast<QLineEdit*>(w)) {
    edit->setText(ui_dialog_local::qt(text));
  } else {
    w->setWindowTitle(ui_dialog_local::qt(text));
    // A new title does not repaint a child widget, yet statics and buttons draw that title as
    // their text.
    w->update();
  }
}

std::vector<WindowHandle> dialogControls(WindowHandle dialog) {
  std::vector<WindowHandle> out;
  if (auto* d = dynamic_cast<ui_dialog_local::DialogWidget*>(ui_dialog_local::widgetOf(dialog))) {
    for (const QPointer<QWidget>& control : d->controls()) {
      if (control) out.push_back(control.data());
    }
  }
  return out;
}

// In the parent's coordinates, with exclusive right and bottom edges.
Rect controlRect(WindowHandle control) { return control != nullptr ? ui_dialog_local::rectOf(ui_dialog_local::widgetOf(control)->geometry()) : Rect{}; }

// Asks for the explicit hidden mark and not for isVisible(), which is false for a child as long as
// its dialog is not on the screen, such as during initDialog.
bool isControlVisible(WindowHandle control) { return control != nullptr && !ui_dialog_local::widgetOf(control)->isHidden(); }

void enableControl(WindowHandle control, bool enable) {
  if (control == nullptr) return;
  ui_dialog_local::widgetOf(control)->setEnabled(enable);
  ui_dialog_local::widgetOf(control)->update();
}

// Also false while the dialog itself is disabled, since Qt hands that state down to the children.
bool isControlEnabled(WindowHandle control) { return control != nullptr && ui_dialog_local::widgetOf(control)->isEnabled(); }

int buttonCheck(WindowHandle button) { return button != nullptr ? ui_dialog_local::widgetOf(button)->property(ui_dialog_local::kCheckProperty).toInt() : 0; }

// Changes the state without sending a command, unlike a click.
void setButtonCheck(WindowHandle button, int check) {
  if (button == nullptr) return;
  ui_dialog_local::widgetOf(button)->setProperty(ui_dialog_local::kCheckProperty, check);
  ui_dialog_local::widgetOf(button)->update();
}

// Besides the height, this hands the closed face over to the owner's painting and gives the rows
// of the open list the same height.
void setClosedComboHeight(WindowHandle combo, int height) {
  if (auto* c = dynamic_cast<ui_dialog_local::ComboControl*>(ui_dialog_local::widgetOf(combo))) {
    c->resize(c->width(), std::max(height, 1));
    c->setProperty("halvaneOwnerPaints", true);
    // At least 1, because the delegate reads 0 as the toolkit's own row height.
    c->list()->setRowHeight(std::max(height, 1));
  }
}

bool isComboDropped(WindowHandle combo) {
  auto* c = dynamic_cast<QComboBox*>(ui_dialog_local::widgetOf(combo));
  return c != nullptr && c->view() != nullptr && c->view()->isVisible();
}

void setDefaultButton(WindowHandle dialog, int id) {
  if (auto* d = dynamic_cast<ui_dialog_local::DialogWidget*>(ui_dialog_local::widgetOf(dialog))) d->defaultId = id;
}

int defaultButton(WindowHandle dialog) {
  auto* d = dynamic_cast<ui_dialog_local::DialogWidget*>(ui_dialog_local::widgetOf(dialog));
  return d != nullptr ? d->defaultId : 0;
}

// Goes by the order of creation and passes over hidden and disabled controls. runDialog calls this
// before the window is shown, so the test uses isHidden(); isVisible() would reject every control
// at that time.
WindowHandle firstTabStop(WindowHandle dialog) {
  for (WindowHandle control : dialogControls(dialog)) {
    const QWidget* w = ui_dialog_local::widgetOf(control);
    if ((controlStyle(control) & kWsTabStop) != 0 && !w->isHidden() && w->isEnabled()) return control;
  }
  return nullptr;
}

// The name shares one space with the control's own properties, so it must differ from the id,
// style, kind, check and font names used above.
void setWindowProperty(WindowHandle window, const char* name, int value) {
  if (window != nullptr) ui_dialog_local::widgetOf(window)->setProperty(name, value);
}

std::optional<int> windowProperty(WindowHandle window, const char* name) {
  if (window == nullptr) return std::nullopt;
  const QVariant value = ui_dialog_local::widgetOf(window)->property(name);
  // A name that was not set gives nullopt, which keeps it apart from a stored 0.
  if (!value.isValid()) return std::nullopt;
  return value.toInt();
}

void setToolTip(WindowHandle control, std::string_view text) {
  if (control != nullptr) ui_dialog_local::widgetOf(control)->setToolTip(ui_dialog_local::qt(text));
}

std::string toolTip(WindowHandle control) { return control != nullptr ? ui_dialog_local::utf8Of(ui_dialog_local::widgetOf(control)->toolTip()) : ""; }

void setToolTipColors(ColorRef background, ColorRef text) {
  // The palette belongs to the toolkit and needs the application object. The change holds for the
  // tool tips of the whole process, not for one dialog.
  ensureApplication();
  QPalette palette = QToolTip::palette();
  palette.setColor(QPalette::ToolTipBase, ui_dialog_local::qColor(background));
  palette.setColor(QPalette::ToolTipText, ui_dialog_local::qColor(text));
  QToolTip::setPalette(palette);
}

WindowHandle windowOwner(WindowHandle window) {
  // A control has a parent but no owner, so just top-level windows get an answer.
  if (window == nullptr || !ui_dialog_local::widgetOf(window)->isWindow()) return nullptr;
  return ui_dialog_local::widgetOf(window)->parentWidget();
}

bool isWindowMinimized(WindowHandle window) { return window != nullptr && ui_dialog_local::widgetOf(window)->isMinimized(); }

Rect windowRectOnScreen(WindowHandle window) {
  if (window == nullptr) return {};
  // geometry() leaves out the window frame, so the margins are added outwards: an inner {100, 130,
  // 500, 430} with margins of 8 left, right and below and 30 above gives {92, 100, 508, 438}.
  const Rect inner = ui_dialog_local::rectOf(ui_dialog_local::widgetOf(window)->geometry());
  const FrameMargins m = frameMargins(window);
  return {inner.left - m.left, inner.top - m.top, inner.right + m.right, inner.bottom + m.bottom};
}

Rect workAreaFor(WindowHandle window) {
  ensureApplication();
  // Takes the screen the window is on, else the primary one, else a fixed size, so the caller gets
  // a usable area even without a screen. The available geometry leaves out space reserved by
  // panels or task bars.
  QScreen* screen = window != nullptr ? ui_dialog_local::widgetOf(window)->screen() : nullptr;
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  return screen != nullptr ? ui_dialog_local::rectOf(screen->availableGeometry()) : Rect{0, 0, 1024, 768};
}

// Grows a client area by the window's frame; without a window there is no frame to add.
Rect adjustWindowRect(WindowHandle window, const Rect& client) {
  if (window == nullptr) return client;
  const FrameMargins m = frameMargins(window);
  return Rect{client.left - m.left, client.top - m.top, client.right + m.right, client.bottom + m.bottom};
}

void setWindowRectOnScreen(WindowHandle window, const Rect& outer) {
  if (window == nullptr) return;
  QWidget* w = ui_dialog_local::widgetOf(window);
  const FrameMargins m = frameMargins(window);
  // Qt wants the inner area, so the frame is taken off: an outer {92, 100, 508, 438} with margins
  // of 8, 30, 8 and 8 places the inside at 100, 130 with a size of 400 x 300. The size stays at
  // least 1 when the frame is larger than the rectangle.
  w->setGeometry(outer.left + m.left, outer.top + m.top, std::max(outer.width() - m.left - m.right, 1),
                 std::max(outer.height() - m.top - m.bottom, 1));
  // Sets the minimum and maximum to the size just reached, so the user cannot resize the dialog.
  if (auto* dialog = dynamic_cast<QDialog*>(w)) dialog->setFixedSize(dialog->size());
}

void addListString(WindowHandle control, std::string_view text) {
  if (control == nullptr) return;
  if (auto* combo = dynamic_cast<QComboBox*>(ui_dialog_local::widgetOf(control))) {
    combo->addItem(ui_dialog_local::qt(text));
  } else if (auto* list = dynamic_cast<QListWidget*>(ui_dialog_local::widgetOf(control))) {
    list->addItem(ui_dialog_local::qt(text));
  }
}

// -1 stands for no selection, a null handle and a control that is not a list.
int listSelection(WindowHandle control) {
  if (control == nullptr) return -1;
  if (auto* combo = dynamic_cast<QComboBox*>(ui_dialog_local::widgetOf(control))) return combo->currentIndex();
  if (auto* list = dynamic_cast<QListWidget*>(ui_dialog_local::widgetOf(control))) return list->currentRow();
  return -1;
}

// An index outside the list clears the selection: 5 in a list of 3 becomes -1. For a combo box
// from createControl a real change also reaches the owner as selectionChanged; a list box has no
// such connection.
void setListSelection(WindowHandle control, int index) {
  if (control == nullptr) return;
  if (auto* combo = dynamic_cast<QComboBox*>(ui_dialog_local::widgetOf(control))) {
    combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
    combo->update();
  } else if (auto* list = dynamic_cast<QListWidget*>(ui_dialog_local::widgetOf(control))) {
    list->setCurrentRow(index >= 0 && index < list->count() ? index : -1);
  }
}

void setEditLimit(WindowHandle edit, int units) {
  // Counted in UTF-16 units, so a character outside the basic plane takes two. Text already longer
  // than the limit is cut by Qt.
  if (auto* line = dynamic_cast<QLineEdit*>(ui_dialog_local::widgetOf(edit))) line->setMaxLength(std::max(units, 1));
}

void setEditTextInset(WindowHandle edit, int pixels) {
  // The toolkit keeps two pixels of its own beside the text of a frameless edit.
  if (auto* line = dynamic_cast<QLineEdit*>(ui_dialog_local::widgetOf(edit))) {
    // An inset of 6 sets a margin of 4, and insets of 2 or less set 0.
    const int margin = std::max(pixels - 2, 0);
    line->setTextMargins(margin, 0, margin, 0);
  }
}

void setEditSelection(WindowHandle edit, int start, int end) {
  auto* line = dynamic_cast<QLineEdit*>(ui_dialog_local::widgetOf(edit));
  if (line == nullptr) return;
  const int length = static_cast<int>(line->text().size());
  const int from = std::clamp(start, 0, length);
  // A negative end means the end of the text. Both ends are held inside the text, and the end
  // cannot come before the start: in a text of 5, a range of 2 to 9 selects 3 units from 2, and a
  // range of 4 to 1 selects nothing.
  const int to = end < 0 ? length : std::clamp(end, from, length);
  line->setSelection(from, to - from);
}

}  // namespace platform::ui
