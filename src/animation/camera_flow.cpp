/*
 * Turns timed camera keys into a continuous path and samples it. buildCameraFlow checks the keys,
 * then fits position splines, an arc-length table, quaternions and shape-keeping curves for the
 * scalar values, in an order where later tables read earlier ones. Sampling eases the requested
 * time, warps it if equalizing is on, and evaluates the flow there. Position never comes straight
 * from time: time gives a progress percentage, that gives a length along the path, and the
 * arc-length table turns it into a spline point.
 */
#include "animation/camera_flow.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace {
namespace camera_flow_local {

// Also fixes the layout of the arc-length table: entry 128 * i belongs to key i, which both
// buildCameraFlow and positionAtLength rely on.
constexpr std::size_t kStepsPerSegment = 128;
constexpr std::size_t kEqualizeIntervals = 1024;
constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;
const Vec3d kWorldUp{0.0, 0.0, 1.0};

int sign(double v) { return (v > 0.0) - (v < 0.0); }

// Cubic Hermite weights for u in 0..1. At u = 0 only h00 is 1 and at u = 1 only h01 is, so the
// curve meets its end values. h10 and h11 weigh the end slopes, which callers first multiply by
// the interval width.
double h00(double u) { return 2 * u * u * u - 3 * u * u + 1; }
double h10(double u) { return u * u * u - 2 * u * u + u; }
double h01(double u) { return 3 * u * u - 2 * u * u * u; }
double h11(double u) { return u * u * u - u * u; }

// ln(1 / tan(fov / 2)) of a field of view in degrees, clamped to 0.01..179.9.
double zoomOf(double fieldOfView) {
  // The clamp keeps the tangent positive and finite. A field of view of 90 gives tan(45 degrees) =
  // 1 and so zoom 0; equal steps of zoom are equal ratios of magnification.
  return std::log(1.0 / std::tan(std::numbers::pi * std::clamp(fieldOfView, 0.01, 179.9) / 360.0));
}
double fieldOfViewOf(double zoom) { return 2.0 * std::atan(1.0 / std::exp(zoom)) * kDegreesPerRadian; }

// Equals the inverse for unit quaternions only.
Quat conjugate(const Quat& q) { return {q.w, -q.x, -q.y, -q.z}; }
double quatDot(const Quat& a, const Quat& b) { return a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z; }

// Keeps every value finite: a degenerate result is the identity.
Quat normalizedOrIdentity(const Quat& q) {
  const double l = std::sqrt(quatDot(q, q));
  // The negated comparison also catches a NaN length.
  if (!(l > 1e-15) || !std::isfinite(l)) return {};
  return {q.w / l, q.x / l, q.y / l, q.z / l};
}

// Inverse of quatLog: the length of e is half the turn angle. Near zero the sine quotient would be
// 0 / 0, so the first-order form is normalized instead.
Quat quatExp(const Vec3d& e) {
  const double angle = length(e);
  if (angle < 1e-12) return quatNormalize({1.0, e.x, e.y, e.z});
  const double s = std::sin(angle) / angle;
  return {std::cos(angle), e.x * s, e.y * s, e.z * s};
}

// Roll about the view direction of an orientation: 0 when the view is vertical.
double rollOf(const Quat& q) {
  Vec3d forward;
  Vec3d up;
  quatToBasis(q, forward, up);
  const std::optional<Vec3d> right = normalized(cross(forward, kWorldUp));
  if (!right) return 0.0;
  // Measures up against the level up vector, cross(right, forward). sampleUnwarped rebuilds up
  // with the same sign convention, so the two must change together.
  return std::atan2(-dot(up, *right), dot(up, cross(*right, forward)));
}

// The index of the last entry not greater than x, clamped to 0..size-2.
std::size_t intervalOf(const std::vector<double>& table, double x) {
  // The upper clamp lets callers read entry j + 1: in {0, 1, 2}, x = 2 gives index 1, not 2. With
  // fewer than two entries there is no such neighbour, and callers must handle that case first.
  if (table.size() < 2) return 0;
  const auto above = std::upper_bound(table.begin(), table.end(), x);
  const std::size_t j = above == table.begin() ? 0 : static_cast<std::size_t>(above - table.begin()) - 1;
  return std::min(j, table.size() - 2);
}

}  // namespace camera_flow_local
}  // namespace

