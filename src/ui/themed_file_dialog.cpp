#include "ui/themed_file_dialog.h"

#include "ui/theme_palette.h"
#include "ui/theme_startup.h"
#include "ui/themed_message_box.h"

namespace player {

namespace {

// The window manager draws the title bars of these dialogs; what the program can theme here is the
// dialog itself, in the palette of the themed dialogs, and its question before a file is replaced.
platform::ui::FileDialogColors fileDialogColors() {
  platform::ui::FileDialogColors c;
  c.window = palette::kBody;
  c.text = palette::kText;
  c.mutedText = palette::kTextMuted;
  c.disabledText = palette::kBorder;
  c.field = palette::kField;
  c.disabledField = palette::kFieldDisabled;
  c.button = palette::kRaised;
  c.hot = palette::kRaisedHot;
  c.border = palette::kBorder;
  c.selection = palette::kSelection;
  c.selectionText = palette::kHeading;
  c.accent = palette::kAccent;
  return c;
}

}  // namespace

std::optional<std::filesystem::path> themedOpenFileDialog(const platform::ui::OpenFileRequest& request) {
  initTheme();
  platform::ui::OpenFileRequest themed = request;
  themed.colors = fileDialogColors();
  return platform::ui::openFileDialog(themed);
}

std::optional<std::filesystem::path> themedSaveFileDialog(const platform::ui::SaveFileRequest& request) {
  initTheme();
  platform::ui::SaveFileRequest themed = request;
  themed.colors = fileDialogColors();
  themed.messageBox = [](void* owner, std::string_view text, std::string_view caption, unsigned type) {
    return themedMessageBox(static_cast<platform::ui::WindowHandle>(owner), text, caption, type);
  };
  return platform::ui::saveFileDialog(themed);
}

}  // namespace player
