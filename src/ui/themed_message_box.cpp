/*
 * Shows modal message boxes in the themed look, with standard or custom buttons, and returns the
 * id of the chosen button. Both public entry points first ask for a scripted answer and otherwise
 * go through showThemedBox, which picks the buttons and the default and runs a MessageBoxProcedure
 * as a themed dialog. The procedure computes its layout once when the dialog starts, then creates
 * the buttons and paints from it. Custom buttons reach showThemedBox through a global pointer that
 * is set only for the length of the call. If the dialog cannot run, the system's message box takes
 * over.
 */
#include "ui/themed_message_box.h"

#include <algorithm>
#include <cmath>

#include "platform/ui_application.h"
#include "platform/ui_dialog.h"
#include "platform/ui_message_box.h"
#include "ui/theme_palette.h"
#include "ui/themed_controls.h"
#include "ui/themed_dialog.h"
#include "ui/ui_scale.h"

namespace player {

namespace ui = platform::ui;

namespace {
namespace themed_message_box_local {

// Also stands in as the caption inside the box when the caller gives none.
constexpr const char* kTitleBarText = "Halvane";
// Measuring and painting share these flags; if they differed, the text would wrap differently from
// the rectangle measured for it.
constexpr unsigned kDtBodyFlags = ui::kDtWordBreak | ui::kDtExpandTabs | ui::kDtNoPrefix;
constexpr unsigned kDtTitleFlags = ui::kDtWordBreak | ui::kDtNoPrefix;

// The custom buttons of themedMessageBoxCustom while it runs (saved and restored around each call).
struct ButtonOverride {
  std::vector<MessageBoxButton> buttons;
  int defaultIndex = 0;
};
// Points into the stack frame of the themedMessageBoxCustom call that set it; null means the
// standard buttons apply.
const ButtonOverride* g_override = nullptr;

// The extent of word-wrapped text in the font within the width.
ui::Rect measureWrapped(std::string_view text, ui::FontHandle font, int width, unsigned flags) {
  // Measuring needs a device context, and a one-pixel bitmap is enough because nothing is drawn.
  ui::Bitmap scratch(1, 1);
  ui::Dc dc(scratch);
  dc.selectFont(font);
  ui::Rect r{0, 0, width, 0};
  // With kDtCalcRect the call only writes the needed size into r. The height starts at 0 and grows
  // with the wrapped lines.
  dc.drawText(text, r, flags | ui::kDtCalcRect);
  return r;
}

// Holds its own copies of the texts and buttons. It must outlive the dialog run, which
// showThemedBox ensures by keeping it on the stack around runThemedDialog.
class MessageBoxProcedure : public DialogProcedure {
 public:
  MessageBoxProcedure(std::string text, std::string caption, unsigned type, std::vector<MessageBoxButton> buttons,
                      int defaultIndex)
      : text_(std::move(text)),
        caption_(std::move(caption)),
        icon_(type & 0xF0u),
        buttons_(std::move(buttons)),
        defaultIndex_(defaultIndex) {}

  bool initDialog(WindowHandle dialog) override {
    const float s = dialogUiScale(dialog);
    // Must come first: the button bounds, the client size and later paint calls all read this
    // layout.
    layout_ = layoutMessageBox(text_, caption_, buttons_, icon_ != 0, s);
    if (ThemedDialogState* state = themedDialogState(dialog)) state->footerTop = layout_.footerTop;
    WindowHandle defaultButton = nullptr;
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
      const bool isDefault = static_cast<int>(i) == defaultIndex_;
      ui::ControlSpec spec;
      spec.className = "BUTTON";
      spec.text = buttons_[i].text;
      spec.style = ui::kWsChild | ui::kWsVisible | ui::kWsTabStop | (isDefault ? ui::kBsDefPushButton : ui::kBsPushButton);
      // The layout has one rectangle per button in the same order, so both lists share the index.
      spec.bounds = layout_.buttons[i];
      spec.id = buttons_[i].id;
      spec.font = uiFont(s);
      WindowHandle button = ui::createControl(dialog, spec);
      if (isDefault) defaultButton = button;
    }
    fitDialogToClient(dialog, layout_.clientWidth, layout_.clientHeight);
    if (defaultIndex_ >= 0 && defaultIndex_ < static_cast<int>(buttons_.size())) {
      ui::setDefaultButton(dialog, buttons_[static_cast<std::size_t>(defaultIndex_)].id);
    }
    if (defaultButton != nullptr) ui::setFocus(defaultButton);
    // By the Win32 convention, false tells the dialog that the focus was set here, so it does not
    // move it to the first control.
    return false;
  }

