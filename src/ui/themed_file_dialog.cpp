#include "ui/themed_file_dialog.h"

#include "ui/theme_startup.h"

namespace player {

// The system's dialogs keep the window manager's title bars here: there is no dark title bar to
// give them, so nothing watches their windows while they run.

std::optional<std::filesystem::path> themedOpenFileDialog(const platform::ui::OpenFileRequest& request) {
  initTheme();
  return platform::ui::openFileDialog(request);
}

std::optional<std::filesystem::path> themedSaveFileDialog(const platform::ui::SaveFileRequest& request) {
  initTheme();
  return platform::ui::saveFileDialog(request);
}

}  // namespace player