// Slopes for a Hermite curve that stays between neighbouring values instead of overshooting them.
// x must be increasing and as long as y; fewer than two points give zero slopes, and two give a
// straight line.
std::vector<double> pchipSlopes(const std::vector<double>& x, const std::vector<double>& y) {
  const std::size_t n = x.size();
  std::vector<double> m(n, 0.0);
  if (n < 2) return m;
  std::vector<double> h(n - 1);
  std::vector<double> d(n - 1);
  for (std::size_t k = 0; k + 1 < n; ++k) {
    h[k] = x[k + 1] - x[k];
    d[k] = h[k] > 0.0 ? (y[k + 1] - y[k]) / h[k] : 0.0;
  }
  if (n == 2) {
    m[0] = m[1] = d[0];
    return m;
  }
  for (std::size_t k = 1; k + 1 < n; ++k) {
    // The secants change sign or one is flat, so the point is an extreme or borders a plateau. Its
    // slope stays 0 to keep the curve from passing beyond it.
    if (d[k - 1] * d[k] <= 0.0) continue;
    const double w1 = h[k - 1] + 2 * h[k];
    const double w2 = h[k] + 2 * h[k - 1];
    // A weighted harmonic mean, which leans to the gentler secant: widths 1 and 1 with secants 1
    // and 3 give 6 / (3 + 1) = 1.5, not 2.
    m[k] = (w1 + w2) / (w1 / d[k - 1] + w2 / d[k]);
  }
  // The end slopes: a three-point estimate kept to the shape of the data.
  auto endSlope = [](double h0, double h1, double d0, double d1) {
    double slope = ((2 * h0 + h1) * d0 - h0 * d1) / (h0 + h1);
    if (d0 == 0.0 || camera_flow_local::sign(slope) != camera_flow_local::sign(d0)) {
      slope = 0.0;
    } else if (camera_flow_local::sign(d0) != camera_flow_local::sign(d1) && std::fabs(slope) > 3 * std::fabs(d0)) {
      // With widths 1 and 1 and secants 1 and -5 the estimate is (3 + 5) / 2 = 4, which is cut to
      // 3.
      slope = 3 * d0;
    }
    return slope;
  };
  m[0] = endSlope(h[0], h[1], d[0], d[1]);
  // The last end is the first one mirrored, so its intervals go in from the outside inward. At
  // least three points are certain here, so both intervals exist.
  m[n - 1] = endSlope(h[n - 2], h[n - 3], d[n - 2], d[n - 3]);
  return m;
}

// Slopes are per unit of x. Outside x0..x1 the end value is held, not extrapolated, and an empty
// or NaN width gives y0.
double hermiteInterpolate(double x0, double x1, double y0, double y1, double slope0, double slope1, double x) {
  const double width = x1 - x0;
  if (!(width > 0.0)) return y0;
  const double u = std::clamp((x - x0) / width, 0.0, 1.0);
  return camera_flow_local::h00(u) * y0 + camera_flow_local::h10(u) * width * slope0 + camera_flow_local::h01(u) * y1 + camera_flow_local::h11(u) * width * slope1;
}

// Three passes of a moving average over up to 41 values. At the ends the window shrinks and the
// sum is divided by the real count (21 at index 0), so a constant run stays constant.
std::vector<double> smoothCostRun(const std::vector<double>& values) {
  constexpr std::ptrdiff_t kReach = 20;
  std::vector<double> current = values;
  const auto n = static_cast<std::ptrdiff_t>(values.size());
  for (int pass = 0; pass < 3; ++pass) {
    // Each pass reads a copy, or values already averaged in this pass would leak into the next
    // ones.
    const std::vector<double> previous = current;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, i - kReach);
      const std::ptrdiff_t to = std::min(n - 1, i + kReach);
      double sum = 0.0;
      for (std::ptrdiff_t j = from; j <= to; ++j) sum += previous[static_cast<std::size_t>(j)];
      current[static_cast<std::size_t>(i)] = sum / static_cast<double>(to - from + 1);
    }
  }
  return current;
}

