/*
 * Turns a screenshot request into a file on disk. The path comes either from the caller's text or
 * from the window title and a time text, and saveScreenshotFile then creates the folder, has the
 * renderer write the image and reports the outcome. The functions keep no state between calls. A
 * failed save ends as a log line and an empty optional, so callers test the result instead of
 * catching.
 */
#include "renderer/renderer_output.h"

#include <stdexcept>

#include "renderer/event_log.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/imaging.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/renderer.h"
#include "renderer/still_files.h"

namespace fs = std::filesystem;




namespace player {

// Fixed widths make the texts sort in time order: hour 9, minute 5, second 2 ends in "090502".
std::string screenshotTimeText(int year, int month, int day, int hour, int minute, int second) {
  return platform::formatIntPadded(year, 4) + platform::formatIntPadded(month, 2) + platform::formatIntPadded(day, 2) +
         "-" + platform::formatIntPadded(hour, 2) + platform::formatIntPadded(minute, 2) +
         platform::formatIntPadded(second, 2);
}

fs::path screenshotPath(std::string_view pathText, std::string_view windowTitle, std::string_view timeText,
                        const fs::path& fallbackFolder) {
  if (!pathText.empty()) {
    const fs::path given{std::string(pathText)};
    return given.is_absolute() ? given : fallbackFolder / given;
  }
  fs::path folder = platform::knownFolder(platform::KnownFolder::pictures, true);
  if (folder.empty()) folder = fallbackFolder;
  std::string name(windowTitle);
  // Keeps a title from adding folders or an invalid name: "A: B/C" becomes "A_ B_C".
  for (char& c : name) {
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }
  name += " ";
  name += timeText;
  name += ".png";
  return folder / "Halvane Player" / name;
}

std::optional<std::string> saveScreenshotFile(Renderer* renderer, const fs::path& path, EventLog* eventLog) {
  if (!renderer) return std::nullopt;
  try {
    if (path.has_parent_path()) {
      if (const int e = platform::createDirectories(path.parent_path()))
        throw platform::SystemError(e, "Cannot create the folder \"" + path.parent_path().string() + "\"" +
                                           platform::systemErrorSuffix(e));
    }
    // The image is saved before the log line and the event, so both appear only after saveImage
    // has returned without throwing.
    renderer->saveImage(path, true);
    platform::writeLogLine("PLAYER SCREENSHOT " + platform::logSafe(path.string()));
    writeEvent(eventLog, "screenshot", {EventField::fromText("path", path.string())});
    return "Screenshot saved: " + path.filename().string();
  } catch (const std::exception& e) {
    platform::writeLogLine(std::string("PLAYER SCREENSHOT failed: ") + platform::logSafe(e.what()));
    return std::nullopt;
  }
}

}  // namespace player