  void command(WindowHandle dialog, int id) override {
    // An id without a result leaves the box open, as with Cancel in a box that offers only Yes and
    // No.
    if (const std::optional<int> result = messageBoxCommandResult(buttons_, id)) ui::endDialog(dialog, *result);
  }

  void keyDown(WindowHandle, const ui::KeyMessage& key) override {
    // Held down, the key copies again with each repeat; it still reaches the box afterwards.
    if (key.virtualKey == 'C' && key.controlDown) ui::setClipboardText(caption_ + "\r\n\r\n" + text_);
  }

  void paint(WindowHandle dialog, ui::Dc& dc) override {
    const float s = dialogUiScale(dialog);
    if (icon_ != 0) drawMessageBoxIcon(dc, layout_.icon, icon_);
    dc.setBackgroundMode(ui::BackgroundMode::transparent);
    const ui::FontHandle previous = dc.selectFont(uiFontTitle(s));
    dc.setTextColor(palette::kText);
    // Drawn from copies, because drawText can write to the rectangle it is given and the layout
    // must survive for the next paint.
    ui::Rect title = layout_.title;
    dc.drawText(caption_, title, kDtTitleFlags);
    dc.selectFont(uiFont(s));
    dc.setTextColor(palette::kTextBody);
    ui::Rect body = layout_.body;
    dc.drawText(text_, body, kDtBodyFlags);
    dc.selectFont(previous);
  }

 private:
  std::string text_;
  std::string caption_;
  unsigned icon_;
  std::vector<MessageBoxButton> buttons_;
  int defaultIndex_;
  MessageBoxLayout layout_;
};

int showThemedBox(ui::WindowHandle owner, std::optional<std::string_view> text, std::optional<std::string_view> caption,
                  unsigned type) {
  std::vector<MessageBoxButton> buttons = standardMessageBoxButtons(type);
  std::optional<int> overrideIndex;
  if (g_override != nullptr) {
    // An empty custom list keeps the standard buttons of the type, while the custom default index
    // still applies.
    if (!g_override->buttons.empty()) buttons = g_override->buttons;
    overrideIndex = g_override->defaultIndex;
  }
  // The count is read here, before the list is moved into the procedure.
  const int defaultIndex = messageBoxDefaultIndex(type, static_cast<int>(buttons.size()), overrideIndex);
  if (!ui::hasDisplay()) return 0;  // nothing can be shown, not even the system's box

  const std::vector<std::uint16_t> words = serializeDialogTemplate(kTitleBarText);
  const ui::WindowHandle root = owner != nullptr ? ui::rootWindow(owner) : nullptr;
  MessageBoxProcedure procedure(std::string(text.value_or("")), std::string(caption.value_or(kTitleBarText)), type,
                                std::move(buttons), defaultIndex);
  const int result = runThemedDialog(words, root, &procedure, nullptr);
  // 0 and -1 are taken as a box that did not run; any other value is the id of the chosen button.
  if (result != 0 && result != -1) return result;
  // The box could not run: the system's box stands in, unless the program is quitting.
  if (ui::quitPending()) return result == 0 ? ui::kIdCancel : 0;
  return ui::messageBox(root, text.value_or(""), caption.value_or(""), type);
}

}  // namespace themed_message_box_local
}  // namespace

std::vector<MessageBoxButton> standardMessageBoxButtons(unsigned type) {
  // The low four bits select the button set; a value without a case gets a single OK.
  switch (type & 0xFu) {
    case ui::kMbOkCancel: return {{ui::kIdOk, "OK"}, {ui::kIdCancel, "Cancel"}};
    case ui::kMbAbortRetryIgnore: return {{ui::kIdAbort, "Abort"}, {ui::kIdRetry, "Retry"}, {ui::kIdIgnore, "Ignore"}};
    case ui::kMbYesNoCancel: return {{ui::kIdYes, "Yes"}, {ui::kIdNo, "No"}, {ui::kIdCancel, "Cancel"}};
    case ui::kMbYesNo: return {{ui::kIdYes, "Yes"}, {ui::kIdNo, "No"}};
    case ui::kMbRetryCancel: return {{ui::kIdRetry, "Retry"}, {ui::kIdCancel, "Cancel"}};
    case ui::kMbCancelTryContinue:
      return {{ui::kIdCancel, "Cancel"}, {ui::kIdTryAgain, "Try again"}, {ui::kIdContinue, "Continue"}};
    default: return {{ui::kIdOk, "OK"}};
  }
}