Quat quatNormalize(const Quat& q) { return camera_flow_local::normalizedOrIdentity(q); }

// Hamilton product: the result applies b first, then a.
Quat quatMultiply(const Quat& a, const Quat& b) {
  return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
          a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

// Expects a unit quaternion, as the conjugate stands in for the inverse.
Vec3d quatRotate(const Quat& q, const Vec3d& v) {
  const Quat r = quatMultiply(quatMultiply(q, {0.0, v.x, v.y, v.z}), camera_flow_local::conjugate(q));
  return {r.x, r.y, r.z};
}

Vec3d quatLog(const Quat& q) {
  const Vec3d v{q.x, q.y, q.z};
  const double s = length(v);
  if (s < 1e-12) return v;
  // The result points along the turn axis and is half the turn angle long: a 90 degree turn gives
  // pi / 4. The sign of q matters, since q and -q have different logarithms.
  return v * (std::atan2(s, q.w) / s);
}

Quat quatFromBasis(const Vec3d& view, const Vec3d& up) {
  const Vec3d forward = normalized(view).value_or(Vec3d{0.0, 1.0, 0.0});
  // When up is parallel to the view the cross product vanishes, so world up is tried, and for a
  // vertical view the X axis.
  const Vec3d right =
      normalized(cross(forward, up)).value_or(normalized(cross(forward, camera_flow_local::kWorldUp)).value_or(Vec3d{1.0, 0.0, 0.0}));
  const Vec3d trueUp = cross(right, forward);
  const Vec3d back = -forward;
  // The rotation whose columns are right, up and back (the camera looks along its local -Z).
  const double m00 = right.x, m01 = trueUp.x, m02 = back.x;
  const double m10 = right.y, m11 = trueUp.y, m12 = back.y;
  const double m20 = right.z, m21 = trueUp.z, m22 = back.z;
  const double trace = m00 + m11 + m22;
  Quat q;
  // The branches solve for a component that is large enough to divide by, as s would approach 0
  // otherwise. For the identity the trace is 3, s is 4 and w is 1.
  if (trace > 0.0) {
    const double s = std::sqrt(trace + 1.0) * 2.0;
    q = {0.25 * s, (m21 - m12) / s, (m02 - m20) / s, (m10 - m01) / s};
  } else if (m00 > m11 && m00 > m22) {
    const double s = std::sqrt(1.0 + m00 - m11 - m22) * 2.0;
    q = {(m21 - m12) / s, 0.25 * s, (m01 + m10) / s, (m02 + m20) / s};
  } else if (m11 > m22) {
    const double s = std::sqrt(1.0 + m11 - m00 - m22) * 2.0;
    q = {(m02 - m20) / s, (m01 + m10) / s, 0.25 * s, (m12 + m21) / s};
  } else {
    const double s = std::sqrt(1.0 + m22 - m00 - m11) * 2.0;
    q = {(m10 - m01) / s, (m02 + m20) / s, (m12 + m21) / s, 0.25 * s};
  }
  return camera_flow_local::normalizedOrIdentity(q);
}

void quatToBasis(const Quat& q, Vec3d& forward, Vec3d& up) {
  forward = quatRotate(q, {0.0, 0.0, -1.0});
  up = quatRotate(q, {0.0, 1.0, 0.0});
}

Quat quatSlerp(const Quat& a, const Quat& b, double x) {
  // The sign is not corrected here: a negative dot product takes the long way round, which is why
  // buildCameraFlow puts neighbouring keys in one hemisphere.
  const double d = camera_flow_local::quatDot(a, b);
  // The sine below nears 0 for almost equal orientations, so they are blended linearly and
  // normalized.
  if (d > 0.9995) {
    return camera_flow_local::normalizedOrIdentity(
        {a.w + (b.w - a.w) * x, a.x + (b.x - a.x) * x, a.y + (b.y - a.y) * x, a.z + (b.z - a.z) * x});
  }
  const double theta = std::acos(std::clamp(d, -1.0, 1.0));
  const double s = std::sin(theta);
  const double wa = std::sin((1.0 - x) * theta) / s;
  const double wb = std::sin(x * theta) / s;
  return camera_flow_local::normalizedOrIdentity({a.w * wa + b.w * wb, a.x * wa + b.x * wb, a.y * wa + b.y * wb, a.z * wa + b.z * wb});
}

CameraFlow buildCameraFlow(const std::vector<CameraFlowKey>& keys, const std::vector<double>& times,
                           const CameraFlowSettings& settings) {
  if (keys.empty() || times.size() != keys.size()) throw std::invalid_argument("Camera flow needs one time per shot");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Later steps divide by these gaps. The negated test also rejects a NaN difference.
    if (!std::isfinite(times[i]) || (i > 0 && !(times[i] - times[i - 1] > 1e-9))) {
      throw std::invalid_argument("Camera flow shot times must increase");
    }
    const CameraFlowKey& key = keys[i];
    if (!std::isfinite(key.position.x) || !std::isfinite(key.position.y) || !std::isfinite(key.position.z) ||
        !std::isfinite(key.fieldOfView)) {
      throw std::invalid_argument("Camera flow shot is not finite");
    }
  }
  const std::size_t n = keys.size();
  CameraFlow flow;
  flow.times_ = times;
  flow.firstPosition_ = keys[0].position;
  flow.settings_ = settings;
  double& easeFraction = flow.settings_.easeFraction;
  // At most 0.5, so that the ease in and the ease out of a two-key flow cannot overlap.
  easeFraction = std::isfinite(easeFraction) ? std::clamp(easeFraction, 0.01, 0.5) : 0.2;
  double& equalize = flow.settings_.equalize;
  equalize = std::isfinite(equalize) ? std::clamp(equalize, 0.0, 1.0) : 0.0;

  // The position spline over centripetal knot values, and its arc-length table.
  std::vector<double> knots(n, 0.0);
  for (std::size_t i = 1; i < n; ++i) {
    const double d = length(keys[i].position - keys[i - 1].position);
    // Knots advance by the square root of the distance: moves of 4 and 100 units take 2 and 10.
    // This curbs loops and overshoot where spacing is uneven. Coincident keys still get a small
    // step, because the tangents divide by it.
    knots[i] = knots[i - 1] + (d <= 1e-6 ? 0.001 : std::sqrt(d));
  }
  std::vector<Vec3d> tangents(n);
  if (n >= 2) {
    tangents[0] = (keys[1].position - keys[0].position) * (1.0 / (knots[1] - knots[0]));
    tangents[n - 1] = (keys[n - 1].position - keys[n - 2].position) * (1.0 / (knots[n - 1] - knots[n - 2]));
    for (std::size_t i = 1; i + 1 < n; ++i) {
      const double a = knots[i] - knots[i - 1];
      const double b = knots[i + 1] - knots[i];
      // The two chord velocities averaged, the shorter side weighing more: with a = 1 and b = 3
      // the velocity before the key counts 3/4 and the one after it 1/4.
      tangents[i] = ((keys[i + 1].position - keys[i].position) * (a / b) +
                     (keys[i].position - keys[i - 1].position) * (b / a)) *
                    (1.0 / (a + b));
    }
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    flow.segments_.push_back({keys[i].position, keys[i + 1].position, tangents[i], tangents[i + 1], knots[i + 1] - knots[i]});
  }
  flow.arcLength_.reserve(1 + camera_flow_local::kStepsPerSegment * flow.segments_.size());
  flow.arcLength_.push_back(0.0);
  for (std::size_t s = 0; s < flow.segments_.size(); ++s) {
    Vec3d previous = flow.segmentPoint(s, 0.0);
    for (std::size_t q = 1; q <= camera_flow_local::kStepsPerSegment; ++q) {
      const Vec3d point = flow.segmentPoint(s, static_cast<double>(q) / camera_flow_local::kStepsPerSegment);
      // A running sum of chords never decreases, which the binary search in intervalOf needs.
      flow.arcLength_.push_back(flow.arcLength_.back() + length(point - previous));
      previous = point;
    }
  }

  // Progress: where each key lies along the path, in percent.
  const double total = flow.totalLength();
  flow.progress_.values.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A path without length spreads progress evenly over the keys, such as 0, 50 and 100 for
    // three; a single key gets 0.
    flow.progress_.values[i] = total > 1e-12 ? 100.0 * flow.arcLength_[camera_flow_local::kStepsPerSegment * i] / total
                                             : 100.0 * static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(n - 1, 1));
  }
  if (n >= 2 && total > 1e-12) flow.progress_.values[n - 1] = 100.0;
  flow.progress_.slopes = pchipSlopes(times, flow.progress_.values);

  // Orientation: one quaternion per key in one hemisphere with its neighbour, the unwrapped roll,
  // and the SQUAD controls.
  flow.orientations_.resize(n);
  flow.roll_.values.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    Quat q = quatFromBasis(keys[i].view, keys[i].up);
    // q and -q are the same rotation; picking the sign nearer to the previous key makes the
    // interpolation turn the short way.
    if (i > 0 && camera_flow_local::quatDot(q, flow.orientations_[i - 1]) < 0.0) q = {-q.w, -q.x, -q.y, -q.z};
    flow.orientations_[i] = q;
    double roll = camera_flow_local::rollOf(q);
    if (i > 0) {
      const double previous = flow.roll_.values[i - 1];
      // Brings the roll within half a turn of the previous key's. After 170 degrees, a roll of
      // -170 becomes 190, so the camera rolls on by 20 degrees instead of back by 340.
      roll = std::fmod(std::numbers::pi + roll - previous, 2.0 * std::numbers::pi);
      if (roll < 0.0) roll += 2.0 * std::numbers::pi;
      roll = roll - std::numbers::pi + previous;
    }
    flow.roll_.values[i] = roll;
  }
  // The first and last key keep their own orientation as control; only inner keys get a computed
  // one.
  flow.controls_ = flow.orientations_;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const Quat& q = flow.orientations_[i];
    const double a = times[i] - times[i - 1];
    const double b = times[i + 1] - times[i];
    const Vec3d l1 = quatLog(quatMultiply(camera_flow_local::conjugate(q), flow.orientations_[i + 1]));
    const Vec3d l0 = quatLog(quatMultiply(camera_flow_local::conjugate(q), flow.orientations_[i - 1]));
    const Vec3d tangent = (l1 - l0) * (b / (a + b));
    // With equal gaps this is the usual -(l1 + l0) / 4. A steady turn then has l0 = -l1, so e is 0
    // and the control is the key itself.
    const Vec3d e = (tangent - l1) * 0.5;
    flow.controls_[i] = camera_flow_local::normalizedOrIdentity(quatMultiply(q, camera_flow_local::quatExp(e)));
  }
  flow.roll_.slopes = pchipSlopes(times, flow.roll_.values);

  flow.zoom_.values.resize(n);
  flow.logDistance_.values.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    flow.zoom_.values[i] = camera_flow_local::zoomOf(keys[i].fieldOfView);
    // Interpolated as a logarithm, so distances change by ratio: halfway in time between two keys
    // at 1 and 100 lies 10. The floor keeps the logarithm finite for zero or negative distances,
    // and NaN also becomes 0.001.
    flow.logDistance_.values[i] = std::log(std::max(0.001, keys[i].distance));
  }
  flow.zoom_.slopes = pchipSlopes(times, flow.zoom_.values);
  flow.logDistance_.slopes = pchipSlopes(times, flow.logDistance_.values);

  const std::size_t channels = keys[0].channels.size();
  const bool sameChannels =
      std::all_of(keys.begin(), keys.end(), [&](const CameraFlowKey& key) { return key.channels.size() == channels; });
  // If the keys differ in channel count, no channel is kept and samples carry none.
  if (channels > 0 && sameChannels) {
    flow.extra_.resize(channels);
    for (std::size_t c = 0; c < channels; ++c) {
      CameraFlow::Channel& channel = flow.extra_[c];
      channel.values.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        const double value = keys[i].channels[c];
        channel.values[i] = std::isfinite(value) ? value : 0.0;
      }
      channel.slopes = pchipSlopes(times, channel.values);
    }
  }
  // Must come last, since it samples the finished flow.
  if (flow.settings_.equalize > 0.0 && n >= 2 && times[n - 1] - times[0] > 0.0) flow.buildEqualizeTables();
  return flow;
}

