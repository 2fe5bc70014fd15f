/*
 * Works out where a timeline's camera is at a given time. shotTimes lays the shots end to end, and
 * evaluateTimelineCamera finds the current shot and takes its view, a sample of its recorded path,
 * or a point on a smooth flow during a transition. A flow runs through neighbouring shots the
 * camera does not stop at, so one curve can cover several transitions. Building it is costly
 * enough to cache: each thread keeps its last flow and reuses it while the inputs compare equal.
 */
#include "animation/timeline_camera.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "timeline/derive_orbit.h"

namespace {
namespace timeline_camera_local {

bool pathInUse(const TimelineShot& shot) { return shot.path.size() >= 2; }

// Seconds the shot's own path plays.
double pathPlayTime(const TimelineShot& shot) {
  if (!pathInUse(shot)) return 0.0;
  // Counts the intervals between frames, not the frames: 31 frames at 30 fps play for 1 s. The
  // lower bound keeps a rate of zero from dividing by zero.
  return static_cast<double>(shot.path.size() - 1) / std::max(0.001, shot.pathFps);
}

bool easesIn(ShotEase ease) { return ease == ShotEase::slowStart || ease == ShotEase::slowBoth; }
bool easesOut(ShotEase ease) { return ease == ShotEase::slowEnd || ease == ShotEase::slowBoth; }

// The flow a thread built last, with what it was built from.
struct FlowCache {
  bool valid = false;
  std::vector<TimelineShot> shots;
  bool autoTransition = false;
  bool evenSpeed = false;
  ShotSpeed speed = ShotSpeed::eased;
  float equalize = 0.0f;
  double startTime = 0.0;
  std::size_t first = 0;
  std::size_t last = 0;
  CameraFlow flow;
  // Raised only after a build succeeds; timelineFlowBuilds reports it for the calling thread.
  std::uint64_t builds = 0;
};

FlowCache& flowCache() {
  // One cache per thread needs no lock. A flow reference taken from it holds its contents only
  // until the same thread builds another flow.
  thread_local FlowCache cache;
  return cache;
}

// All shots are compared, not just first to last, because nearestShotLens may take a lens from
// outside that range. withLens needs no entry of its own, since evaluateTimelineCamera derives it
// from the shots, and the frame rate matters to a flow only through the start time.
bool cacheHolds(const FlowCache& cache, const Timeline& timeline, double startTime, std::size_t first, std::size_t last) {
  if (!cache.valid || cache.shots.size() != timeline.shots.size()) return false;
  for (std::size_t i = 0; i < cache.shots.size(); ++i) {
    if (!shotsEqual(cache.shots[i], timeline.shots[i])) return false;
  }
  const TimelineShotSettings& s = timeline.shotSettings;
  return cache.autoTransition == s.autoTransition && cache.evenSpeed == s.evenSpeed && cache.speed == s.speed &&
         cache.equalize == s.equalize && cache.startTime == startTime && cache.first == first && cache.last == last;
}

const CameraFlow& flowFor(const Timeline& timeline, std::size_t first, std::size_t last, bool withLens) {
  FlowCache& cache = flowCache();
  const double startTime = static_cast<double>(timeline.startFrame) / timeline.fps;
  if (cacheHolds(cache, timeline, startTime, first, last)) return cache.flow;
  const CameraFlowInput input = cameraFlowInput(timeline, first, last, withLens);
  // buildCameraFlow can throw. Clearing the flag first keeps the old inputs from being matched
  // with an emptied flow on the next call.
  cache.valid = false;
  cache.flow = CameraFlow{};
  cache.flow = buildCameraFlow(input.keys, input.times, input.settings);
  ++cache.builds;
  cache.valid = true;
  cache.shots = timeline.shots;
  cache.autoTransition = timeline.shotSettings.autoTransition;
  cache.evenSpeed = timeline.shotSettings.evenSpeed;
  cache.speed = timeline.shotSettings.speed;
  cache.equalize = timeline.shotSettings.equalize;
  cache.startTime = startTime;
  cache.first = first;
  cache.last = last;
  return cache.flow;
}

TimelineCamera flowCamera(const Timeline& timeline, std::size_t i, double t, bool withLens) {
  const auto [first, last] = flowShotRange(timeline, i);
  // Flow keys carry timeline seconds, so t is passed on without subtracting the shot's start.
  const CameraFlowSample sample = flowFor(timeline, first, last, withLens).sample(t);
  TimelineCamera camera;
  ShotView& view = camera.view;
  view.explicitVectors = true;
  view.eye = toFloat3(sample.position);
  view.forward = toFloat3(sample.forward);
  view.up = toFloat3(sample.up);
  view.fieldOfView = static_cast<float>(std::clamp(sample.fieldOfView, 1.0, 170.0));
  view.distance = static_cast<float>(std::clamp(sample.distance, 1.0, 200.0));
  deriveOrbitFromVectors(view);
  // The four channels come in the order cameraFlowInput writes them. Focus distance and f-stop
  // travel as logarithms, so a value midway between the logs of 2 and 8 comes back as 4.
  if (withLens && sample.channels.size() == 4) {
    ShotLens& lens = camera.lens;
    lens.enabled = true;
    lens.dofFocusDistance = static_cast<float>(std::clamp(std::exp(sample.channels[0]), 0.05, 10000.0));
    lens.dofFStop = static_cast<float>(std::clamp(std::exp(sample.channels[1]), 0.5, 64.0));
    lens.lensShiftX = static_cast<float>(std::clamp(sample.channels[2], -2.0, 2.0));
    lens.lensShiftY = static_cast<float>(std::clamp(sample.channels[3], -2.0, 2.0));
  }
  return camera;
}

}  // namespace timeline_camera_local
}  // namespace

