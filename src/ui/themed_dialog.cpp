/*
 * Runs modal form dialogs with a dark look, built from rows and footer buttons that are collected
 * in unscaled pixels. The builder's add functions store items at a running cursor; run() then
 * makes an empty template and hands it to runThemedDialog, which keeps a ThemedDialog alive for
 * the whole modal run. During initialisation that object makes the controls, reports texts that do
 * not fit, lays out the footer and sizes the window, and only then calls the caller's procedure.
 * Painting later relies on three things set there: the scale, the footer's top edge and the role
 * property on each static.
 */
#include "ui/themed_dialog.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>

#include "platform/text.h"
#include "platform/ui_dialog.h"
#include "ui/theme_palette.h"
#include "ui/theme_startup.h"
#include "ui/themed_controls.h"
#include "ui/ui_scale.h"

namespace player {

namespace ui = platform::ui;

namespace {
namespace themed_dialog_local {

// kDsSetFont announces the font size and face name that serializeDialogTemplate appends after the
// caption; flag and trailing words must stay together, or the template is read wrongly.
constexpr unsigned kTemplateStyle = ui::kWsPopup | ui::kWsCaption | ui::kWsSysMenu | ui::kDsModalFrame | ui::kDsSetFont;
// Unscaled pixels. The footer in layoutDialogFooter is built around this height: the band starts 8
// below the content, the button 20 below, and the client ends 60 below, which leaves 12 above and
// 60 - 20 - 28 = 12 under the button. Another height needs another 60.
constexpr int kButtonHeight = 28;
constexpr int kMinButtonWidth = 88;

// Running themed dialogs and their states (nested dialogs each have their own).
std::map<WindowHandle, ThemedDialogState*>& states() {
  // The map owns nothing: each pointer leads into a ThemedDialog on the stack of runThemedDialog,
  // whose destructor removes the entry.
  static std::map<WindowHandle, ThemedDialogState*> running;
  return running;
}

// Null is a regular answer for custom items: their text holds the window class, and
// createDialogControls takes it from there.
const char* windowClassOf(DialogItemKind kind) {
  switch (kind) {
    case DialogItemKind::heading:
    case DialogItemKind::label:
    case DialogItemKind::note:
    case DialogItemKind::value:
      return "STATIC";
    case DialogItemKind::edit:
      return "EDIT";
    case DialogItemKind::comboBox:
      return "COMBOBOX";
    case DialogItemKind::checkBox:
    case DialogItemKind::pushButton:
      return "BUTTON";
    case DialogItemKind::listBox:
      return "LISTBOX";
    case DialogItemKind::custom:
      return nullptr;
  }
  return nullptr;
}

// The type is a value within the masked bits, not a set of flags, so the style is masked first and
// then compared whole; window style bits such as the tab stop would otherwise spoil the match.
// Types without a case are drawn as plain push buttons.
ButtonType buttonTypeOf(unsigned style) {
  switch (style & ui::kBsTypeMask) {
    case ui::kBsDefPushButton: return ButtonType::defaultPush;
    case ui::kBsCheckBox: return ButtonType::checkBox;
    case ui::kBsAutoCheckBox: return ButtonType::autoCheckBox;
    case ui::kBs3State:
    case ui::kBsAuto3State: return ButtonType::threeState;
    case ui::kBsRadioButton: return ButtonType::radio;
    case ui::kBsAutoRadioButton: return ButtonType::autoRadio;
    case ui::kBsGroupBox: return ButtonType::groupBox;
    case ui::kBsOwnerDraw: return ButtonType::ownerDraw;
    default: return ButtonType::push;
  }
}

// The outer procedure of every themed dialog: controls, dark look, then the caller's procedure.
class ThemedDialog : public ui::DialogEvents {
 public:
  // Both pointers are borrowed and may be null, so each use checks them. They have to stay valid
  // until the modal run ends.
  ThemedDialog(DialogProcedure* userProc, const DialogBuilder* builder) {
    state_.userProc = userProc;
    state_.builder = builder;
  }
  // dialog_ is still null when initDialog never ran, for example because the dialog could not be
  // made; then there is no entry to remove.
  ~ThemedDialog() override {
    if (dialog_ != nullptr) states().erase(dialog_);
  }

