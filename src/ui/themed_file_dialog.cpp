#include "ui/themed_file_dialog.h"

#include "ui/theme_palette.h"
#include "ui/theme_startup.h"
#include "ui/themed_message_box.h"

namespace player {

namespace {
namespace themed_file_dialog_local {

// The window manager draws the title bars of these dialogs; what the program can theme here is the
// dialog itself, in the palette of the themed dialogs, and its question before a file is replaced.
platform::ui::FileDialogColors fileDialogColors() {
  return {.window = palette::kBody,
          .text = palette::kText,
          .mutedText = palette::kTextMuted,
          .disabledText = palette::kBorder,
          .field = palette::kField,
          .disabledField = palette::kFieldDisabled,
          .button = palette::kRaised,
          .hot = palette::kRaisedHot,
          .border = palette::kBorder,
          .selection = palette::kSelection,
          .selectionText = palette::kHeading,
          .accent = palette::kAccent};
}

}  // namespace themed_file_dialog_local
}  // namespace

std::optional<std::filesystem::path> themedOpenFileDialog(const platform::ui::OpenFileRequest& request) {
  initTheme();
  platform::ui::OpenFileRequest themed = request;
  themed.colors = themed_file_dialog_local::fileDialogColors();
  return platform::ui::openFileDialog(themed);
}

std::optional<std::filesystem::path> themedSaveFileDialog(const platform::ui::SaveFileRequest& request) {
  initTheme();
  platform::ui::SaveFileRequest themed = request;
  themed.colors = themed_file_dialog_local::fileDialogColors();
  themed.messageBox = [](void* owner, std::string_view text, std::string_view caption, unsigned type) {
    return themedMessageBox(static_cast<platform::ui::WindowHandle>(owner), text, caption, type);
  };
  return platform::ui::saveFileDialog(themed);
}

}  // namespace player