// Gives each shot its start, the end of its path and hold, and the start of the next shot. Two
// shots with a hold of 1 s and a duration of 3 s, from frame 0, give 0, 1, 4 and then 4, 5, 5.
std::vector<ShotTime> shotTimes(const Timeline& timeline) {
  std::vector<ShotTime> times(timeline.shots.size());
  double t = static_cast<double>(timeline.startFrame) / timeline.fps;
  for (std::size_t i = 0; i < timeline.shots.size(); ++i) {
    const TimelineShot& shot = timeline.shots[i];
    times[i].start = t;
    t += std::max(0.0, shot.hold) + timeline_camera_local::pathPlayTime(shot);
    times[i].end = t;
    // A cut still takes up its duration here; evaluateTimelineCamera rests on the shot's end view
    // for that time. The last shot adds nothing, so its next equals its end.
    if (i + 1 < timeline.shots.size()) t += std::max(0.0, shot.duration);
    times[i].next = t;
  }
  return times;
}

double timelineDurationSeconds(const Timeline& timeline) {
  if (timeline.shots.empty()) return static_cast<double>(timeline.startFrame) / timeline.fps;
  return shotTimes(timeline).back().next;
}

bool shotHasTransition(const Timeline& timeline, std::size_t i) {
  const TimelineShot& shot = timeline.shots[i];
  return i + 1 < timeline.shots.size() && !shot.cut && shot.duration > 1e-6;
}

// True for an inner shot the camera moves through without stopping: no path, no hold, a real
// transition on both sides, and no slow end before it or slow start after it. It is false for the
// first shot and for an index at or past the last, which is what ends both loops in flowShotRange.
bool shotIsPassThrough(const Timeline& timeline, std::size_t i) {
  const std::vector<TimelineShot>& shots = timeline.shots;
  if (i == 0 || i + 1 >= shots.size()) return false;
  const TimelineShot& before = shots[i - 1];
  const TimelineShot& shot = shots[i];
  return shot.path.size() <= 1 && shot.hold <= 1e-9 && !before.cut && before.duration > 1e-6 && !shot.cut &&
         shot.duration > 1e-6 && !timeline_camera_local::easesOut(before.ease) && !timeline_camera_local::easesIn(shot.ease);
}

