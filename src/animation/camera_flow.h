#pragma once

// A smooth camera motion through timed camera keys, built once and sampled at any time. Where the
// camera goes (a centripetal Hermite spline through the key positions, travelled by arc length) is
// kept apart from how fast it goes (a shape-preserving progress curve over time); the orientation is
// a SQUAD interpolation of one quaternion per key with the roll as a channel of its own, so a level
// camera stays level; field of view, orbit distance and extra channels are PCHIP curves. The sampling
// time can be eased and then equalized so that the visible change per second is even. All in double
// precision.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "timeline/vector3d.h"

struct CameraFlowKey {
  Vec3d position;
  Vec3d view{0.0, 1.0, 0.0};  // direction of view, any non-zero length
  Vec3d up{0.0, 0.0, 1.0};    // up hint
  double fieldOfView = 45.0;  // degrees
  double distance = 10.0;     // orbit distance from the eye to the focus point
  std::vector<double> channels;  // used when every key has the same number, at least one
};

struct CameraFlowSettings {
  std::uint8_t easing = 0;     // 0 none, 1 at the ends of the flow, 2 at every key
  double easeFraction = 0.2;   // share of the span an ease takes with two keys, 0.01..0.5
  double equalize = 0.0;       // 0..1: how far time is pulled towards even visible change
  bool easeIn = false;
  bool easeOut = false;
};

struct CameraFlowSample {
  Vec3d position;
  Vec3d forward{0.0, 1.0, 0.0};
  Vec3d up{0.0, 0.0, 1.0};
  double fieldOfView = 45.0;
  double distance = 10.0;
  double progress = 0.0;  // percent of the path's arc length
  std::vector<double> channels;
};

// A unit quaternion, w first.
struct Quat {
  double w = 1.0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

class CameraFlow {
 public:
  // Easing, then equalizing, then sampleUnwarped.
  CameraFlowSample sample(double t) const;
  // The flow at a time, with no easing or equalizing.
  CameraFlowSample sampleUnwarped(double t) const;
  double easeTime(double t) const;
  Vec3d positionAtLength(double length) const;
  // The key interval holding the time, 0..n-2.
  std::size_t segmentAt(double t) const;
  const CameraFlowSettings& settings() const { return settings_; }
  double totalLength() const { return arcLength_.empty() ? 0.0 : arcLength_.back(); }

 private:
  friend CameraFlow buildCameraFlow(const std::vector<CameraFlowKey>& keys, const std::vector<double>& times,
                                    const CameraFlowSettings& settings);
  struct Segment {
    Vec3d p0, p1, m0, m1;
    double span = 0.0;
  };
  // Values per key with their PCHIP slopes over the key times.
  struct Channel {
    std::vector<double> values;
    std::vector<double> slopes;
  };
  Vec3d segmentPoint(std::size_t segment, double u) const;
  double channelAt(const Channel& channel, std::size_t k, double t) const;
  void buildEqualizeTables();

  std::vector<double> times_;
  Vec3d firstPosition_;
  CameraFlowSettings settings_;
  std::vector<Segment> segments_;
  std::vector<double> arcLength_;
  Channel progress_;
  std::vector<Quat> orientations_;
  std::vector<Quat> controls_;
  Channel roll_;
  Channel zoom_;
  Channel logDistance_;
  std::vector<Channel> extra_;
  std::vector<double> warpedTimes_;
  std::vector<double> uniformTimes_;
  std::vector<double> warpSlopes_;
};

// Fails with std::invalid_argument "Camera flow needs one time per shot" (no keys, or not one time per
// key), "Camera flow shot times must increase" or "Camera flow shot is not finite".
CameraFlow buildCameraFlow(const std::vector<CameraFlowKey>& keys, const std::vector<double>& times,
                           const CameraFlowSettings& settings);

// Slopes of the shape-preserving piecewise cubic through (x, y).
std::vector<double> pchipSlopes(const std::vector<double>& x, const std::vector<double>& y);
// The cubic Hermite between (x0, y0) and (x1, y1) with the slopes, at x clamped into the interval.
double hermiteInterpolate(double x0, double x1, double y0, double y1, double slope0, double slope1, double x);
// A moving average over 20 values either side, clipped to the run, three passes.
std::vector<double> smoothCostRun(const std::vector<double>& values);

Quat quatFromBasis(const Vec3d& view, const Vec3d& up);
void quatToBasis(const Quat& q, Vec3d& forward, Vec3d& up);
Quat quatMultiply(const Quat& a, const Quat& b);
Vec3d quatRotate(const Quat& q, const Vec3d& v);
Vec3d quatLog(const Quat& q);
Quat quatNormalize(const Quat& q);
Quat quatSlerp(const Quat& a, const Quat& b, double x);
