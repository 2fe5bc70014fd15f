#include "animation/timeline_camera.h"

#include <algorithm>
#include <cmath>

double timelineDurationSeconds(const Timeline& timeline) {
  double t = static_cast<double>(timeline.startFrame) / timeline.fps;
  for (std::size_t i = 0; i < timeline.shots.size(); ++i) {
    const TimelineShot& shot = timeline.shots[i];
    t += std::max(0.0, shot.hold);
    if (i + 1 < timeline.shots.size()) t += std::max(0.0, shot.duration);
  }
  return t;
}

namespace {

float blend(float a, float b, float u) { return a + (b - a) * u; }

ShotView blendViews(const ShotView& from, const ShotView& to, double u) {
  const auto s = static_cast<float>(u * u * (3.0 - 2.0 * u));
  ShotView view = from;
  view.azimuth = blend(from.azimuth, to.azimuth, s);
  view.elevation = blend(from.elevation, to.elevation, s);
  view.distance = blend(from.distance, to.distance, s);
  view.roll = blend(from.roll, to.roll, s);
  for (int i = 0; i < 3; ++i) view.focus[i] = blend(from.focus[i], to.focus[i], s);
  view.explicitVectors = false;
  view.fieldOfView = blend(from.fieldOfView, to.fieldOfView, s);
  return view;
}

}  // namespace

ShotView evaluateTimelineCamera(const Timeline& timeline, double t) {
  if (timeline.shots.empty()) return ShotView{};
  double start = static_cast<double>(timeline.startFrame) / timeline.fps;
  for (std::size_t i = 0; i < timeline.shots.size(); ++i) {
    const TimelineShot& shot = timeline.shots[i];
    const double end = start + std::max(0.0, shot.hold);
    const bool last = i + 1 == timeline.shots.size();
    const double next = last ? end : end + std::max(0.0, shot.duration);
    if (t <= end || last) return shot.view;
    if (t < next) {
      if (shot.cut || shot.duration <= 1e-6) return shot.view;
      return blendViews(shot.view, timeline.shots[i + 1].view, (t - end) / shot.duration);
    }
    start = next;
  }
  return timeline.shots.back().view;
}

Timeline timelineFromCameraViews(const std::vector<TimelineShot>& views, const std::vector<double>& seconds,
                                 double fps) {
  Timeline timeline;
  timeline.fps = fps;
  timeline.endFrame = 0;
  timeline.loop = false;
  for (std::size_t i = 0; i < views.size(); ++i) {
    TimelineShot shot;
    shot.name = views[i].name;
    shot.view = views[i].view;
    shot.duration = i < seconds.size() ? std::clamp(seconds[i], 0.5, 30.0) : 3.0;
    timeline.shots.push_back(std::move(shot));
  }
  if (!timeline.shots.empty()) {
    const double frames = std::nearbyint(timelineDurationSeconds(timeline) * fps);
    timeline.endFrame = std::max(timeline.startFrame + 1, static_cast<std::int64_t>(frames));
  }
  return timeline;
}