// Widens the transition leaving shot i to the nearest shots on either side where the camera stops.
// With shots 0 to 3 and only shot 1 passed through, i = 0 and i = 1 both give 0 to 2, so they
// share one cached flow. Shot i + 1 must exist.
std::pair<std::size_t, std::size_t> flowShotRange(const Timeline& timeline, std::size_t i) {
  std::size_t first = i;
  while (first > 0 && shotIsPassThrough(timeline, first)) --first;
  std::size_t last = i + 1;
  while (shotIsPassThrough(timeline, last)) ++last;
  return {first, last};
}

// Blends the two path frames around u seconds after the path's start. The path needs at least two
// frames, or the size minus two below would wrap around.
ShotView sampleShotPath(const TimelineShot& shot, double u) {
  ShotView view = shot.view;
  const std::vector<ShotPathFrame>& path = shot.path;
  const double frames = static_cast<double>(path.size());
  const double p = std::clamp(std::max(0.001, shot.pathFps) * u, 0.0, frames - 1.0);
  // At 30 fps, u = 0.05 gives p = 1.5, so k = 1 and w = 0.5. At the path's end k stops at the last
  // but one frame and w reaches 1, which yields the last frame itself.
  const auto k = std::min(path.size() - 2, static_cast<std::size_t>(std::floor(p)));
  const double w = std::clamp(p - static_cast<double>(k), 0.0, 1.0);
  const ShotPathFrame& a = path[k];
  const ShotPathFrame& b = path[k + 1];
  auto blend = [w](const std::array<float, 3>& x, const std::array<float, 3>& y) {
    return toVec3d(x) + (toVec3d(y) - toVec3d(x)) * w;
  };
  view.eye = toFloat3(blend(a.eye, b.eye));
  view.up = toFloat3(blend(a.up, b.up));
  // Opposite directions can cancel to a zero vector halfway, which has no direction; the earlier
  // frame's forward is used then.
  view.forward = toFloat3(normalized(blend(a.forward, b.forward)).value_or(toVec3d(a.forward)));
  view.fieldOfView = static_cast<float>(
      std::clamp(a.fieldOfView + (static_cast<double>(b.fieldOfView) - a.fieldOfView) * w, 1.0, 170.0));
  view.explicitVectors = true;
  deriveOrbitFromVectors(view);
  return view;
}

ShotView shotEndView(const TimelineShot& shot) {
  return timeline_camera_local::pathInUse(shot) ? sampleShotPath(shot, timeline_camera_local::pathPlayTime(shot)) : shot.view;
}

// Searches outwards from shot i by index, and the earlier shot wins a tie: with lenses on shots 0
// and 2, shot 1 gets that of shot 0. Without any enabled lens the result is a default one.
ShotLens nearestShotLens(const Timeline& timeline, std::size_t i) {
  const std::vector<TimelineShot>& shots = timeline.shots;
  for (std::size_t d = 0; d <= std::max(i, shots.size()); ++d) {
    if (d <= i && shots[i - d].lens.enabled) return shots[i - d].lens;
    if (i + d < shots.size() && shots[i + d].lens.enabled) return shots[i + d].lens;
  }
  return ShotLens{};
}

