#pragma once

// Where the camera of a timeline is at a time: shots the camera stops at, each followed by a
// transition of its duration to the next shot.

#include <vector>

#include "animation/timeline.h"

// The timeline's end in seconds: the time at which its last shot ends; without shots, the start
// frame's time.
double timelineDurationSeconds(const Timeline& timeline);

// Where the timeline's camera is at t seconds: on a shot's view from its start to its end, and on a
// blend of two shots' views (eased at both ends) during the transition between them.
ShotView evaluateTimelineCamera(const Timeline& timeline, double t);

// A timeline of one shot per view at the frame rate, each shot's duration its entry of seconds
// clamped to 0.5..30 (3 when the list is shorter); the end frame follows from the shots.
Timeline timelineFromCameraViews(const std::vector<TimelineShot>& views, const std::vector<double>& seconds, double fps);
