// The drag and wheel gestures of the standard navigation. Cursor picks (a pivot under the drag's
// start point, zooming towards the point under the cursor) need the renderer's pick queries; until
// they exist the gestures move about the focus point.

#include "app/player_app.h"
#include "navigation/view_frame.h"

namespace player {

bool PlayerApp::canNavigate() const {
  return !navigation.legacyNavigation && !navigation.walkMode && !panoramaViewing && lighting.cameraProjection < 0.5f &&
         !isPanoramicProjection(lighting);
}

void PlayerApp::onOrbitDrag(const InputAction& action) { navigation.orbit(action.x, action.y); }

void PlayerApp::onPanDrag(const InputAction& action) { navigation.pan(action.x, action.y); }

void PlayerApp::onWheel(const InputAction& action) { navigation.zoomWheel(action.x); }

}  // namespace player