ShotVectors shotViewVectors(const ShotView& view) {
  const Vec3d worldUp{0.0, 0.0, 1.0};
  ShotVectors vectors;
  if (view.explicitVectors) {
    const Vec3d forward = normalized(toVec3d(view.forward)).value_or(Vec3d{0.0, 1.0, 0.0});
    // An up hint parallel to forward gives no right vector, so world up is tried next, and the x
    // axis serves when the view is vertical as well.
    const Vec3d right = normalized(cross(forward, toVec3d(view.up)))
                            .value_or(normalized(cross(forward, worldUp)).value_or(Vec3d{1.0, 0.0, 0.0}));
    vectors.eye = toVec3d(view.eye);
    vectors.target = vectors.eye + forward * view.distance;
    // Rebuilt from right and forward, so up is perpendicular to the view even when the hint was
    // not.
    vectors.up = cross(right, forward);
    return vectors;
  }
  const double a = view.azimuth;
  const double e = view.elevation;
  // Points from the focus to the eye. With azimuth and elevation 0 it is (0, -1, 0), so the eye
  // stands on the negative y side and looks along +y.
  const Vec3d dir{std::sin(a) * std::cos(e), -std::cos(a) * std::cos(e), std::sin(e)};
  vectors.target = toVec3d(view.focus);
  vectors.eye = vectors.target + dir * view.distance;
  const Vec3d forward = -dir;
  const Vec3d right = normalized(cross(forward, worldUp)).value_or(Vec3d{1.0, 0.0, 0.0});
  vectors.up = cross(right, forward);
  if (view.roll != 0.0f) {
    const double r = view.roll;
    // Turns up about the view axis: a positive roll tips it away from right, and a quarter turn
    // makes it exactly minus right.
    vectors.up = vectors.up * std::cos(r) - right * std::sin(r);
  }
  return vectors;
}

CameraFlowKey cameraFlowKeyFromView(const ShotView& view) {
  const ShotVectors vectors = shotViewVectors(view);
  CameraFlowKey key;
  key.position = vectors.eye;
  key.view = vectors.target - vectors.eye;
  key.up = vectors.up;
  key.fieldOfView = view.fieldOfView;
  key.distance = view.distance;
  return key;
}

CameraFlowInput cameraFlowInput(const Timeline& timeline, std::size_t first, std::size_t last, bool withLens) {
  const std::vector<ShotTime> times = shotTimes(timeline);
  const std::vector<TimelineShot>& shots = timeline.shots;
  CameraFlowInput input;
  for (std::size_t k = first; k <= last; ++k) {
    // The flow leaves the first shot where its path ended, but meets every later shot at its own
    // view, since that is where the shot begins.
    CameraFlowKey key = cameraFlowKeyFromView(k == first ? shotEndView(shots[first]) : shots[k].view);
    if (withLens) {
      // Every key gets a lens, borrowed if need be, because the flow uses channels only when all
      // keys have the same number.
      const ShotLens lens = nearestShotLens(timeline, k);
      // The lower bounds keep the logarithm finite for a zero value, and match the limits
      // flowCamera applies on the way back.
      key.channels = {std::log(std::max(0.05, static_cast<double>(lens.dofFocusDistance))),
                      std::log(std::max(0.5, static_cast<double>(lens.dofFStop))), lens.lensShiftX, lens.lensShiftY};
    }
    input.keys.push_back(std::move(key));
    double time = k == first ? times[first].end : times[k].start;
    // buildCameraFlow rejects times that do not increase, so each key is kept at least a
    // microsecond after the one before.
    if (!input.times.empty()) time = std::max(time, input.times.back() + 1e-6);
    input.times.push_back(time);
  }
  CameraFlowSettings& settings = input.settings;
  settings.easeFraction = 0.2;
  settings.equalize = timeline.shotSettings.equalize;
  const ShotSpeed speed = timeline.shotSettings.speed;
  // Stops before the last shot, whose ease belongs to the transition leaving it and not to this
  // flow.
  const bool allAuto = std::all_of(shots.begin() + static_cast<std::ptrdiff_t>(first),
                                   shots.begin() + static_cast<std::ptrdiff_t>(last),
                                   [](const TimelineShot& shot) { return shot.ease == ShotEase::automatic; });
  if (allAuto && speed == ShotSpeed::easeAtShots) {
    settings.easing = 2;
  } else if (allAuto && speed == ShotSpeed::constant) {
    settings.easing = 0;
  } else {
    const ShotEase startEase = shots[first].ease;
    const ShotEase endEase = shots[last - 1].ease;
    // An ease set on the shot overrides the timeline's speed; an automatic one eases unless the
    // speed is constant. The start is taken from the first transition and the end from the last
    // one.
    settings.easeIn = startEase != ShotEase::automatic ? timeline_camera_local::easesIn(startEase) : speed != ShotSpeed::constant;
    settings.easeOut = endEase != ShotEase::automatic ? timeline_camera_local::easesOut(endEase) : speed != ShotSpeed::constant;
    settings.easing = settings.easeIn || settings.easeOut ? 1 : 0;
  }
  return input;
}

