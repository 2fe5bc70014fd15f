#pragma once

// Form dialogs of the program: a DialogBuilder describes the rows and footer buttons of a dialog in
// unscaled pixels; runThemedDialog runs an empty template modally, makes the controls at the dialog's
// UI scale, paints the dark look and hands everything else to the caller's dialog procedure.
// UI thread only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui_graphics.h"
#include "platform/ui_window.h"

namespace player {

using platform::ui::WindowHandle;

enum class DialogItemKind { heading = 1, label, edit, comboBox, checkBox, note, listBox, pushButton, value, custom };

// An item without an id.
inline constexpr std::uint16_t kNoItemId = 0xFFFF;

struct DialogItem {
  DialogItemKind kind = DialogItemKind::label;
  std::uint16_t id = kNoItemId;
  unsigned style = 0;
  std::string text;  // the window text; for a custom item the window class
  int x = 0, y = 0, width = 0, height = 0;
};

struct DialogButton {
  std::uint16_t id = 0;
  std::string text;
  bool isDefault = false;
  bool leftAligned = false;
};

// The caller's side of a themed dialog: it finds its controls by the ids it gave and ends the dialog
// with endDialog. Every function has a default.
class DialogProcedure {
 public:
  virtual ~DialogProcedure() = default;
  // The controls exist; false keeps the focus where the procedure put it.
  virtual bool initDialog(WindowHandle /*dialog*/) { return true; }
  virtual void command(WindowHandle /*dialog*/, int /*id*/) {}
  // The selected row of the drop-down list with this id changed.
  virtual void selectionChanged(WindowHandle /*dialog*/, int /*id*/) {}
  virtual void keyDown(WindowHandle /*dialog*/, const platform::ui::KeyMessage& /*key*/) {}
  virtual void paint(WindowHandle /*dialog*/, platform::ui::Dc& /*dc*/) {}
  // A timer of the dialog ran out or a timer message was posted to it (platform::ui::setDialogTimer,
  // platform::ui::postDialogTimer).
  virtual void timer(WindowHandle /*dialog*/, unsigned /*id*/) {}
  // The dialog's last message, before it is destroyed.
  virtual void destroy(WindowHandle /*dialog*/) {}
};

class DialogBuilder {
 public:
  DialogBuilder(std::string caption, int width);

  void addHeading(std::string_view text);
  // suffix may be empty: no suffix note.
  void addLabeledEdit(std::uint16_t id, std::string_view label, unsigned style, std::string_view suffix = {});
  void addLabeledCombo(std::uint16_t id, std::string_view label, int dropHeight);
  // The same, narrower, with a note of its own beside the list (noteId names it).
  void addLabeledCombo(std::uint16_t id, std::string_view label, int dropHeight, std::uint16_t noteId,
                       std::string_view note);
  void addLabeledValue(std::uint16_t id, std::string_view label, std::string_view value);
  void addCheckBox(std::uint16_t id, std::string_view text);
  void addNote(std::uint16_t id, std::string_view text, int lines);
  void addFileRow(std::uint16_t editId, std::uint16_t buttonId, std::string_view label);
  void addLabeledButton(std::uint16_t buttonId, std::string_view buttonText, std::uint16_t noteId,
                        std::string_view noteText = {});
  void addCustomControl(std::uint16_t id, std::string_view className, int height, unsigned style);
  DialogBuilder& addButton(std::uint16_t id, std::string text, bool isDefault = false, bool leftAligned = false);

  // Runs the dialog; the result given to endDialog, -1 when the dialog could not be made.
  int run(WindowHandle owner, DialogProcedure* userProc) const;

  // The column split and the value column's width.
  int split() const;
  int valueWidth() const;

  std::string caption;
  int width = 0;
  int cursorY = 12;
  int left = 0;
  int contentWidth = 0;
  std::vector<DialogItem> items;
  std::vector<DialogButton> buttons;

 private:
  void addItem(DialogItemKind kind, std::uint16_t id, unsigned style, std::string_view text, int x, int y, int w,
               int h);
  void addLabel(std::string_view label);
};

// The dialog template of a themed dialog: no controls, no size, the caption and "Segoe UI" 9 pt.
std::vector<std::uint16_t> serializeDialogTemplate(std::string_view caption);

// The modal run; builder may be null (the dialog then lays itself out, as the message box does).
int runThemedDialog(std::span<const std::uint16_t> dialogTemplate, WindowHandle owner, DialogProcedure* userProc,
                    const DialogBuilder* builder);

// What a running themed dialog keeps.
struct ThemedDialogState {
  DialogProcedure* userProc = nullptr;
  const DialogBuilder* builder = nullptr;
  float scale = 1.0f;
  int footerTop = -1;  // client y of the footer band in pixels; -1 none
};
// The state of a running themed dialog; null for any other window.
ThemedDialogState* themedDialogState(WindowHandle dialog);

// --- Layout -------------------------------------------------------------------------------------

// An item's or a button's rectangle in pixels at the scale.
platform::ui::Rect scaledRect(int x, int y, int width, int height, float scale);

struct DialogFooterLayout {
  int footerTop = -1;      // pixels
  int clientWidth = 0;     // pixels
  int clientHeight = 0;    // pixels
  int buttonTop = 0;       // unscaled
  std::vector<int> buttonX;      // unscaled, in the order the buttons were added
  std::vector<int> buttonWidth;  // unscaled
};
// The footer band, client size and buttons of a builder at the scale (button texts measured in the
// semibold UI font).
DialogFooterLayout layoutDialogFooter(const DialogBuilder& builder, float scale);

// Where a dialog of the outer size goes: centred on the anchor (the owner's rectangle, else the work
// area) and kept inside the work area's left and top edges.
platform::ui::Point centreDialog(int outerWidth, int outerHeight, const std::optional<platform::ui::Rect>& ownerRect,
                                 const platform::ui::Rect& workArea);
// Sizes the dialog to the client size (pixels) and centres it over its owner.
void fitDialogToClient(WindowHandle dialog, int clientWidth, int clientHeight);

// Texts too wide for their control: reports each ("FORM TEXT CUT ...") and gives it a tooltip with the
// full text. windows holds the made controls in the order of the builder's items (null where none).
void checkDialogTextFit(const DialogBuilder& builder, const std::vector<WindowHandle>& windows, float scale);

// Statics that stand left of another visible control become labels (role 1).
void assignLabelRoles(WindowHandle dialog);

// The window property that holds the colour role of a static text: 1 label, 2 note or value without
// id, 3 section heading, 4 value with id.
inline constexpr const char* kThemedRoleProperty = "K3ThemedRole";

}  // namespace player
