// The screenshot command: the current image as a PNG file.

#include "app/player_app.h"
#include "platform/clock.h"
#include "platform/local_time.h"
#include "renderer/renderer_output.h"

namespace player {

// Does nothing without a renderer. The target path is built from the given path, the title, the
// local time and the session folder. A returned notice becomes the status line; without one the
// old line stays.
void PlayerApp::saveScreenshot(const std::string& path) {
  if (!renderer) return;
  const platform::CalendarTime now = platform::localCalendarTime(platform::systemNow());
  const std::string time = screenshotTimeText(now.year, now.month, now.day, now.hour, now.minute, now.second);
  const std::filesystem::path target =
      screenshotPath(path, uiState.title, time, sessionFolder);
  if (const std::optional<std::string> notice = saveScreenshotFile(renderer.get(), target, eventLog)) {
    uiState.statusLine = *notice;
    if (window) window->invalidate(false);
  }
}

}  // namespace player