bool shotsEqual(const TimelineShot& a, const TimelineShot& b) { return a == b; }

std::uint64_t timelineFlowBuilds() { return timeline_camera_local::flowCache().builds; }

TimelineCamera evaluateTimelineCamera(const Timeline& timeline, double t) {
  const std::vector<TimelineShot>& shots = timeline.shots;
  if (shots.empty()) return {};
  const bool withLens = std::any_of(shots.begin(), shots.end(), [](const TimelineShot& shot) { return shot.lens.enabled; });
  const std::vector<ShotTime> times = shotTimes(timeline);
  // Ends on the last shot whose start has been reached, within a nanosecond. A time before the
  // first shot stays at 0 and shows that shot's view.
  std::size_t i = 0;
  while (i + 1 < shots.size() && t >= times[i + 1].start - 1e-9) ++i;
  // Equalizing shifts time along the flow, so the camera need not be at a passed shot exactly at
  // its start. Snapping to the shot's view there would make one frame jump.
  const bool snapOff = timeline.shotSettings.equalize > 0.0f && shotIsPassThrough(timeline, i);
  TimelineCamera camera;
  if (t <= times[i].start + 1e-9 && !snapOff) {
    camera.view = shots[i].view;
  } else if (t < times[i].end) {
    const double u = t - times[i].start;
    // The path plays first, and its last frame is then held for the shot's hold time.
    camera.view = timeline_camera_local::pathInUse(shots[i]) && u < timeline_camera_local::pathPlayTime(shots[i]) ? sampleShotPath(shots[i], u) : shotEndView(shots[i]);
  } else if (shotHasTransition(timeline, i)) {
    // Returns at once because the flow blends the lens itself; the nearest lens below would
    // overwrite it.
    return timeline_camera_local::flowCamera(timeline, i, t, withLens);
  } else {
    // Reached on a cut, on a transition too short to play, and after the last shot.
    camera.view = shotEndView(shots[i]);
  }
  if (withLens) camera.lens = nearestShotLens(timeline, i);
  return camera;
}

// Rounds to the nearest frame with halves going to the even one, whatever the floating-point
// rounding mode: 2.5 gives 2 and 3.5 gives 4, where std::round would give 3 and 4.
double framesAtRate(double seconds, double fps) {
  const double frames = seconds * fps;
  if (std::fabs(frames - std::trunc(frames)) == 0.5) return 2.0 * std::round(frames / 2.0);
  return std::round(frames);
}

void recomputeTimelineEnd(Timeline& timeline) {
  if (timeline.shots.empty()) return;
  const double frames = framesAtRate(timelineDurationSeconds(timeline), timeline.fps);
  // The duration already includes the start frame's time, so the rounded value is an absolute
  // frame number. The end stays at least one frame after the start.
  timeline.endFrame = std::max(timeline.startFrame + 1, static_cast<std::int64_t>(frames));
}

Timeline timelineFromCameraViews(const std::vector<NamedShotView>& views, const std::vector<double>& seconds, double fps) {
  Timeline timeline;
  timeline.fps = fps;
  timeline.loop = false;
  timeline.shotSettings.evenSpeed = false;
  timeline.shotSettings.speed = ShotSpeed::eased;
  for (std::size_t i = 0; i < views.size(); ++i) {
    TimelineShot shot;
    shot.name = views[i].name;
    shot.view = views[i].view;
    // An entry of 0.2 becomes 0.5 and one of 45 becomes 30. The last shot gets a duration too,
    // though shotTimes does not count it.
    shot.duration = i < seconds.size() ? std::clamp(seconds[i], 0.5, 30.0) : 3.0;
    timeline.shots.push_back(std::move(shot));
  }
  recomputeTimelineEnd(timeline);
  return timeline;
}