  // The order matters. The scale comes first because all control sizes depend on it, and the state
  // is registered before any control or caller code runs, so themedDialogState already works
  // there. The window is cloaked while it is built and stays so until shown(). The caller's
  // procedure runs after the controls exist, and label roles come last so that statics the
  // procedure made or moved are judged at their final place.
  bool initDialog(WindowHandle dialog) override {
    dialog_ = dialog;
    state_.scale = dialogUiScale(dialog);
    state_.footerTop = -1;
    states()[dialog] = &state_;
    applyDarkTitleBar(dialog);
    setWindowCloaked(dialog, true);
    if (state_.builder != nullptr) createDialogControls(dialog);
    const bool initial = state_.userProc != nullptr ? state_.userProc->initDialog(dialog) : true;
    assignLabelRoles(dialog);
    return initial;
  }

  void shown(WindowHandle dialog) override { setWindowCloaked(dialog, false); }

  void command(WindowHandle dialog, int id) override {
    if (state_.userProc != nullptr) state_.userProc->command(dialog, id);
  }

  void selectionChanged(WindowHandle dialog, int id) override {
    if (state_.userProc != nullptr) state_.userProc->selectionChanged(dialog, id);
  }

  void keyDown(WindowHandle dialog, const ui::KeyMessage& key) override {
    if (state_.userProc != nullptr) state_.userProc->keyDown(dialog, key);
  }

  // The body is filled over the whole client first and the footer band over it. The band's top
  // line is one physical pixel at every scale, since footerTop is already in pixels and the 1 is
  // not scaled.
  void eraseBackground(WindowHandle, ui::Dc& dc, const ui::Rect& client) override {
    dc.fillRect(client, palette::kBody);
    if (state_.footerTop >= 0) {
      dc.fillRect(ui::Rect{client.left, state_.footerTop, client.right, client.bottom}, palette::kField);
      dc.fillRect(ui::Rect{client.left, state_.footerTop, client.right, state_.footerTop + 1}, palette::kRaisedHot);
    }
  }

  void paint(WindowHandle dialog, ui::Dc& dc) override {
    if (state_.userProc != nullptr) state_.userProc->paint(dialog, dc);
  }

  void timer(WindowHandle dialog, unsigned id) override {
    if (state_.userProc != nullptr) state_.userProc->timer(dialog, id);
  }

  // The state is still registered while the caller's destroy runs; only the destructor removes it,
  // after the modal run has returned.
  void destroyed(WindowHandle dialog) override {
    if (state_.userProc != nullptr) state_.userProc->destroy(dialog);
  }

  // True means the control was drawn here, false that it was not. Of the statics only section
  // headings (role 3) are drawn; the others return false and get their colours from controlColors.
  // A static without the property counts as role 0.
  bool paintControl(WindowHandle, ui::Dc& dc, const ui::ControlPaint& control) override {
    const float s = state_.scale;
    const ui::ColorRef background = backgroundOf(control);
    if (control.kind == ui::ControlKind::staticText) {
      if (ui::windowProperty(control.control, kThemedRoleProperty).value_or(0) != 3) return false;
      dc.fillRect(control.rect, background);
      drawSectionHeading(dc, control.rect, control.text, s, uiFontSemibold(s));
      return true;
    }
    if (control.kind == ui::ControlKind::comboBox) {
      // A disabled combo box never shows as hot, even with the pointer over it.
      const ComboFace face{control.text, !control.disabled, ui::isComboDropped(control.control),
                           control.hot && !control.disabled, control.focused};
      paintThemedCombo(dc, control.rect, face, s, control.font != nullptr ? control.font : uiFont(s));
      return true;
    }
    if (control.kind != ui::ControlKind::button) return false;
    if ((control.style & ui::kBsTypeMask) == ui::kBsGroupBox) {
      // A group box shows only its heading strip, no frame.
      const ui::Rect strip{control.rect.left, control.rect.top, control.rect.right,
                           control.rect.top + scaled(22, s)};
      dc.fillRect(control.rect, background);
      drawSectionHeading(dc, strip, control.text, s, control.font != nullptr ? control.font : uiFont(s));
      return true;
    }
    ButtonItem item;
    item.type = buttonTypeOf(control.style);
    item.rect = control.rect;
    item.text = control.text;
    item.font = control.font != nullptr ? control.font : uiFont(s);
    item.hot = control.hot;
    item.selected = control.pressed;
    item.hasFocus = control.focused;
    // The focus cue state is read from the root window, not from the button, so all buttons of a
    // dialog show or hide their focus mark together.
    item.cuesHideFocus = (ui::uiState(ui::rootWindow(control.control)) & ui::kUisfHideFocus) != 0;
    item.disabled = control.disabled;
    item.check = control.check;
    item.background = background;
    item.scale = s;
    return paintButtonItem(dc, item);
  }

