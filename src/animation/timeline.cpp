/*
 * Adds up the length of a shot timeline and builds such a timeline from a list of camera views,
 * deriving its end frame from that length.
 */
#include "animation/timeline.h"

#include <algorithm>
#include <cmath>

double timelineDurationSeconds(const Timeline& timeline) {
  double t = static_cast<double>(timeline.startFrame) / timeline.fps;
  for (std::size_t i = 0; i < timeline.shots.size(); ++i) {
    const TimelineShot& shot = timeline.shots[i];
    t += std::max(0.0, shot.hold);
    // The last shot's duration leads nowhere and is left out: two shots of 3 s without holds last
    // 3 s, not 6.
    if (i + 1 < timeline.shots.size()) t += std::max(0.0, shot.duration);
  }
  return t;
}

Timeline timelineFromCameraViews(const std::vector<TimelineShot>& views, const std::vector<double>& seconds,
                                 double fps) {
  Timeline timeline;
  timeline.fps = fps;
  for (std::size_t i = 0; i < views.size(); ++i) {
    TimelineShot shot;
    shot.name = views[i].name;
    shot.view = views[i].view;
    shot.duration = i < seconds.size() ? std::clamp(seconds[i], 0.5, 30.0) : 3.0;
    timeline.shots.push_back(std::move(shot));
  }
  if (!timeline.shots.empty()) {
    const double frames = std::nearbyint(timelineDurationSeconds(timeline) * fps);
    // Keeps the end at least one frame after the start.
    timeline.endFrame = std::max(timeline.startFrame + 1, static_cast<std::int64_t>(frames));
  }
  return timeline;
}
