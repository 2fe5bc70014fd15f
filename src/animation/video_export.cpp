#include "app/player_app.h"

namespace player {

// The export's checks: a shown renderer, no export yet, a path of two stops at least; a playing
// preview ends. Writing the video needs the MP4 writer and the export's frame step, which are not
// part of this build, so no export starts.
void PlayerApp::startVideoExport(const InputAction&) {
  if (!renderer || videoExport) return;
  if (uiState.pathCameras.size() < 2) {
    uiState.videoMessage = "Add at least two cameras to the path.";
    if (window) window->invalidate(true);
    return;
  }
  stopPathPlayback("export");
}

}  // namespace player
