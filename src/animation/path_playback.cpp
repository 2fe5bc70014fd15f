#include <iostream>
#include <string>

#include "app/player_app.h"
#include "platform/text.h"

namespace player {

void PlayerApp::stopPathPlayback(const std::string& reason) {
  if (!previewPlaying) return;
  previewPlaying = false;
  uiState.previewShown = false;
  std::cout << "PLAYER VIDEO PLAY END at=" + platform::formatGeneral(previewSeconds, 6) + " reason=" +
                   platform::logSafe(reason) + "\n"
            << std::flush;
  if (window) window->layout();
}

}  // namespace player