int messageBoxDefaultIndex(unsigned type, int count, std::optional<int> overrideIndex) {
  // Without an override the index comes from bits 8 to 11 of the type: 0x100 gives 1, the second
  // button. A negative override counts as 0.
  const int wanted = overrideIndex ? std::max(*overrideIndex, 0) : static_cast<int>((type >> 8) & 0xFu);
  // Capped at the last button: a wanted index of 3 with two buttons gives 1. With no buttons the
  // result is -1, which matches none.
  return std::min(count - 1, wanted);
}

std::optional<int> messageBoxCommandResult(const std::vector<MessageBoxButton>& buttons, int id) {
  const auto has = [&](int wanted) {
    return std::any_of(buttons.begin(), buttons.end(), [&](const MessageBoxButton& b) { return b.id == wanted; });
  };
  // Escape reaches a dialog as Cancel. If there is no Cancel button, a lone button answers in its
  // place, so an OK box returns OK; with several buttons there is no result.
  if (id == ui::kIdCancel && !has(ui::kIdCancel)) {
    if (buttons.size() != 1) return std::nullopt;
    id = buttons.front().id;
  }
  if (has(id)) return id;
  return std::nullopt;
}

MessageBoxLayout layoutMessageBox(std::string_view text, std::string_view caption,
                                  const std::vector<MessageBoxButton>& buttons, bool hasIcon, float s) {
  const auto px = [s](float v) { return scaled(v, s); };
  // The texts wrap at 440 scaled units, and the box then shrinks to the wider of the two, though
  // not below 260.
  const ui::Rect body = themed_message_box_local::measureWrapped(text, uiFont(s), px(440), themed_message_box_local::kDtBodyFlags);
  const ui::Rect title = themed_message_box_local::measureWrapped(caption, uiFontTitle(s), px(440), themed_message_box_local::kDtTitleFlags);
  std::vector<int> widths;
  int buttonsWidth = 0;
  for (const MessageBoxButton& button : buttons) {
    // Measured as shown: "&&" is one "&" and a single "&" marks a mnemonic.
    std::string shown;
    for (std::size_t i = 0; i < button.text.size(); ++i) {
      if (button.text[i] == '&' && i + 1 < button.text.size()) ++i;
      shown += button.text[i];
    }
    // Room for the label plus 32 of padding, and at least 88, so short labels such as "OK" and
    // "No" give equal buttons.
    const int w = std::max(px(32) + ui::textMeasurer().width(uiFontSemibold(s)->logFont(), shown), px(88));
    widths.push_back(w);
    // Each width brings a gap of 8, so the sum has one gap too many after the last button; the
    // start of x below makes up for it.
    buttonsWidth += w + px(8);
  }

  MessageBoxLayout out;
  const int textLeft = px(12) + (hasIcon ? px(64) : px(24));
  const int contentWidth = std::max({body.width(), title.width(), px(260)});
  // Wide enough for the text column or for the button row with its margins, whichever needs more.
  out.clientWidth = std::max(textLeft + contentWidth + px(24), buttonsWidth + px(32));
  out.icon = ui::Rect{px(24), px(20), px(24) + px(32), px(20) + px(32)};
  out.title = ui::Rect{textLeft, px(20), textLeft + contentWidth, px(20) + title.height()};
  out.body = ui::Rect{textLeft, out.title.bottom + px(8), textLeft + contentWidth, out.title.bottom + px(8) + body.height()};
  // The footer starts below the lower of body and icon, so a one-line text does not pull it up
  // into the icon. The icon's space counts even when none is shown.
  out.footerTop = px(22) + std::max(out.body.bottom, out.icon.bottom);
  out.clientHeight = out.footerTop + px(52);
  const int y = out.footerTop + (px(52) - px(28)) / 2;
  // Aligns the row to the right with a margin of 16. Unscaled, a client width of 320 and two
  // buttons of 88 give 320 - 16 - 192 + 8 = 120, so the buttons span 120 to 208 and 216 to 304.
  int x = out.clientWidth - px(16) - buttonsWidth + px(8);
  for (int w : widths) {
    out.buttons.push_back(ui::Rect{x, y, x + w, y + px(28)});
    x += w + px(8);
  }
  return out;
}