Vec3d CameraFlow::segmentPoint(std::size_t segment, double u) const {
  const Segment& s = segments_[segment];
  return s.p0 * camera_flow_local::h00(u) + s.m0 * (camera_flow_local::h10(u) * s.span) + s.p1 * camera_flow_local::h01(u) + s.m1 * (camera_flow_local::h11(u) * s.span);
}

// Needs a key k + 1, so a single-key flow must not get here.
double CameraFlow::channelAt(const Channel& channel, std::size_t k, double t) const {
  return hermiteInterpolate(times_[k], times_[k + 1], channel.values[k], channel.values[k + 1], channel.slopes[k],
                            channel.slopes[k + 1], t);
}

// Times are pulled so that every stretch of the flow shows about the same visible change per second:
// the change of each of 1024 even intervals (progress, zoom, turn and movement relative to the orbit
// distance) is capped at five times the median, smoothed within runs of change, and each run's time
// is shared out by it.
void CameraFlow::buildEqualizeTables() {
  const double t0 = times_.front();
  const double span = times_.back() - t0;
  const double step = span / camera_flow_local::kEqualizeIntervals;
  std::vector<CameraFlowSample> samples;
  samples.reserve(camera_flow_local::kEqualizeIntervals + 1);
  // The unwarped sampler uses neither the easing nor the tables being built here, so the
  // measurement does not depend on its own result.
  for (std::size_t i = 0; i <= camera_flow_local::kEqualizeIntervals; ++i) samples.push_back(sampleUnwarped(t0 + static_cast<double>(i) * step));
  std::vector<double> change(camera_flow_local::kEqualizeIntervals);
  for (std::size_t k = 0; k < camera_flow_local::kEqualizeIntervals; ++k) {
    const CameraFlowSample& a = samples[k];
    const CameraFlowSample& b = samples[k + 1];
    // The terms are on a scale of degrees: moving 1 unit at orbit distance 10 counts about 5.7,
    // like a turn of 5.7 degrees, and the whole path's progress adds 30.
    change[k] = 0.3 * std::fabs(b.progress - a.progress) +
                camera_flow_local::kDegreesPerRadian * std::fabs(camera_flow_local::zoomOf(b.fieldOfView) - camera_flow_local::zoomOf(a.fieldOfView)) +
                camera_flow_local::kDegreesPerRadian * std::acos(std::clamp(dot(a.forward, b.forward), -1.0, 1.0)) +
                camera_flow_local::kDegreesPerRadian * length(b.position - a.position) / std::max(0.01, a.distance);
  }
  // Partial sorting reorders the values, while change must stay in time order.
  std::vector<double> sorted = change;
  std::nth_element(sorted.begin(), sorted.begin() + camera_flow_local::kEqualizeIntervals / 2, sorted.end());
  const double median = sorted[camera_flow_local::kEqualizeIntervals / 2];
  // When over half the intervals stand still the median is about 0, and capping by it would erase
  // the real movement.
  if (median > 1e-12) {
    for (double& value : change) value = std::min(value, 5.0 * median);
  }
  double sum = 0.0;
  for (double value : change) sum += value;
  // A thousandth of the mean change separates movement from holds. Holds keep their original
  // duration, so pauses are not squeezed out.
  const double threshold = sum / camera_flow_local::kEqualizeIntervals * 0.001;
  std::vector<double> durations(camera_flow_local::kEqualizeIntervals, step);
  for (std::size_t k = 0; k < camera_flow_local::kEqualizeIntervals;) {
    if (!(change[k] > threshold)) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < camera_flow_local::kEqualizeIntervals && change[end] > threshold) ++end;
    const std::vector<double> smoothed =
        smoothCostRun(std::vector<double>(change.begin() + static_cast<std::ptrdiff_t>(k), change.begin() + static_cast<std::ptrdiff_t>(end)));
    double runSum = 0.0;
    for (double value : smoothed) runSum += value;
    if (runSum > 1e-12) {
      const double runTime = static_cast<double>(end - k) * step;
      for (std::size_t j = 0; j < smoothed.size(); ++j) {
        // The run keeps its total time: an interval with twice the run's average change gets two
        // steps' worth. The small floor keeps the warped times increasing.
        durations[k + j] = std::max(1e-6 * runTime, runTime * smoothed[j] / runSum);
      }
    }
    k = end;
  }
  warpedTimes_.resize(camera_flow_local::kEqualizeIntervals + 1);
  uniformTimes_.resize(camera_flow_local::kEqualizeIntervals + 1);
  warpedTimes_[0] = t0;
  for (std::size_t k = 0; k < camera_flow_local::kEqualizeIntervals; ++k) warpedTimes_[k + 1] = warpedTimes_[k] + durations[k];
  // The floors can lengthen a run slightly, so the whole table is scaled back to the original
  // span.
  const double scale = span / (warpedTimes_.back() - t0);
  for (std::size_t i = 0; i <= camera_flow_local::kEqualizeIntervals; ++i) {
    warpedTimes_[i] = t0 + (warpedTimes_[i] - t0) * scale;
    uniformTimes_[i] = t0 + static_cast<double>(i) * step;
  }
  warpedTimes_.back() = times_.back();
  // The curve runs from warped to uniform time. Intervals of much change are wide on the warped
  // side, so playback passes through them more slowly.
  warpSlopes_ = pchipSlopes(warpedTimes_, uniformTimes_);
}

