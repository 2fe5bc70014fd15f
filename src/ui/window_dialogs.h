#pragma once

// The small form dialogs the window opens: renaming a saved view and the "Export video" dialog with
// its rule for the output file. UI thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui_window.h"

namespace player {

// Asks for a new name of a saved view, starting from name; true and the trimmed name on OK.
bool runRenameViewDialog(platform::ui::WindowHandle owner, std::string& name);
// The name as the rename dialog takes it: at most 255 UTF-16 units, trailing then leading spaces
// (U+0020 only) removed. Empty means refused.
std::string trimmedViewName(std::string_view typed);

// What the "Export video" dialog edits: the output file, the size (0: 1280 x 720, 1: 1920 x 1080)
// and the quality (0: draft, 1: preview). The render size, when known (not 0), is what the written
// video's size follows: the dialog shows that size beside the list.
struct VideoExportChoice {
  std::string path;
  std::int32_t sizeChoice = 0;
  std::int32_t qualityChoice = 0;
  std::int32_t renderWidth = 0;
  std::int32_t renderHeight = 0;
};

// The note beside the size list: the size of the video that the choice writes at the render size
// ("writes 640 × 360"); empty without a render size.
std::string writtenVideoSizeNote(const VideoExportChoice& choice, std::int32_t sizeChoice);

// Runs the dialog over owner; true when it closed with Export (the record then holds the checked
// path and both choices), false with the record unchanged.
bool runVideoExportDialog(platform::ui::WindowHandle owner, VideoExportChoice& choice);

// The output file the dialog accepts for the typed text, with ".mp4" added unless the name already
// ends in it (any case); nothing when the text is refused: empty, not an absolute path, without a
// file name, or in a folder that is not an existing directory.
std::optional<std::string> checkVideoExportPath(std::string_view typed);

}  // namespace player