  bool paintControlFrame(WindowHandle, ui::Dc& dc, const ui::ControlPaint& control) override {
    if (control.kind != ui::ControlKind::edit) return false;
    drawEditFrame(dc, control.rect, control.focused, control.disabled);
    return true;
  }

  bool paintList(WindowHandle, ui::Dc& dc, const ui::ListPaint& list) override {
    ThemedList themed;
    themed.isDropList = list.dropList;
    themed.enabled = list.enabled;
    themed.focused = list.focused;
    themed.font = list.font != nullptr ? list.font : uiFont(state_.scale);
    themed.scale = state_.scale;
    for (const ui::ListRowPaint& row : list.rows) themed.rows.push_back({row.text, row.rect, row.selected});
    paintThemedList(dc, list.rect, themed);
    return true;
  }

  std::optional<ui::ControlColors> controlColors(WindowHandle, const ui::ControlPaint& control) override {
    switch (control.kind) {
      case ui::ControlKind::edit: {
        // Selected text as a list box shows its selected row.
        ui::ControlColors colors{palette::kText, palette::kField, palette::kHeading, palette::kSelection};
        // Disabled wins over read-only: a control that is both gets the disabled text and
        // background, while one that is only read-only keeps the normal field background and just
        // mutes its text.
        if ((control.style & ui::kEsReadOnly) != 0 || control.disabled) {
          colors.text = control.disabled ? palette::kBorder : palette::kTextMuted;
          colors.background = control.disabled ? palette::kFieldDisabled : palette::kField;
        }
        return colors;
      }
      case ui::ControlKind::listBox:
        return ui::ControlColors{palette::kText, palette::kField};
      case ui::ControlKind::comboBox:
        return ui::ControlColors{control.disabled ? palette::kBorder : palette::kText, palette::kRaised};
      case ui::ControlKind::staticText: {
        // Roles 1 and 2 are muted. Roles 3 and 4, and statics with no role, take the normal text
        // colour.
        const int role = ui::windowProperty(control.control, kThemedRoleProperty).value_or(0);
        const ui::ColorRef text = control.disabled            ? palette::kBorder
                                  : (role == 1 || role == 2) ? palette::kTextMuted
                                                              : palette::kText;
        return ui::ControlColors{text, backgroundOf(control)};
      }
      case ui::ControlKind::button:
        return ui::ControlColors{palette::kText, backgroundOf(control)};
      case ui::ControlKind::custom:
        return ui::ControlColors{palette::kText, palette::kBody};
    }
    return std::nullopt;
  }

 private:
  // Only the control's top edge is compared with the footer, so a control has one background even
  // if it reaches across the band's edge. Both values are client pixels.
  ui::ColorRef backgroundOf(const ui::ControlPaint& control) const {
    return themedBackgroundAt(state_.footerTop, control.rectInDialog.top);
  }

