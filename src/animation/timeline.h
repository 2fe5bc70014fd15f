#pragma once

// A camera timeline: shots the camera stops at, each followed by a transition of its duration to the
// next shot, played at a frame rate. The camera path of the video panel is turned into one.

#include <cstdint>
#include <string>
#include <vector>

#include "documents/camera_state.h"

// Where a shot's camera stands and how wide it sees.
struct ShotView {
  CameraState camera;
  float fieldOfView = 45.0f;
};

struct TimelineShot {
  std::string name;
  ShotView view;
  double duration = 3.0;  // seconds of the transition to the next shot
  double hold = 0.0;      // seconds the camera rests on the shot first
  bool cut = false;
};

struct Timeline {
  double fps = 30.0;
  std::int64_t startFrame = 0;
  std::int64_t endFrame = 0;
  bool loop = false;
  std::vector<TimelineShot> shots;
};

// The timeline's end in seconds: the time at which its last shot ends; without shots, the start
// frame's time.
double timelineDurationSeconds(const Timeline& timeline);

// Where the timeline's camera is at t seconds: on a shot's view from its start to its end, and on a
// blend of two shots' views (eased at both ends) during the transition between them.
ShotView evaluateTimelineCamera(const Timeline& timeline, double t);

// A timeline of one shot per view at the frame rate, each shot's duration its entry of seconds
// clamped to 0.5..30 (3 when the list is shorter); the end frame follows from the shots.
Timeline timelineFromCameraViews(const std::vector<TimelineShot>& views, const std::vector<double>& seconds, double fps);