std::size_t CameraFlow::segmentAt(double t) const { return camera_flow_local::intervalOf(times_, t); }

double CameraFlow::easeTime(double t) const {
  const double t0 = times_.front();
  const double tn = times_.back();
  const double span = tn - t0;
  if (!(span > 0.0)) return t0;
  t = std::clamp(t, t0, tn);
  const std::uint8_t easing = settings_.easing;
  if (easing == 0) return t;
  const std::size_t n = times_.size();
  const std::size_t k = segmentAt(t);
  const double width = times_[k + 1] - times_[k];
  const double u = std::clamp((t - times_[k]) / width, 0.0, 1.0);
  // Smoothstep within each segment, so the speed drops to 0 at every key; u = 0.25 gives 0.156.
  if (easing == 2) return times_[k] + (3.0 - 2.0 * u) * u * u * width;
  if (n >= 3) {
    // A quintic ease that meets the linear middle with matching speed and acceleration.
    auto ease = [](double x) { return 3 * std::pow(x, 5) - 8 * std::pow(x, 4) + 6 * std::pow(x, 3); };
    // At x = 1 the ease has value 1 and slope 1, so it hands over to plain time at the second key
    // without a jump. Halfway through the segment it has covered only 0.34.
    if (k == 0 && settings_.easeIn) return t0 + ease(u) * width;
    if (k == n - 2 && settings_.easeOut) return tn - ease(1.0 - u) * width;
    return t;
  }
  // Two keys: accelerate, cruise at speed k, decelerate.
  const double x = (t - t0) / span;
  const double a = settings_.easeIn ? settings_.easeFraction : 0.0;
  const double b = settings_.easeOut ? settings_.easeFraction : 0.0;
  // Each ramp averages half the cruising speed, so cruising must be faster to cover the span. With
  // both fractions 0.2 the speed is 1.25, and at x = 0.2 the ramp and the middle formula both give
  // 0.125.
  const double speed = 1.0 / (1.0 - (a + b) / 2.0);
  double value;
  if (x < a) {
    const double v = x / a;
    // The bracket is the integral of 3v^2 - 2v^3, so speed climbs smoothly from 0 to the cruising
    // speed and acceleration is 0 at both ends of the ramp.
    value = a <= 0.0 ? 0.0 : (v * v * v - v * v * v * v / 2.0) * speed * a;
  } else if (x > 1.0 - b) {
    const double w = (1.0 - x) / b;
    value = b <= 0.0 ? 1.0 : 1.0 - (w * w * w - w * w * w * w / 2.0) * speed * b;
  } else {
    value = (a / 2.0 + x - a) * speed;
  }
  return t0 + span * std::clamp(value, 0.0, 1.0);
}

