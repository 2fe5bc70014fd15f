#pragma once

// Modal dialogs made from in-memory dialog templates, and the standard controls inside them (static
// texts, edits, drop-down lists, buttons, list boxes and custom windows). The dialog's owner paints
// the controls it wants to look its own way (owner and custom drawing) and picks the colours of the
// others. UI thread only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui_graphics.h"
#include "platform/ui_window.h"

namespace platform::ui {

// --- Style bits (the system's values; the window styles are in ui_window.h) ----------------------------
inline constexpr unsigned kWsChild = 0x40000000u;
inline constexpr unsigned kWsDisabled = 0x08000000u;
inline constexpr unsigned kWsBorder = 0x00800000u;
inline constexpr unsigned kWsVScroll = 0x00200000u;
inline constexpr unsigned kWsSysMenu = 0x00080000u;
inline constexpr unsigned kWsTabStop = 0x00010000u;
inline constexpr unsigned kDsSetFont = 0x40u;
inline constexpr unsigned kDsModalFrame = 0x80u;

inline constexpr unsigned kSsOwnerDraw = 0x0Du;
inline constexpr unsigned kSsTypeMask = 0x1Fu;
inline constexpr unsigned kSsNoPrefix = 0x80u;
inline constexpr unsigned kSsCenterImage = 0x200u;
inline constexpr unsigned kSsEndEllipsis = 0x4000u;

inline constexpr unsigned kEsMultiline = 0x4u;
inline constexpr unsigned kEsAutoHScroll = 0x80u;
inline constexpr unsigned kEsReadOnly = 0x800u;

inline constexpr unsigned kCbsDropDownList = 0x3u;

inline constexpr unsigned kBsPushButton = 0x0u;
inline constexpr unsigned kBsDefPushButton = 0x1u;
inline constexpr unsigned kBsCheckBox = 0x2u;
inline constexpr unsigned kBsAutoCheckBox = 0x3u;
inline constexpr unsigned kBsRadioButton = 0x4u;
inline constexpr unsigned kBs3State = 0x5u;
inline constexpr unsigned kBsAuto3State = 0x6u;
inline constexpr unsigned kBsGroupBox = 0x7u;
inline constexpr unsigned kBsAutoRadioButton = 0x9u;
inline constexpr unsigned kBsOwnerDraw = 0xBu;
inline constexpr unsigned kBsTypeMask = 0xFu;

// The command id of Escape and of the dialog's close box.
inline constexpr int kIdCancelCommand = 2;

// --- Templates ----------------------------------------------------------------------------------

// The header of a dialog template (16-bit little-endian words): style, extended style, the number of
// items, position and size in dialog units, menu and class (both 0: none and the dialog class), the
// title and, with kDsSetFont, the point size and typeface.
struct DialogTemplate {
  unsigned style = 0;
  unsigned exStyle = 0;
  int itemCount = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
  std::u16string title;
  int pointSize = 0;
  std::u16string typeface;
};

// Reads the template's header; nothing when the words end early, a text has no terminating 0, or it
// names a menu or a window class (templates of this program use neither) or holds items.
std::optional<DialogTemplate> readDialogTemplate(std::span<const std::uint16_t> words);

// Dialog base units of a font: the average character width and the character height in pixels.
struct DialogBaseUnits {
  int x = 0;
  int y = 0;
};
DialogBaseUnits dialogBaseUnits(const LogFont& font);
// The font a template asks for: its typeface at its point size on a 96-DPI screen (the system's
// dialog font when the template sets none).
LogFont templateFont(const DialogTemplate& dialogTemplate);
// A rectangle in dialog units as pixels: x values times units.x / 4, y values times units.y / 8.
Rect mapDialogRect(const DialogBaseUnits& units, const Rect& dialogUnits);

// --- Controls ------------------------------------------------------------------------------------

enum class ControlKind { staticText, edit, comboBox, button, listBox, custom };

// One control as its dialog paints it.
struct ControlPaint {
  WindowHandle control = nullptr;
  ControlKind kind = ControlKind::staticText;
  int id = 0;
  unsigned style = 0;
  std::string text;
  Rect rect;  // the control's client rectangle
  Rect rectInDialog;
  FontHandle font = nullptr;
  bool hot = false;
  bool pressed = false;
  bool focused = false;
  bool disabled = false;
  int check = 0;  // buttons: 0 unchecked, 1 checked, 2 indeterminate
};

struct ControlColors {
  ColorRef text = 0;
  ColorRef background = 0;
  // Selected text in an edit; nothing keeps the toolkit's colours.
  std::optional<ColorRef> selectedText;
  std::optional<ColorRef> selectedBackground;
};

// One visible row of a list as its dialog paints it.
struct ListRowPaint {
  std::string text;
  Rect rect;
  bool selected = false;
};

// The open list of a drop-down list, or a list box, as its dialog paints it.
struct ListPaint {
  WindowHandle control = nullptr;  // the drop-down list or the list box
  int id = 0;
  bool dropList = false;           // the open list of a drop-down list
  bool enabled = true;
  bool focused = false;
  Rect rect;                       // the list's client rectangle
  std::vector<ListRowPaint> rows;  // from the top visible row on
  FontHandle font = nullptr;
};

// What a dialog tells its owner. Every function has a default that does nothing.
class DialogEvents {
 public:
  virtual ~DialogEvents() = default;
  // The controls are to be made; true gives the focus to the first tab stop.
  virtual bool initDialog(WindowHandle /*dialog*/) { return true; }
  // A button was pressed, Enter chose the default button, or Escape and the close box (kIdCancelCommand).
  virtual void command(WindowHandle /*dialog*/, int /*id*/) {}
  // The selected row of a drop-down list changed (by the user or by setListSelection).
  virtual void selectionChanged(WindowHandle /*dialog*/, int /*id*/) {}
  // Every key pressed while the dialog runs, before the control with the focus takes it.
  virtual void keyDown(WindowHandle /*dialog*/, const KeyMessage& /*key*/) {}
  virtual void eraseBackground(WindowHandle /*dialog*/, Dc& /*dc*/, const Rect& /*client*/) {}
  virtual void paint(WindowHandle /*dialog*/, Dc& /*dc*/) {}
  // Paints a static text, a button or a themed drop-down list's face itself; false leaves it to the
// control's own painting.
  virtual bool paintControl(WindowHandle /*dialog*/, Dc& /*dc*/, const ControlPaint& /*control*/) { return false; }
  // Paints the frame around an edit's text (its border, over the edit's own painting); false leaves a
  // plain one-pixel frame.
  virtual bool paintControlFrame(WindowHandle /*dialog*/, Dc& /*dc*/, const ControlPaint& /*control*/) {
    return false;
  }
  // Paints the rows of a list; false leaves them to the toolkit.
  virtual bool paintList(WindowHandle /*dialog*/, Dc& /*dc*/, const ListPaint& /*list*/) { return false; }
  // The text and background colours of a control that paints itself; nothing keeps its defaults.
  virtual std::optional<ControlColors> controlColors(WindowHandle /*dialog*/, const ControlPaint& /*control*/) {
    return std::nullopt;
  }
  // The dialog was shown for the first time.
  virtual void shown(WindowHandle /*dialog*/) {}
  // A timer of the dialog (setDialogTimer) ran out, or a timer message was posted (postDialogTimer).
  virtual void timer(WindowHandle /*dialog*/, unsigned /*id*/) {}
  // The dialog is about to be destroyed: its last message (its timers run no more).
  virtual void destroyed(WindowHandle /*dialog*/) {}
};

struct ControlSpec {
  std::string className;  // "STATIC", "EDIT", "COMBOBOX", "BUTTON", "LISTBOX" (any case), else a custom window
  std::string text;
  unsigned style = 0;
  Rect bounds;  // in the dialog's client coordinates, pixels
  int id = 0;
  FontHandle font = nullptr;
};

// Runs the dialog modally over its owner's top-level window and returns the result given to
// endDialog; -1 when the template cannot be read. The dialog is destroyed before this returns.
int runDialog(std::span<const std::uint16_t> words, WindowHandle owner, DialogEvents& events);
void endDialog(WindowHandle dialog, int result);

// Timers of a running dialog by id: setting an id that runs restarts it with the new interval.
void setDialogTimer(WindowHandle dialog, unsigned id, unsigned milliseconds);
void killDialogTimer(WindowHandle dialog, unsigned id);
// Queues a timer message for the dialog, handled on a later turn of the UI thread's queue (also inside
// a nested modal loop); nothing when the dialog is gone by then. UI thread only.
void postDialogTimer(WindowHandle dialog, unsigned id);

// A control of the dialog; null when it cannot be made.
WindowHandle createControl(WindowHandle dialog, const ControlSpec& spec);
WindowHandle controlById(WindowHandle dialog, int id);
int controlId(WindowHandle control);
unsigned controlStyle(WindowHandle control);
ControlKind controlKind(WindowHandle control);
std::string windowText(WindowHandle window);
void setWindowText(WindowHandle window, std::string_view text);
// Controls of the dialog in creation order (the tab order).
std::vector<WindowHandle> dialogControls(WindowHandle dialog);
// The control's rectangle in its dialog's client coordinates.
Rect controlRect(WindowHandle control);
bool isControlVisible(WindowHandle control);
// Enables or disables a control (a disabled control takes no input and is painted disabled).
void enableControl(WindowHandle control, bool enable);
bool isControlEnabled(WindowHandle control);
// Whether a check box is checked (0, 1 or 2 for indeterminate), and setting it.
int buttonCheck(WindowHandle button);
void setButtonCheck(WindowHandle button, int check);

// Sets the closed height of a drop-down list, which is also the height of its open list's rows; from
// then on its face is painted by the dialog's owner (paintControl) like a static text or a button.
void setClosedComboHeight(WindowHandle combo, int height);
bool isComboDropped(WindowHandle combo);

// Drop-down lists and list boxes: appends a row, the selected row (-1: none), selects a row (-1:
// none).
void addListString(WindowHandle control, std::string_view text);
int listSelection(WindowHandle control);
void setListSelection(WindowHandle control, int index);
// The most UTF-16 units an edit takes from the user, and the selection of its text (end -1: to the
// end of the text).
void setEditLimit(WindowHandle edit, int units);
// Pixels between an edit's frame and its text on the left and on the right.
void setEditTextInset(WindowHandle edit, int pixels);
void setEditSelection(WindowHandle edit, int start, int end);

// The default push button (chosen by Enter); 0 for none.
void setDefaultButton(WindowHandle dialog, int id);
int defaultButton(WindowHandle dialog);
// The first control that takes the focus with Tab; null when none does.
WindowHandle firstTabStop(WindowHandle dialog);

// Integer properties of a window by name.
void setWindowProperty(WindowHandle window, const char* name, int value);
std::optional<int> windowProperty(WindowHandle window, const char* name);

// The text shown when the mouse rests on the control.
void setToolTip(WindowHandle control, std::string_view text);
std::string toolTip(WindowHandle control);
// The colours of every tooltip text box of the program.
void setToolTipColors(ColorRef background, ColorRef text);

// --- Placement -----------------------------------------------------------------------------------

// The window's owner (the window it was opened over); null for none.
WindowHandle windowOwner(WindowHandle window);
bool isWindowMinimized(WindowHandle window);
// The window's outer rectangle and the work area of its screen (the primary screen's without a window),
// in screen coordinates.
Rect windowRectOnScreen(WindowHandle window);
Rect workAreaFor(WindowHandle window);
// The frame around a top-level window's client area: the outer rectangle of a client rectangle.
Rect adjustWindowRect(WindowHandle window, const Rect& client);
// Places a top-level window by its outer rectangle.
void setWindowRectOnScreen(WindowHandle window, const Rect& outer);

}  // namespace platform::ui