  // Makes the items, then the footer buttons, and sizes the window last, when the client size is
  // known. Item and button positions are unscaled and go through scaledRect, but footerTop,
  // clientWidth and clientHeight of the footer layout are already pixels and must not be scaled
  // again.
  void createDialogControls(WindowHandle dialog) {
    const DialogBuilder& b = *state_.builder;
    const float s = state_.scale;
    const ui::FontHandle font = uiFont(s);
    std::vector<WindowHandle> windows;
    for (const DialogItem& item : b.items) {
      ui::ControlSpec spec;
      unsigned style = item.style;
      switch (item.kind) {
        // Headings and labels replace the item's style, while notes and values add to it; a style
        // given to a heading or label item has no effect.
        case DialogItemKind::heading: style = ui::kSsOwnerDraw; break;
        case DialogItemKind::label: style = ui::kSsEndEllipsis | ui::kSsCenterImage | ui::kSsNoPrefix; break;
        case DialogItemKind::note:
          // Below 25 means a single line: a one-line note is 18 high and a note beside a field 24,
          // and both are centred vertically. A two-line note is 36 high and stays without the
          // flag, which would keep it from wrapping. checkDialogTextFit uses the same limit.
          if (item.height < 25) style |= ui::kSsCenterImage;
          break;
        case DialogItemKind::value: style |= ui::kSsCenterImage; break;
        default: break;
      }
      const char* cls = windowClassOf(item.kind);
      spec.className = cls != nullptr ? cls : item.text;
      // For a custom item the text was the class name, so the window itself gets an empty text.
      spec.text = cls != nullptr ? item.text : std::string();
      spec.style = style | ui::kWsChild | ui::kWsVisible;
      spec.bounds = scaledRect(item.x, item.y, item.width, item.height, s);
      spec.id = item.id;
      spec.font = font;
      WindowHandle control = ui::createControl(dialog, spec);
      // The style is compared with the whole constant, because drop-down list is made of the bits
      // of the other two combo styles; a test for non-zero would match those too.
      if (control != nullptr && item.kind == DialogItemKind::comboBox &&
          (item.style & ui::kCbsDropDownList) == ui::kCbsDropDownList) {
        // The closed face is exactly one row of 24 pixels, whatever the drop height.
        ui::setClosedComboHeight(control, scaled(24, s));
      }
      if (control != nullptr && item.kind == DialogItemKind::edit) ui::setEditTextInset(control, scaled(7, s));
      if (control != nullptr) {
        int role = 0;
        if (item.kind == DialogItemKind::heading) role = 3;
        if (item.kind == DialogItemKind::label) role = 1;
        if (item.kind == DialogItemKind::note) role = 2;
        // A value without an id cannot be addressed by the caller and is muted like a note (2);
        // one with an id gets role 4 and the normal text colour.
        if (item.kind == DialogItemKind::value) role = item.id == kNoItemId ? 2 : 4;
        if (role != 0) ui::setWindowProperty(control, kThemedRoleProperty, role);
      }
      // Null is stored too when a control could not be made, since checkDialogTextFit pairs
      // windows and items by index.
      windows.push_back(control);
    }
    checkDialogTextFit(b, windows, s);

    const DialogFooterLayout footer = layoutDialogFooter(b, s);
    for (std::size_t i = 0; i < b.buttons.size(); ++i) {
      const DialogButton& button = b.buttons[i];
      ui::ControlSpec spec;
      spec.className = "BUTTON";
      spec.text = button.text;
      spec.style = ui::kWsChild | ui::kWsVisible | ui::kWsTabStop |
                   (button.isDefault ? ui::kBsDefPushButton : ui::kBsPushButton);
      spec.bounds = scaledRect(footer.buttonX[i], footer.buttonTop, footer.buttonWidth[i], kButtonHeight, s);
      spec.id = button.id;
      spec.font = font;
      ui::createControl(dialog, spec);
      if (button.isDefault) ui::setDefaultButton(dialog, button.id);
    }
    // Set before the resize, so that a background erase caused by it already finds the footer
    // band.
    state_.footerTop = footer.footerTop;
    fitDialogToClient(dialog, footer.clientWidth, footer.clientHeight);
  }