CameraFlowSample CameraFlow::sample(double t) const {
  // A single key has no interval to ease or look up.
  if (times_.size() == 1) return sampleUnwarped(times_.front());
  double eased = easeTime(t);
  if (!warpedTimes_.empty()) {
    const std::size_t k = camera_flow_local::intervalOf(warpedTimes_, eased);
    const double uniform = hermiteInterpolate(warpedTimes_[k], warpedTimes_[k + 1], uniformTimes_[k], uniformTimes_[k + 1],
                                              warpSlopes_[k], warpSlopes_[k + 1], eased);
    // The setting blends the two times: 0.5 goes halfway from the eased time to the equalized one.
    eased += (uniform - eased) * settings_.equalize;
  }
  return sampleUnwarped(eased);
}

CameraFlowSample CameraFlow::sampleUnwarped(double t) const {
  CameraFlowSample sample;
  if (times_.size() == 1) {
    sample.position = firstPosition_;
    quatToBasis(orientations_[0], sample.forward, sample.up);
    sample.fieldOfView = camera_flow_local::fieldOfViewOf(zoom_.values[0]);
    sample.distance = std::exp(logDistance_.values[0]);
    for (const Channel& channel : extra_) sample.channels.push_back(channel.values[0]);
    return sample;
  }
  t = std::clamp(t, times_.front(), times_.back());
  const std::size_t k = segmentAt(t);
  const double g = std::clamp((t - times_[k]) / (times_[k + 1] - times_[k]), 0.0, 1.0);

  const double p0 = progress_.values[k];
  const double p1 = progress_.values[k + 1];
  // The clamp keeps the position between its two keys even with rounding in the interpolation.
  sample.progress = std::clamp(channelAt(progress_, k, t), std::min(p0, p1), std::max(p0, p1));
  sample.position = positionAtLength(sample.progress / 100.0 * totalLength());

  // SQUAD: the blend towards the controls is 0 at both keys, so the key orientations are met
  // exactly, and peaks at 0.5 midway.
  const Quat q = quatSlerp(quatSlerp(orientations_[k], orientations_[k + 1], g), quatSlerp(controls_[k], controls_[k + 1], g),
                           2.0 * g * (1.0 - g));
  Vec3d forward;
  quatToBasis(q, forward, sample.up);
  sample.forward = normalized(forward).value_or(forward);
  const std::optional<Vec3d> right = normalized(cross(sample.forward, camera_flow_local::kWorldUp));
  // Within about 2.6 degrees of vertical the level direction is unstable, so the up vector of the
  // quaternion is kept. Elsewhere the interpolated roll replaces it.
  if (right && std::fabs(sample.forward.z) < 0.999) {
    const double roll = channelAt(roll_, k, t);
    sample.up = cross(*right, sample.forward) * std::cos(roll) - *right * std::sin(roll);
  }
  sample.fieldOfView = camera_flow_local::fieldOfViewOf(channelAt(zoom_, k, t));
  sample.distance = std::exp(channelAt(logDistance_, k, t));
  for (const Channel& channel : extra_) sample.channels.push_back(channelAt(channel, k, t));
  return sample;
}

Vec3d CameraFlow::positionAtLength(double lengthAlong) const {
  const double total = totalLength();
  // One key, or keys all at one place, leave no length to look up.
  if (segments_.empty() || !(total > 1e-12)) return firstPosition_;
  lengthAlong = std::clamp(lengthAlong, 0.0, total);
  const std::size_t j = camera_flow_local::intervalOf(arcLength_, lengthAlong);
  const std::size_t segment = std::min(segments_.size() - 1, j / camera_flow_local::kStepsPerSegment);
  const double gap = arcLength_[j + 1] - arcLength_[j];
  // Repeated table entries leave no gap to divide by, so the start of the interval is used.
  const double f = gap > 1e-15 ? (lengthAlong - arcLength_[j]) / gap : 0.0;
  // Undoes the table layout: interval 130 with f = 0.5 lies in segment 1 at u = 2.5 / 128. Within
  // one chord, u is taken as linear in length.
  const double u = std::clamp((static_cast<double>(j - camera_flow_local::kStepsPerSegment * segment) + f) / camera_flow_local::kStepsPerSegment, 0.0, 1.0);
  return segmentPoint(segment, u);
}
