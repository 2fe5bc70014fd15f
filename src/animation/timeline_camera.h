#pragma once

// Where the camera of a timeline is at a time. A timeline's camera is a sequence of shots: each may
// hold still, may play a short recorded path of its own, and is then followed by a transition to the
// next shot unless it cuts. Transitions move along a camera flow; shots the motion passes through
// without stopping join their neighbours in one flow. Each thread keeps the last flow it built and
// reuses it while the shots and settings stay the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "animation/camera_flow.h"
#include "timeline/timeline.h"

struct TimelineCamera {
  ShotView view;
  ShotLens lens;
};

// Seconds of a shot: from its start it holds and plays its own path until its end, then moves to the
// next shot until next.
struct ShotTime {
  double start = 0.0;
  double end = 0.0;
  double next = 0.0;
};
std::vector<ShotTime> shotTimes(const Timeline& timeline);

// The next time of the last shot; with no shots, startFrame / fps.
double timelineDurationSeconds(const Timeline& timeline);

// The camera at t seconds. May fail with the flow's std::invalid_argument.
TimelineCamera evaluateTimelineCamera(const Timeline& timeline, double t);

// Steps of the evaluation.
bool shotHasTransition(const Timeline& timeline, std::size_t i);
bool shotIsPassThrough(const Timeline& timeline, std::size_t i);
std::pair<std::size_t, std::size_t> flowShotRange(const Timeline& timeline, std::size_t i);
ShotView shotEndView(const TimelineShot& shot);
ShotView sampleShotPath(const TimelineShot& shot, double u);
ShotLens nearestShotLens(const Timeline& timeline, std::size_t i);
struct CameraFlowInput {
  std::vector<CameraFlowKey> keys;
  std::vector<double> times;
  CameraFlowSettings settings;
};
CameraFlowInput cameraFlowInput(const Timeline& timeline, std::size_t first, std::size_t last, bool withLens);
CameraFlowKey cameraFlowKeyFromView(const ShotView& view);
// Eye, target and up of a view.
struct ShotVectors {
  Vec3d eye;
  Vec3d target;
  Vec3d up;
};
ShotVectors shotViewVectors(const ShotView& view);
bool shotsEqual(const TimelineShot& a, const TimelineShot& b);
// Flows this thread's evaluations have built so far.
std::uint64_t timelineFlowBuilds();

// A timeline of one shot per view at the frame rate: loop and even speed off, speed "eased", each
// shot's duration its entry of seconds clamped to 0.5..30 (3 without an entry); the end frame follows.
struct NamedShotView {
  std::string name;
  ShotView view;
};
Timeline timelineFromCameraViews(const std::vector<NamedShotView>& views, const std::vector<double>& seconds, double fps);
// seconds x fps rounded to the nearest whole number, halves to even.
double framesAtRate(double seconds, double fps);
// endFrame = max(startFrame + 1, framesAtRate(end time, fps)); nothing without shots.
void recomputeTimelineEnd(Timeline& timeline);