  ThemedDialogState state_;
  WindowHandle dialog_ = nullptr;
};

// Adds the closing zero that the template format expects, so an empty text still adds one word.
void appendText(std::vector<std::uint16_t>& words, std::string_view text) {
  for (char16_t unit : platform::utf8ToUtf16(text)) words.push_back(static_cast<std::uint16_t>(unit));
  words.push_back(0);
}

// The longest start of UTF-8 text that fits into the byte count without cutting a character.
std::string utf8Prefix(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  // The early return guarantees that text[end] exists. It is the first byte left out; if it is a
  // continuation byte (10xxxxxx), the cut would split a character, so end moves back to that
  // character's first byte. With a limit of 599 and a two-byte character at 598 and 599, end
  // becomes 598 and the whole character is dropped.
  std::size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace themed_dialog_local
}  // namespace

// --- Builder ---------------------------------------------------------------------------------------

DialogBuilder::DialogBuilder(std::string caption_, int width_)
    : caption(std::move(caption_)), width(width_), contentWidth(width_) {}

// The label column takes 42 % of the width without its two 16 pixel margins (42 * 32 = 1344). With
// left 0 and width 500 that is 19656 / 100 = 196.
int DialogBuilder::split() const { return left + (42 * width - 1344) / 100; }
// Fields start at split() + 16 and end 16 before the right edge. With width 500: 500 - 196 - 32 =
// 272, so a field runs from 212 to 484.
int DialogBuilder::valueWidth() const { return left + width - split() - 32; }

void DialogBuilder::addItem(DialogItemKind kind, std::uint16_t id, unsigned style, std::string_view text, int x, int y,
                            int w, int h) {
  items.push_back(DialogItem{kind, id, style, std::string(text), x, y, w, h});
}

// Leaves cursorY alone, so that the field added next lands on the same line; the calling function
// moves the cursor once both are in. At width 500 the label runs from 16 to 204, 8 short of the
// field at 212.
void DialogBuilder::addLabel(std::string_view label) {
  addItem(DialogItemKind::label, kNoItemId, 0, label, left + 16, cursorY + 3, split() - left - 8, 24);
}

void DialogBuilder::addHeading(std::string_view text) {
  // 12 is the cursor's starting value, so a heading at the very top gets no extra gap and later
  // ones get 6 pixels more.
  if (cursorY > 12) cursorY += 6;
  addItem(DialogItemKind::heading, kNoItemId, 0, text, left + 16, cursorY + 6, width - 32, 22);
  cursorY += 28;
}

void DialogBuilder::addLabeledEdit(std::uint16_t id, std::string_view label, unsigned style, std::string_view suffix) {
  addLabel(label);
  const int v = valueWidth();
  // With a suffix the edit takes 45 % of the value column and the note the rest after a gap of 8.
  // For a column of 272: edit 122 wide from 212 to 334, note 142 wide from 342 to 484, so the
  // right edge stays the same as without a suffix.
  const int e = suffix.empty() ? v : (45 * v) / 100;
  addItem(DialogItemKind::edit, id, style | ui::kWsTabStop | ui::kEsAutoHScroll, "", split() + 16, cursorY + 3, e, 24);
  if (!suffix.empty()) addItem(DialogItemKind::note, kNoItemId, 0, suffix, split() + 24 + e, cursorY + 3, v - e - 8, 24);
  cursorY += 30;
}

void DialogBuilder::addLabeledCombo(std::uint16_t id, std::string_view label, int dropHeight) {
  addLabel(label);
  // The height of a combo box includes its drop-down list. createDialogControls sets the closed
  // face to 24 afterwards, so the row still advances by 30 whatever dropHeight is.
  addItem(DialogItemKind::comboBox, id, ui::kWsVScroll | ui::kWsTabStop | ui::kCbsDropDownList, "", split() + 16,
          cursorY + 3, valueWidth(), 24 + dropHeight);
  cursorY += 30;
}

void DialogBuilder::addLabeledCombo(std::uint16_t id, std::string_view label, int dropHeight, std::uint16_t noteId,
                                    std::string_view note) {
  addLabel(label);
  const int v = valueWidth();
  // At most 150 and never more than half of the column, so the note keeps at least about half. For
  // a column of 272: list 136, note 272 - 136 - 8 = 128.
  const int c = std::min(150, v / 2);
  addItem(DialogItemKind::comboBox, id, ui::kWsVScroll | ui::kWsTabStop | ui::kCbsDropDownList, "", split() + 16,
          cursorY + 3, c, 24 + dropHeight);
  addItem(DialogItemKind::note, noteId, ui::kSsEndEllipsis | ui::kSsNoPrefix, note, split() + 24 + c, cursorY + 3,
          v - c - 8, 24);
  cursorY += 30;
}

void DialogBuilder::addLabeledValue(std::uint16_t id, std::string_view label, std::string_view value) {
  addLabel(label);
  addItem(DialogItemKind::value, id, ui::kSsEndEllipsis | ui::kSsCenterImage | ui::kSsNoPrefix, value, split() + 16,
          cursorY + 3, valueWidth(), 24);
  cursorY += 30;
}

void DialogBuilder::addCheckBox(std::uint16_t id, std::string_view text) {
  addItem(DialogItemKind::checkBox, id, ui::kWsTabStop | ui::kBsAutoCheckBox, text, split() + 16, cursorY + 3,
          valueWidth(), 24);
  cursorY += 30;
}

// The caller must give the line count; nothing here measures the text. One line takes 18 pixels
// and moves the cursor by 26, two take 36 and move it by 44. Only one-line notes are checked for
// fit later.
void DialogBuilder::addNote(std::uint16_t id, std::string_view text, int lines) {
  addItem(DialogItemKind::note, id, ui::kSsNoPrefix, text, left + 16, cursorY + 4, width - 32, 18 * lines);
  cursorY += 18 * lines + 8;
}

void DialogBuilder::addFileRow(std::uint16_t editId, std::uint16_t buttonId, std::string_view label) {
  addLabel(label);
  // The 68 covers the offset of 16, a gap of 4, the button's 32 and the margin of 16. At width 500
  // the edit runs from 212 to 448 and the button from 452 to 484.
  addItem(DialogItemKind::edit, editId, ui::kWsTabStop | ui::kEsAutoHScroll, "", split() + 16, cursorY + 3,
          left + width - split() - 68, 24);
  addItem(DialogItemKind::pushButton, buttonId, ui::kWsTabStop, "...", left + width - 48, cursorY + 3, 32, 24);
  cursorY += 30;
}

// The note stands in the label column here, with its own id so that the caller can change its
// text, and the button in the value column. The button takes 60 % of that column but at least 88:
// 163 of 272.
void DialogBuilder::addLabeledButton(std::uint16_t buttonId, std::string_view buttonText, std::uint16_t noteId,
                                     std::string_view noteText) {
  addItem(DialogItemKind::note, noteId, ui::kSsEndEllipsis | ui::kSsNoPrefix, noteText, left + 16, cursorY + 3,
          split() - left - 8, 24);
  addItem(DialogItemKind::pushButton, buttonId, ui::kWsTabStop, buttonText, split() + 16, cursorY + 3,
          std::max(88, (60 * valueWidth()) / 100), 24);
  cursorY += 30;
}

// The class name travels in the item's text field. The window class must be registered before
// run(), because the control is made from it by name.
void DialogBuilder::addCustomControl(std::uint16_t id, std::string_view className, int height, unsigned style) {
  addItem(DialogItemKind::custom, id, style, className, left + 16, cursorY + 4, width - 32, height);
  cursorY += height + 8;
}

// Buttons are laid out in the order they are added, left-aligned and right-aligned ones each in
// their own group.
DialogBuilder& DialogBuilder::addButton(std::uint16_t id, std::string text, bool isDefault, bool leftAligned) {
  buttons.push_back(DialogButton{id, std::move(text), isDefault, leftAligned});
  return *this;
}

// The dialog keeps a pointer to this builder and reads it while initialising; builder, template
// and userProc outlive that because the call returns only after the dialog has ended.
int DialogBuilder::run(WindowHandle owner, DialogProcedure* userProc) const {
  const std::vector<std::uint16_t> words = serializeDialogTemplate(caption);
  return runThemedDialog(words, owner, userProc, this);
}

// --- Template and run ------------------------------------------------------------------------------

std::vector<std::uint16_t> serializeDialogTemplate(std::string_view caption) {
  // The words follow the Win32 dialog template layout, with 32-bit fields split low word first.
  // Item count and size stay zero: the controls are made in initDialog, and fitDialogToClient sets
  // the real size.
  std::vector<std::uint16_t> words = {static_cast<std::uint16_t>(themed_dialog_local::kTemplateStyle & 0xFFFF),
                                      static_cast<std::uint16_t>(themed_dialog_local::kTemplateStyle >> 16),
                                      0, 0,           // extended style
                                      0,              // items
                                      0, 0, 0, 0,     // x, y, cx, cy
                                      0, 0};          // menu, class
  themed_dialog_local::appendText(words, caption);
  // Point size, then face name: this part is present only because the style contains kDsSetFont.
  words.push_back(9);
  themed_dialog_local::appendText(words, "Segoe UI");
  return words;
}

int runThemedDialog(std::span<const std::uint16_t> dialogTemplate, WindowHandle owner, DialogProcedure* userProc,
                    const DialogBuilder* builder) {
  initTheme();
  // The object lives on this stack frame for the modal run, and with it the state that
  // themedDialogState hands out. A nested call has its own object and its own map entry.
  themed_dialog_local::ThemedDialog dialog(userProc, builder);
  return ui::runDialog(dialogTemplate, owner, dialog);
}

// The pointer is valid only until the dialog's run returns, so it should not be kept beyond that.
ThemedDialogState* themedDialogState(WindowHandle dialog) {
  const auto found = themed_dialog_local::states().find(dialog);
  return found != themed_dialog_local::states().end() ? found->second : nullptr;
}

// --- Layout ----------------------------------------------------------------------------------------

ui::Rect scaledRect(int x, int y, int width, int height, float scale) {
  // Width and height are scaled on their own and added to the scaled corner, instead of scaling
  // the far edges. Items of equal size thus stay equal in pixels wherever they stand.
  const int left = scaled(static_cast<float>(x), scale);
  const int top = scaled(static_cast<float>(y), scale);
  return ui::Rect{left, top, left + scaled(static_cast<float>(width), scale),
                  top + scaled(static_cast<float>(height), scale)};
}

// Without buttons the client ends 16 below the content and footerTop stays -1, which
// eraseBackground takes as no band. With content ending at 102 and buttons present, the band
// starts at 110, the buttons at 122 and the client ends at 162, all before scaling.
DialogFooterLayout layoutDialogFooter(const DialogBuilder& builder, float scale) {
  DialogFooterLayout out;
  const int contentBottom = builder.cursorY;
  int clientHeight = contentBottom + 16;
  if (!builder.buttons.empty()) {
    out.buttonTop = contentBottom + 20;
    out.footerTop = scaled(static_cast<float>(contentBottom + 8), scale);
    clientHeight = contentBottom + 60;
  }
  const ui::LogFont& semibold = uiFontSemibold(scale)->logFont();
  int rightGroup = 0;
  for (const DialogButton& button : builder.buttons) {
    const int measured = ui::textMeasurer().width(semibold, button.text);
    // The text is measured in pixels of the scaled font and divided back to unscaled units,
    // because the result is scaled again when the button is made. A text of 90 pixels at scale 1.5
    // gives 60 + 32 = 92; a text of 30 gives 52 and is raised to 88.
    const int w = std::max(static_cast<int>(std::lround(static_cast<float>(measured) / scale)) + 32, themed_dialog_local::kMinButtonWidth);
    out.buttonWidth.push_back(w);
    if (!button.leftAligned) rightGroup += w + 8;
  }
  int leftX = 16;
  // rightGroup counts a gap after its last button as well, and the + 8 takes that back so the
  // group ends 16 before the edge. Width 500 with two buttons of 88: rightGroup is 192, the
  // buttons start at 300 and 396, and the second ends at 484.
  int rightX = builder.width - 16 - rightGroup + 8;
  for (std::size_t i = 0; i < builder.buttons.size(); ++i) {
    // A reference, so that the step below moves the cursor of the group this button belongs to.
    int& x = builder.buttons[i].leftAligned ? leftX : rightX;
    out.buttonX.push_back(x);
    x += out.buttonWidth[i] + 8;
  }
  out.clientWidth = scaled(static_cast<float>(builder.width), scale);
  out.clientHeight = scaled(static_cast<float>(clientHeight), scale);
  return out;
}

ui::Point centreDialog(int outerWidth, int outerHeight, const std::optional<ui::Rect>& ownerRect,
                       const ui::Rect& workArea) {
  const ui::Rect anchor = ownerRect.value_or(workArea);
  // The inner max keeps the upper limit from falling below the lower one, which std::clamp does
  // not allow. If a dialog of 1200 meets a work area from 0 to 1000, the limit becomes 0 instead
  // of -200 and the dialog starts at the left edge, running over on the right.
  const int x = std::clamp((anchor.left + anchor.right - outerWidth) / 2, workArea.left,
                           std::max(workArea.left, workArea.right - outerWidth));
  const int y = std::clamp((anchor.top + anchor.bottom - outerHeight) / 2, workArea.top,
                           std::max(workArea.top, workArea.bottom - outerHeight));
  return ui::Point{x, y};
}

void fitDialogToClient(WindowHandle dialog, int clientWidth, int clientHeight) {
  const ui::Rect outer = ui::adjustWindowRect(dialog, ui::Rect{0, 0, clientWidth, clientHeight});
  const WindowHandle owner = ui::windowOwner(dialog);
  const ui::Rect work = ui::workAreaFor(owner != nullptr ? owner : dialog);
  std::optional<ui::Rect> anchor;
  // A hidden or minimised owner has no useful place on the screen, so the anchor stays empty and
  // the dialog is centred in the work area, still the one found through that owner.
  if (owner != nullptr && ui::isWindowVisible(owner) && !ui::isWindowMinimized(owner)) {
    anchor = ui::windowRectOnScreen(owner);
  }
  const ui::Point at = centreDialog(outer.width(), outer.height(), anchor, work);
  ui::setWindowRectOnScreen(dialog, ui::Rect{at.x, at.y, at.x + outer.width(), at.y + outer.height()});
}

void checkDialogTextFit(const DialogBuilder& builder, const std::vector<WindowHandle>& windows, float scale) {
  const ui::LogFont& font = uiFont(scale)->logFont();
  for (std::size_t i = 0; i < builder.items.size() && i < windows.size(); ++i) {
    const DialogItem& item = builder.items[i];
    if (item.text.empty() || windows[i] == nullptr) continue;
    const bool checkBox = item.kind == DialogItemKind::checkBox;
    // Only texts that must fit on one line are measured. Notes of 25 or higher can wrap, and
    // headings, values, buttons and custom class names are left out.
    const bool measured = item.kind == DialogItemKind::label || checkBox ||
                          (item.kind == DialogItemKind::note && item.height < 25);
    if (!measured) continue;
    const int need = ui::textMeasurer().width(font, item.text);
    // Need and room are both pixels at the scale. A check box gives up 22 unscaled pixels of its
    // width, so less than the item's width is left for text. A label 188 wide has 282 pixels at
    // scale 1.5; a text needing 300 is reported.
    const int room = scaled(static_cast<float>(checkBox ? item.width - 22 : item.width), scale);
    if (room >= need) continue;
    const std::string line = "FORM TEXT CUT id=" + platform::formatUInt(item.id) + " need=" +
                             platform::formatInt(need) + " room=" + platform::formatInt(room);
    std::cout << line << " text=\"" << themed_dialog_local::utf8Prefix(item.text, 599) << "\"\n" << std::flush;
    // The tooltip with the full text, in the dark tooltip colours.
    initTheme();
    ui::setToolTipColors(palette::kRaised, palette::kText);
    ui::setToolTip(windows[i], item.text);
  }
}

void assignLabelRoles(WindowHandle dialog) {
  const std::vector<WindowHandle> controls = ui::dialogControls(dialog);
  for (WindowHandle control : controls) {
    if (ui::controlKind(control) != ui::ControlKind::staticText) continue;
    // A role that is already set stays, so headings, notes and values made by the builder are not
    // turned into labels. This pass is for statics from elsewhere, such as those the caller's
    // procedure creates.
    if (ui::windowProperty(control, kThemedRoleProperty)) continue;
    const ui::Rect r = ui::controlRect(control);
    const int middle = (r.top + r.bottom) / 2;
    for (WindowHandle other : controls) {
      if (other == control || !ui::isControlVisible(other)) continue;
      const ui::Rect o = ui::controlRect(other);
      // Same row means that the static's vertical middle lies within the other control, bottom
      // edge excluded. An overlap of up to 2 pixels still counts as standing to the left, and
      // there is no limit on the distance between the two.
      if (o.left >= r.right - 2 && o.top <= middle && middle < o.bottom) {
        ui::setWindowProperty(control, kThemedRoleProperty, 1);
        break;
      }
    }
  }
}

}  // namespace player
