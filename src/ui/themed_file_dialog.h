#pragma once

// The program's Open and Save dialogs: the system's own file dialogs, started after the themed look
// is prepared. The caller fills the request and reads the result. UI thread only.

#include <filesystem>
#include <optional>

#include "platform/ui_file_dialog.h"

namespace player {

std::optional<std::filesystem::path> themedOpenFileDialog(const platform::ui::OpenFileRequest& request);
std::optional<std::filesystem::path> themedSaveFileDialog(const platform::ui::SaveFileRequest& request);

}  // namespace player
