/*
 * Checks the camera flow, which turns camera keys and their times into a smooth path that can be
 * sampled at any time. Tests build a flow from keys, times and settings, then sample it or ask for
 * its eased time. Fixed cases cover easing, refused input and degenerate paths, while seeded
 * random flows check properties that must hold for any keys. The last tests call the interpolation
 * and quaternion steps directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "animation/camera_flow.h"

namespace camera_flow_test {

namespace {

// Leaves up and the extra channels at their defaults; tests that need others set them afterwards.
CameraFlowKey key(Vec3d position, Vec3d view, double fieldOfView = 45.0, double distance = 10.0) {
  CameraFlowKey k;
  k.position = position;
  k.view = view;
  k.fieldOfView = fieldOfView;
  k.distance = distance;
  return k;
}

CameraFlowSettings eased(double fraction) {
  CameraFlowSettings settings;
  settings.easing = 1;
  settings.easeIn = true;
  settings.easeOut = true;
  settings.easeFraction = fraction;
  return settings;
}

// A tolerance of 0 demands equal coordinates.
void expectNear(const Vec3d& a, const Vec3d& b, double tolerance, const std::string& what) {
  EXPECT_NEAR(a.x, b.x, tolerance) << what;
  EXPECT_NEAR(a.y, b.y, tolerance) << what;
  EXPECT_NEAR(a.z, b.z, tolerance) << what;
}

const std::vector<CameraFlowKey> kTwoKeys = {key({0, 0, 0}, {0, 1, 0}), key({10, 0, 0}, {1, 1, 0})};

// Over a span of 1 with fraction 0.2, speed rises during the first fifth, holds, and falls during
// the last fifth.
TEST(CameraFlow, TwoKeyEaseAcceleratesCruisesAndDecelerates) {
  const CameraFlow flow = buildCameraFlow(kTwoKeys, {0.0, 1.0}, eased(0.2));
  // The cruising speed that still covers the whole span: the two ramps average half speed, so k *
  // (1 - 0.2) = 1 and k = 1.25. The first ramp then covers 0.2 * k / 2 = 0.125.
  const double k = 1.25;
  EXPECT_NEAR(flow.easeTime(0.2), 0.1 * k, 1e-12);
  EXPECT_NEAR(flow.easeTime(0.5), 0.5, 1e-12);
  EXPECT_NEAR(flow.easeTime(0.6) - flow.easeTime(0.4), 0.2 * k, 1e-12) << "the middle runs at speed k";
  EXPECT_EQ(flow.easeTime(1.0), 1.0);
  EXPECT_EQ(flow.easeTime(0.0), 0.0);
  EXPECT_EQ(flow.easeTime(-3.0), 0.0) << "clamped to the span";

  // A fraction beyond the limit acts as 0.5; one that is not a number as 0.2.
  const CameraFlow wide = buildCameraFlow(kTwoKeys, {0.0, 1.0}, eased(0.7));
  const CameraFlow half = buildCameraFlow(kTwoKeys, {0.0, 1.0}, eased(0.5));
  const CameraFlow nan = buildCameraFlow(kTwoKeys, {0.0, 1.0}, eased(std::numeric_limits<double>::quiet_NaN()));
  for (double t : {0.05, 0.3, 0.5, 0.77, 0.99}) {
    // Exact equality is meant: the fraction must be corrected before any calculation uses it, so
    // both flows do the same arithmetic.
    EXPECT_EQ(wide.easeTime(t), half.easeTime(t)) << t;
    EXPECT_EQ(nan.easeTime(t), flow.easeTime(t)) << t;
  }
  // The settings read back from a flow are the corrected ones, not those passed in.
  EXPECT_EQ(wide.settings().easeFraction, 0.5);
  EXPECT_EQ(nan.settings().easeFraction, 0.2);
}

// Each refused input must throw with its exact text. No keys at all counts as a mismatch of keys
// and times, and a gap of 1e-9 is too small to count as increasing. NaN compares false with every
// number, so the time check has to refuse it on purpose.
TEST(CameraFlow, ValidationMessages) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<CameraFlowKey> keys;
    std::vector<double> times;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{}, {}, "Camera flow needs one time per shot"},
      {kTwoKeys, {0.0}, "Camera flow needs one time per shot"},
      {kTwoKeys, {0.0, 1e-9}, "Camera flow shot times must increase"},
      {kTwoKeys, {0.0, nan}, "Camera flow shot times must increase"},
      {kTwoKeys, {1.0, 0.5}, "Camera flow shot times must increase"},
      {{key({inf, 0, 0}, {0, 1, 0}), kTwoKeys[1]}, {0.0, 1.0}, "Camera flow shot is not finite"},
      {{kTwoKeys[0], key({0, 0, 0}, {0, 1, 0}, nan)}, {0.0, 1.0}, "Camera flow shot is not finite"},
      // Key 0's bad position is found before key 1's bad time.
      {{key({nan, 0, 0}, {0, 1, 0}), kTwoKeys[1]}, {0.0, 0.0}, "Camera flow shot is not finite"},
  };
  for (const Case& c : cases) {
    try {
      (void)buildCameraFlow(c.keys, c.times, {});
      // Reached only when nothing was thrown; it records a failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "built: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Samples before, at and after the only key's time must agree. The view {0, 2, 0} comes back with
// length 1, and out-of-range field of view and distance are pulled to the nearest usable value.
TEST(CameraFlow, OneKeyIsThatCameraAtAnyTime) {
  CameraFlowKey only = key({1, 2, 3}, {0, 2, 0}, 180.0, 0.0);
  only.channels = {0.5, -2.0};
  const CameraFlow flow = buildCameraFlow({only}, {4.0}, eased(0.2));
  for (double t : {-10.0, 4.0, 99.0}) {
    const CameraFlowSample s = flow.sample(t);
    expectNear(s.position, {1, 2, 3}, 0, "position");
    expectNear(s.forward, {0, 1, 0}, 1e-12, "forward");
    expectNear(s.up, {0, 0, 1}, 1e-12, "up");
    EXPECT_NEAR(s.fieldOfView, 179.9, 1e-9) << "180 is taken as 179.9";
    EXPECT_NEAR(s.distance, 0.001, 1e-15) << "0 is taken as 0.001";
    EXPECT_EQ(s.progress, 0.0);
    EXPECT_EQ(s.channels, (std::vector<double>{0.5, -2.0}));
  }
}

// Both keys stand at one point, so progress cannot be a share of the path length, which would be 0
// / 0. Time 1 of 2 lies halfway between key 0 and key 1, which gives 50 percent.
TEST(CameraFlow, ZeroLengthPathStillTurns) {
  const CameraFlow flow = buildCameraFlow({key({5, 5, 5}, {0, 1, 0}), key({5, 5, 5}, {1, 0, 0})}, {0.0, 2.0}, {});
  EXPECT_EQ(flow.totalLength(), 0.0);
  EXPECT_NEAR(flow.sample(1.0).progress, 50.0, 1e-9) << "progress runs by key index";
  const CameraFlowSample middle = flow.sample(1.0);
  expectNear(middle.position, {5, 5, 5}, 0, "the camera stays");
  expectNear(middle.forward, {std::sqrt(0.5), std::sqrt(0.5), 0}, 1e-9, "halfway through the turn");
  expectNear(flow.sample(2.0).forward, {1, 0, 0}, 1e-9, "the end");
}

// The view is parallel to the vertical axis, so no level up direction can be derived from it. The
// key's own up has to decide how the picture is turned.
TEST(CameraFlow, KeyLookingStraightDownTakesItsUpFromTheOrientation) {
  CameraFlowKey down = key({0, 0, 10}, {0, 0, -1});
  down.up = {0, 1, 0};
  const CameraFlow flow = buildCameraFlow({key({-10, 0, 2}, {1, 0, 0}), down}, {0.0, 1.0}, {});
  const CameraFlowSample s = flow.sample(1.0);
  expectNear(s.forward, {0, 0, -1}, 1e-9, "forward");
  expectNear(s.up, {0, 1, 0}, 1e-9, "up from the quaternion");
}

// The vertical part of the view is damped by 0.6 so that steep views are rarer. With level set, up
// is exactly vertical; otherwise it leans by up to 0.3 in x and y.
std::vector<CameraFlowKey> randomKeys(std::mt19937& random, std::size_t n, bool level) {
  std::uniform_real_distribution<double> coordinate(-20.0, 20.0);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> fov(20.0, 100.0);
  std::uniform_real_distribution<double> distance(1.0, 50.0);
  std::vector<CameraFlowKey> keys;
  for (std::size_t i = 0; i < n; ++i) {
    CameraFlowKey k = key({coordinate(random), coordinate(random), coordinate(random)},
                          {unit(random), unit(random), 0.6 * unit(random)}, fov(random), distance(random));
    k.up = level ? Vec3d{0, 0, 1} : Vec3d{0.3 * unit(random), 0.3 * unit(random), 1.0};
    keys.push_back(k);
  }
  return keys;
}

// Gaps of at least 0.3 keep the times strictly increasing, as buildCameraFlow demands. The start
// may be negative, so no test can rely on a flow beginning at 0.
std::vector<double> randomTimes(std::mt19937& random, std::size_t n) {
  std::uniform_real_distribution<double> gap(0.3, 4.0);
  std::vector<double> times{std::uniform_real_distribution<double>(-5.0, 5.0)(random)};
  while (times.size() < n) times.push_back(times.back() + gap(random));
  return times;
}

// Whatever the easing, a key must be reached exactly at its own time: easing may change the speed
// between keys but not the arrival. Trials go through 2 to 6 keys and easing values 0, 1 and 2.
TEST(CameraFlowProperties, KeysArePassedAtTheirTimes) {
  // A fixed seed gives the same trials on every run of one build, so a failing trial number can be
  // looked up again.
  std::mt19937 random(7);
  for (int trial = 0; trial < 20; ++trial) {
    const std::size_t n = 2 + trial % 5;
    const std::vector<CameraFlowKey> keys = randomKeys(random, n, false);
    const std::vector<double> times = randomTimes(random, n);
    CameraFlowSettings settings;
    settings.easing = static_cast<std::uint8_t>(trial % 3);
    settings.easeIn = settings.easeOut = true;
    const CameraFlow flow = buildCameraFlow(keys, times, settings);
    for (std::size_t i = 0; i < n; ++i) {
      const CameraFlowSample s = flow.sample(times[i]);
      const std::string where = "trial " + std::to_string(trial) + " key " + std::to_string(i);
      expectNear(s.position, keys[i].position, 1e-9, where);
      // Key views have random lengths while sampled ones have length 1, so the key's view is
      // normalized before comparing.
      expectNear(s.forward, *normalized(keys[i].view), 1e-9, where);
      EXPECT_NEAR(s.fieldOfView, keys[i].fieldOfView, 1e-9) << where;
      EXPECT_NEAR(s.distance, keys[i].distance, 1e-9) << where;
    }
  }
}

TEST(CameraFlowProperties, SamplesAMillisecondApartNeverJump) {
  std::mt19937 random(11);
  for (int trial = 0; trial < 6; ++trial) {
    const std::size_t n = 3 + trial % 3;
    const std::vector<CameraFlowKey> keys = randomKeys(random, n, false);
    const std::vector<double> times = randomTimes(random, n);
    CameraFlowSettings settings;
    settings.easing = 1;
    settings.easeIn = settings.easeOut = true;
    // Even trials run without equalizing and odd ones with it in full, since both must stay
    // smooth.
    settings.equalize = trial % 2 == 0 ? 0.0 : 1.0;
    const CameraFlow flow = buildCameraFlow(keys, times, settings);
    double reach = 0.0;
    // The longest straight distance between neighbouring keys scales the limit to the size of the
    // path: with a reach of 20, one step may move less than 1.
    for (std::size_t i = 1; i < n; ++i) reach = std::max(reach, length(keys[i].position - keys[i - 1].position));
    CameraFlowSample previous = flow.sample(times.front());
    for (double t = times.front() + 0.001; t <= times.back(); t += 0.001) {
      const CameraFlowSample s = flow.sample(t);
      // A millisecond moves a small share of the longest leg and turns by a small angle.
      EXPECT_LT(length(s.position - previous.position), 0.05 * reach) << "trial " << trial << " t " << t;
      // For unit vectors a larger dot product means a smaller angle, so this limits the turn to
      // under 0.05 radians, about 2.9 degrees, in each step.
      EXPECT_GT(dot(s.forward, previous.forward), std::cos(0.05)) << "trial " << trial << " t " << t;
      EXPECT_GT(dot(s.up, previous.up), std::cos(0.05)) << "trial " << trial << " t " << t;
      EXPECT_LT(std::fabs(s.fieldOfView - previous.fieldOfView), 1.0) << "trial " << trial << " t " << t;
      previous = s;
    }
  }
}

// Upright keys must not make the camera roll anywhere between them. The 201 samples include both
// ends.
TEST(CameraFlowProperties, LevelKeysGiveALevelCamera) {
  std::mt19937 random(3);
  for (int trial = 0; trial < 10; ++trial) {
    const std::size_t n = 2 + trial % 4;
    const std::vector<double> times = randomTimes(random, n);
    const CameraFlow flow = buildCameraFlow(randomKeys(random, n, true), times, {});
    for (int step = 0; step <= 200; ++step) {
      const double t = times.front() + (times.back() - times.front()) * step / 200.0;
      const CameraFlowSample s = flow.sample(t);
      // Forward crossed with up points to the camera's right; a zero z there means no roll.
      EXPECT_NEAR(cross(s.forward, s.up).z, 0.0, 1e-9) << "the camera's right stays horizontal, trial " << trial;
      // An upside-down camera also has a horizontal right, so the sign of up must be checked as
      // well.
      EXPECT_GT(s.up.z, 0.0);
    }
  }
}

// The spread of the visible change per second over the flow: the coefficient of variation.
double changeSpread(const CameraFlow& flow, double t0, double t1) {
  std::vector<double> change;
  CameraFlowSample previous = flow.sample(t0);
  for (int step = 1; step <= 400; ++step) {
    const CameraFlowSample s = flow.sample(t0 + (t1 - t0) * step / 400.0);
    // Movement counts relative to the viewing distance, as a near subject shifts more in the
    // picture: 0.1 at distance 10 adds 0.01. The turn is added in radians. The minimum of 0.01
    // prevents a division by zero, and the clamp keeps a dot product rounded just above 1 from
    // making acos return NaN.
    change.push_back(length(s.position - previous.position) / std::max(0.01, previous.distance) +
                     std::acos(std::clamp(dot(s.forward, previous.forward), -1.0, 1.0)));
    previous = s;
  }
  double mean = 0.0;
  for (double c : change) mean += c;
  mean /= static_cast<double>(change.size());
  double variance = 0.0;
  for (double c : change) variance += (c - mean) * (c - mean);
  // Dividing by the mean cancels the step length, so flows of different speed can be compared. The
  // flow must change somewhere, or this is 0 / 0.
  return std::sqrt(variance / static_cast<double>(change.size())) / mean;
}

TEST(CameraFlowProperties, EqualizingEvensOutTheVisibleChange) {
  // A short hop then a long sweep in the same time: uneven change without equalizing.
  const std::vector<CameraFlowKey> keys = {key({0, 0, 0}, {0, 1, 0}, 45, 10), key({1, 0, 0}, {0, 1, 0}, 45, 10),
                                           key({40, 0, 0}, {1, 1, 0}, 45, 10)};
  // The first leg covers 1 unit and the second 39, each in 2 seconds.
  const std::vector<double> times = {0.0, 2.0, 4.0};
  CameraFlowSettings even;
  even.equalize = 1.0;
  const double before = changeSpread(buildCameraFlow(keys, times, {}), 0.0, 4.0);
  const double after = changeSpread(buildCameraFlow(keys, times, even), 0.0, 4.0);
  // Both spreads are measured on the same keys and times, so equalizing alone has to bring the
  // value below half.
  EXPECT_LT(after, 0.5 * before) << "before " << before << " after " << after;
  const CameraFlow flow = buildCameraFlow(keys, times, even);
  expectNear(flow.sample(0.0).position, keys[0].position, 1e-9, "the ends hold");
  expectNear(flow.sample(4.0).position, keys[2].position, 1e-9, "the ends hold");
}

TEST(CameraFlowSteps, PchipKeepsTheShapeOfTheData) {
  const std::vector<double> x = {0, 1, 2, 3, 4};
  const std::vector<double> monotone = {0, 1, 1, 2, 5};
  const std::vector<double> slopes = pchipSlopes(x, monotone);
  // Values 1 and 2 are both 1, so the curve must be flat there; any slope at that point would
  // carry it past 1 within the flat piece.
  EXPECT_EQ(slopes[2], 0.0) << "a flat step keeps a zero slope";
  for (double s : slopes) EXPECT_GE(s, 0.0);
  for (double t = 0.0; t < 4.0; t += 0.01) {
    // Since x holds 0 to 4 in steps of 1, the whole part of t is the index of its piece; t stays
    // below 4, so k + 1 is in range. Both points are read from this same piece.
    const auto k = static_cast<std::size_t>(t);
    const double a = hermiteInterpolate(x[k], x[k + 1], monotone[k], monotone[k + 1], slopes[k], slopes[k + 1], t);
    const double b = hermiteInterpolate(x[k], x[k + 1], monotone[k], monotone[k + 1], slopes[k], slopes[k + 1], t + 0.01);
    EXPECT_LE(a, b + 1e-12) << "no overshoot between monotone values at " << t;
  }
  // Two points leave only the straight line between them: (5 - 1) / 2 = 2 at both ends.
  EXPECT_EQ(pchipSlopes({0, 2}, {1, 5}), (std::vector<double>{2, 2}));
  // Equal ends would otherwise mean dividing by an interval of 0.
  EXPECT_EQ(hermiteInterpolate(1, 1, 7, 9, 0, 0, 1), 7) << "an empty interval gives its first value";
  const std::vector<double> smoothed = smoothCostRun({0, 0, 9, 0, 0});
  // The spike of 9 reaches the value two places away with a weight of one fifth: 9 / 5 = 1.8.
  EXPECT_NEAR(smoothed[0], 1.8, 1e-12);
}

TEST(CameraFlowSteps, QuaternionsRoundTripAndSlerp) {
  // The forward given here does not have length 1; the basis read back does, hence the normalized
  // value in the check.
  const Quat q = quatFromBasis({1, 1, 0.5}, {0, 0, 1});
  Vec3d forward;
  Vec3d up;
  quatToBasis(q, forward, up);
  expectNear(forward, *normalized(Vec3d{1, 1, 0.5}), 1e-12, "forward");
  EXPECT_NEAR(cross(forward, up).z, 0.0, 1e-12);
  const Quat a = quatFromBasis({0, 1, 0}, {0, 0, 1});
  // A quaternion and its negation are the same rotation, but slerp between far-apart ones takes
  // the long way round. Negating b when the dot product is negative leaves its view unchanged and
  // makes the halfway point lie on the short turn.
  Quat b = quatFromBasis({1, 0, 0}, {0, 0, 1});
  // No hemisphere flip inside: the keys of a flow are made neighbours first.
  if (a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z < 0.0) b = {-b.w, -b.x, -b.y, -b.z};
  quatToBasis(quatSlerp(a, b, 0.5), forward, up);
  expectNear(forward, {std::sqrt(0.5), std::sqrt(0.5), 0}, 1e-12, "halfway");
  // Between equal rotations the angle is 0, where the usual slerp formula divides by its sine; the
  // result must still be a.
  const Quat same = quatSlerp(a, a, 0.3);
  EXPECT_NEAR(same.w, a.w, 1e-12);
  // Negating x, y and z inverts a unit quaternion, so the product is no rotation at all and its
  // logarithm must be zero.
  const Vec3d log = quatLog(quatMultiply(a, Quat{a.w, -a.x, -a.y, -a.z}));
  EXPECT_NEAR(length(log), 0.0, 1e-12);
}

}  // namespace

}  // namespace camera_flow_test
