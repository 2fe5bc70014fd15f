#include "app/player_app.h"

namespace player {

// The actions that the application answers so far: quit ends the run (no export can be running
// yet, so there is nothing to confirm). Every other action waits for the scene it acts on.
void PlayerApp::dispatchCommand(const InputAction& action) {
  if (action.kind == kActionQuit) {
    if (videoExport) cancelVideoExport("Halvane Player closed during the export.");
    running = false;
  }
}

}  // namespace player
