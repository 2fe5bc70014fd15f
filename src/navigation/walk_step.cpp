#include "navigation/navigation_camera.h"

// The character does not move until the collision world can be walked; the step takes no time.
void NavigationCamera::stepWalk(float) { walkStats = walk::StepStats{}; }