void drawMessageBoxIcon(ui::Dc& dc, const ui::Rect& rect, unsigned icon) {
  ui::Graphics graphics(dc);
  graphics.setSmoothingMode(ui::SmoothingMode::antiAlias);
  const float w = static_cast<float>(rect.width());
  const float x = static_cast<float>(rect.left);
  const float y = static_cast<float>(rect.top);
  ui::ColorRef colour = palette::kAccent;
  const char* glyph = "i";
  // Glyph size and offset are fractions of the icon's width, so they follow the scale of the
  // layout.
  float glyphSize = 0.6f * w;
  float offset = 0;
  switch (icon) {
    case ui::kMbIconError:
      colour = palette::kDestructive;
      glyph = "\xC3\x97";  // multiplication sign
      glyphSize = 0.78f * w;
      offset = -0.04f * w;
      break;
    case ui::kMbIconQuestion:
      glyph = "?";
      break;
    case ui::kMbIconWarning:
      colour = ui::hexColor(0xF0A030);
      glyph = "!";
      offset = 0.1f * w;
      break;
    // Other icon values keep the accent circle with the "i" set above.
    default:
      break;
  }
  const ui::Brush fill = ui::Brush::solid(ui::argbOf(colour));
  if (icon == ui::kMbIconWarning) {
    const ui::PointF triangle[] = {{x + 0.5f * w, y + 0.06f * w}, {x + 0.98f * w, y + 0.92f * w}, {x + 0.02f * w, y + 0.92f * w}};
    graphics.fillPolygon(fill, triangle);
    // Outlining the triangle in its own colour with round joins softens its corners.
    ui::Pen pen = ui::Pen::solid(ui::argbOf(colour), 0.08f * w);
    pen.join = ui::LineJoin::round;
    graphics.drawPolygon(pen, triangle);
  } else {
    graphics.fillEllipse(fill, {x, y, w, w});
  }
  // The glyph, bold, centred in the layout box (x, y + offset, w, w).
  const ui::FontHandle font = themedFont(1.0f, glyphSize, 700);
  const ui::TextMetrics m = ui::textMeasurer().metrics(font->logFont());
  const float glyphWidth = static_cast<float>(ui::textMeasurer().width(font->logFont(), glyph));
  const ui::PointF origin{x + (w - glyphWidth) / 2.0f, y + offset + (w - static_cast<float>(m.height)) / 2.0f};
  const ui::Brush white = ui::Brush::solid(0xFFFFFFFFu);
  graphics.drawString(glyph, font, origin, &white);
}

int themedMessageBox(ui::WindowHandle owner, std::optional<std::string_view> text, std::optional<std::string_view> caption,
                     unsigned type) {
  // A scripted answer is returned before any window is made.
  if (const std::optional<int> answer = ui::scriptedMessageBoxAnswer(text.value_or(""), caption.value_or(""), type)) {
    return *answer;
  }
  return themed_message_box_local::showThemedBox(owner, text, caption, type);
}

int themedMessageBoxCustom(ui::WindowHandle owner, std::optional<std::string_view> text,
                           std::optional<std::string_view> caption, unsigned type,
                           const std::vector<MessageBoxButton>& buttons, int defaultIndex) {
  if (const std::optional<int> answer = ui::scriptedMessageBoxAnswer(text.value_or(""), caption.value_or(""), type)) {
    return *answer;
  }
  const themed_message_box_local::ButtonOverride custom{buttons, defaultIndex};
  // Kept so that a custom box opened from within another one gives the outer box's buttons back
  // when it ends.
  const themed_message_box_local::ButtonOverride* saved = themed_message_box_local::g_override;
  themed_message_box_local::g_override = &custom;
  // Only the icon bits of the caller's type are kept; the default button comes from defaultIndex,
  // not from the type. The Yes, No and Cancel set applies when the custom list is empty or the
  // system's box stands in.
  const int result = themed_message_box_local::showThemedBox(owner, text, caption, (type & 0xF0u) | ui::kMbYesNoCancel);
  themed_message_box_local::g_override = saved;
  return result;
}

}  // namespace player
