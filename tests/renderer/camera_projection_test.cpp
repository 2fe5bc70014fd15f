// The lens model, panorama rays, view and projection matrices and the white balance.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "documents/lighting_settings.h"
#include "kernels/camera_lens.h"
#include "kernels/panorama.h"
#include "renderer/view_projection.h"
#include "renderer/white_balance.h"

namespace camera_projection_test {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;
const Vec3f kEye{1.0f, 2.0f, 3.0f};
const Vec3f kF{1.0f, 0.0f, 0.0f};
const Vec3f kR{0.0f, -1.0f, 0.0f};
const Vec3f kU{0.0f, 0.0f, 1.0f};

void expectNear(const Vec3f& a, const Vec3f& b, float tolerance = 1e-5f) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tolerance) << "component " << i;
}

Vec3f lookingDown(float degrees) {
  const float p = -degrees * kPi / 180.0f;
  return {std::cos(p), 0.0f, std::sin(p)};
}

TEST(CameraLens, PlainPinholeAndShift) {
  LightingSettings s;
  const CameraRay centre = cameraBasis(s, kEye, kF, kR, kU, 0.5f, 2.0f, 0.0f, 0.0f);
  expectNear(centre.origin, kEye);
  expectNear(centre.direction, kF);
  // Corner pixel: right by tanHalf, up by tanHalf / aspect (py grows downwards).
  expectNear(cameraBasis(s, kEye, kF, kR, kU, 0.5f, 2.0f, 1.0f, -1.0f).direction, {1.0f, -0.5f, 0.25f});
  s.lensShiftX = 0.25f;  // E = 2 shift + px moves the centre by half the half-width
  s.lensShiftY = 0.5f;
  expectNear(cameraBasis(s, kEye, kF, kR, kU, 0.5f, 2.0f, 0.0f, 0.0f).direction, {1.0f, -0.25f, 0.5f});
}

TEST(CameraLens, FullVerticalCorrectionLevelsTheCamera) {
  LightingSettings s;
  s.autoVertical = 1.0f;
  const Vec3f f = lookingDown(30.0f);
  const Vec3f u{std::sin(30.0f * kPi / 180.0f), 0.0f, std::cos(30.0f * kPi / 180.0f)};
  const CameraRay ray = cameraBasis(s, kEye, f, kR, u, 0.5f, 1.0f, 0.0f, 0.0f);
  expectNear(ray.forward, {1.0f, 0.0f, 0.0f});
  // The centre ray still points where the camera looked: forward + up x g with g = tan(-30 deg).
  const float g = std::tan(-30.0f * kPi / 180.0f);
  expectNear(ray.direction, {1.0f, 0.0f, g});
  // A partial correction keeps part of the pitch, and the centre ray still hits the same point.
  s.autoVertical = 0.5f;
  const CameraRay half = cameraBasis(s, kEye, f, kR, u, 0.5f, 1.0f, 0.0f, 0.0f);
  EXPECT_NEAR(std::atan2(half.forward[2], half.forward[0]), -15.0f * kPi / 180.0f, 1e-5f);
  EXPECT_NEAR(half.direction[2] / half.direction[0], std::tan(-30.0f * kPi / 180.0f), 1e-5f);
  // Looking straight down leaves the basis alone.
  s.autoVertical = 1.0f;
  const CameraRay down = cameraBasis(s, kEye, {0.0f, 0.0f, -1.0f}, kR, {1.0f, 0.0f, 0.0f}, 0.5f, 1.0f, 0.0f, 0.0f);
  expectNear(down.forward, {0.0f, 0.0f, -1.0f});
  expectNear(down.direction, {0.0f, 0.0f, -1.0f});
}

TEST(CameraLens, TiltIsClampedAndIgnoredByTheOrthographicCamera) {
  LightingSettings a;
  a.horizontalTilt = 75.0f;
  LightingSettings b;
  b.horizontalTilt = 60.0f;
  const CameraRay ra = cameraBasis(a, kEye, kF, kR, kU, 0.5f, 1.0f, 0.3f, 0.2f);
  const CameraRay rb = cameraBasis(b, kEye, kF, kR, kU, 0.5f, 1.0f, 0.3f, 0.2f);
  expectNear(ra.direction, rb.direction);
  EXPECT_GT(std::fabs(ra.forward[1]), 0.8f);  // the forward axis turned by 60 degrees

  LightingSettings ortho;
  ortho.cameraProjection = 1.0f;
  ortho.orthoWidth = 4.0f;
  ortho.horizontalTilt = 30.0f;
  const CameraRay o = cameraBasis(ortho, kEye, kF, kR, kU, 0.5f, 2.0f, 1.0f, 1.0f);
  expectNear(o.direction, kF);
  // Right by half the width, down by half the height.
  expectNear(o.origin, {1.0f, 0.0f, 2.0f});
  ortho.orthoWidth = 0.0f;  // half-width 0.00005
  expectNear(cameraBasis(ortho, kEye, kF, kR, kU, 0.5f, 1.0f, 1.0f, 0.0f).origin, {1.0f, 2.0f - 0.00005f, 3.0f}, 1e-7f);
}

TEST(CameraLens, PixelWorldPointKeepsThePinholeDistance) {
  LightingSettings s;
  s.lensShiftY = 0.2f;
  // The corrected ray of the pixel, at the length of the pinhole ray times the depth scale.
  const Vec3f p = pixelWorldPoint(s, kEye, kF, kR, kU, 0.5f, 1.0f, 0.0f, 0.0f, 2.0f, 2.0f, 3.0f);
  const CameraRay ray = cameraBasis(s, kEye, kF, kR, kU, 0.5f, 1.0f, -0.5f, -0.5f);
  const float pinhole = std::sqrt(1.0f + 2.0f * 0.25f * 0.25f);
  const float along = std::sqrt(ray.direction[0] * ray.direction[0] + ray.direction[1] * ray.direction[1] +
                                ray.direction[2] * ray.direction[2]);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], kEye[i] + ray.direction[i] / along * pinhole * 3.0f, 1e-5f);
}

TEST(CameraLens, NeedsLensModel) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float LightingSettings::*field;
    float value;
    bool needed;
  };
  const Case cases[] = {
      {&LightingSettings::lensShiftX, 0.1f, true},      {&LightingSettings::lensShiftY, -0.1f, true},
      {&LightingSettings::clipNear, 0.5f, true},        {&LightingSettings::clipFar, -1.0f, false},
      {&LightingSettings::cameraProjection, 0.5f, true}, {&LightingSettings::cameraProjection, 0.49f, false},
      {&LightingSettings::autoVertical, 0.01f, true},   {&LightingSettings::horizontalTilt, nan, true},
      {&LightingSettings::fieldOfView, 90.0f, false},
  };
  EXPECT_FALSE(cameraNeedsLensModel(LightingSettings{}));
  for (const Case& c : cases) {
    LightingSettings s;
    s.*c.field = c.value;
    EXPECT_EQ(cameraNeedsLensModel(s), c.needed) << c.value;
  }
}

TEST(Panorama, LatLongAndCubeDirections) {
  struct Case {
    int mode;
    float u, v;
    Vec3f expected;
  };
  const Vec3f minusU{0.0f, 0.0f, -1.0f};
  const Case cases[] = {
      {1, 0.5f, 0.5f, kF}, {1, 0.75f, 0.5f, kR}, {1, 0.5f, 0.0f, kU}, {5, 1.0f, 0.5f, kR},
      // Cube strips: face centres.
      {3, 0.5f / 6.0f, 0.5f, kF}, {3, 1.5f / 6.0f, 0.5f, kR}, {3, 0.99f, 0.5f, minusU}, {3, 1.0f, 0.5f, minusU},
      {4, 0.5f / 6.0f, 0.5f, {0.0f, 1.0f, 0.0f}}, {0, 1.5f / 6.0f, 0.5f, kF}, {6, 1.5f / 6.0f, 0.5f, kF},
      {2, 0.5f / 6.0f, 0.5f, kR}, {2, 2.5f / 6.0f, 0.5f, kU},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " u " << c.u);
    const Vec3f d = panoramaRayDirection(c.mode, c.u, c.v, kF, kR, kU);
    if (c.mode == 3 && c.u >= 0.99f) {
      EXPECT_LT(d[2], -0.5f);  // on the -U face, off its centre
    } else {
      expectNear(d, c.expected);
    }
  }
  // The R face's left edge leans towards +F in mode 3; mode 2 mirrors its side faces, towards -F.
  EXPECT_GT(panoramaRayDirection(3, 1.0f / 6.0f + 0.001f, 0.5f, kF, kR, kU)[0], 0.5f);
  EXPECT_LT(panoramaRayDirection(2, 0.001f, 0.5f, kF, kR, kU)[0], -0.5f);
}

TEST(Panorama, StereoEyesMoveSidewaysAndMergeAtThePoles) {
  LightingSettings s;
  s.panoramaMode = 1.0f;
  s.stereoLayout = 1.0f;
  s.stereoEyeDistance = 0.064f;
  s.stereoTopMerge = 45.0f;
  s.stereoBottomMerge = 45.0f;
  EXPECT_EQ(panoramaStereoLayout(s), 1);
  const PanoramaRay left = panoramaRay(s, 0.25f, 0.5f, kEye, kF, kR, kU);
  EXPECT_EQ(left.eyeSign, -1);
  expectNear(left.direction, kF);  // u = 0.25 is the middle of the left half
  expectNear(left.origin, {1.0f, 2.0f + 0.032f, 3.0f});  // half the eye distance towards -R
  const PanoramaRay right = panoramaRay(s, 0.75f, 0.5f, kEye, kF, kR, kU);
  EXPECT_EQ(right.eyeSign, 1);
  expectNear(right.origin, {1.0f, 2.0f - 0.032f, 3.0f});

  // 67.5 degrees up is half way from the merge angle to the pole.
  const float v = 0.5f - 67.5f / 180.0f;
  auto offset = [&](float method) {
    s.stereoPoleMethod = method;
    const PanoramaRay r = panoramaRay(s, 0.25f, v, kEye, kF, kR, kU);
    return std::hypot(r.origin[0] - kEye[0], r.origin[1] - kEye[1]);
  };
  EXPECT_NEAR(offset(0.0f), 0.032f * 0.75f, 1e-5f);
  EXPECT_NEAR(offset(1.0f), 0.032f * std::cos(kPi / 4.0f), 1e-5f);
  EXPECT_NEAR(panoramaRay(s, 0.25f, 0.0f, kEye, kF, kR, kU).origin[1], kEye[1], 1e-6f);  // none at the pole

  s.panoramaMode = 0.0f;
  EXPECT_EQ(panoramaStereoLayout(s), 0);
  EXPECT_EQ(panoramaRay(s, 0.25f, 0.5f, kEye, kF, kR, kU).eyeSign, 0);
}

TEST(ViewProjection, MapsTheEyeToTheOriginAndForwardToMinusZ) {
  const ViewProjection m = viewProjectionMatrices(kEye, kF, kU, 1.0f, 2.0f);
  auto transform = [](const Matrix4f& a, const std::array<float, 4>& p) {
    std::array<float, 4> out{};
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) out[c] += p[r] * a[4 * r + c];
    return out;
  };
  const auto eye = transform(m.view, {kEye[0], kEye[1], kEye[2], 1.0f});
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(eye[i], 0.0f, 1e-6f);
  const auto ahead = transform(m.view, {kEye[0] + 5.0f, kEye[1], kEye[2] + 1.0f, 1.0f});
  EXPECT_NEAR(ahead[2], -5.0f, 1e-5f);
  EXPECT_NEAR(ahead[1], 1.0f, 1e-5f);
  EXPECT_FLOAT_EQ(m.projection[10], -1.0000019073486328f);
  EXPECT_FLOAT_EQ(m.projection[14], -0.010000018402934074f);
  EXPECT_FLOAT_EQ(m.projection[11], -1.0f);
  EXPECT_NEAR(m.projection[5], 2.0f, 1e-6f);  // cot(atan(a / b)) = b / a
  EXPECT_NEAR(m.projection[0], 1.0f, 1e-6f);  // divided by the aspect ratio b
}

TEST(WhiteBalance, ReferenceWhiteIsTheIdentity) {
  const Matrix3 off = whiteBalanceMatrix(false, 3000.0, 0.5);
  const Matrix3 at6500 = whiteBalanceMatrix(true, 6500.0, 0.0);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(off[i][j], i == j ? 1.0 : 0.0);
      EXPECT_EQ(at6500[i][j], i == j ? 1.0 : 0.0);
    }
  const std::array<double, 3> w = whiteBalanceSourceWhite(6500.0, 0.0);
  EXPECT_NEAR(w[0], 0.3127 / 0.329, 1e-12);
  EXPECT_NEAR(w[2], (1.0 - 0.3127 - 0.329) / 0.329, 1e-12);
  // Through the full chain, 6500 K with a tiny tint is (nearly) the identity too.
  const Matrix3 near = whiteBalanceMatrix(true, 6500.0, 1e-9);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(near[i][j], i == j ? 1.0 : 0.0, 1e-9);
}

TEST(WhiteBalance, WarmSourceIsCooledAndLimitsHold) {
  // A source white of 3000 K is reddish: balancing it maps that white to neutral, so red is cut and
  // blue raised.
  const Matrix3 m = whiteBalanceMatrix(true, 3000.0, 0.0);
  const double red = m[0][0] + m[0][1] + m[0][2];
  const double blue = m[2][0] + m[2][1] + m[2][2];
  EXPECT_LT(red, 1.0);
  EXPECT_GT(blue, 1.0);
  // Temperatures outside 2000..12000 act as the nearest limit; not a number acts as 6500.
  EXPECT_EQ(whiteBalanceSourceWhite(1000.0, 0.0), whiteBalanceSourceWhite(2000.0, 0.0));
  EXPECT_EQ(whiteBalanceSourceWhite(20000.0, 0.0), whiteBalanceSourceWhite(12000.0, 0.0));
  EXPECT_EQ(whiteBalanceSourceWhite(std::nan(""), std::nan("")), whiteBalanceSourceWhite(6500.0, 0.0));
  EXPECT_EQ(whiteBalanceSourceWhite(5000.0, 3.0), whiteBalanceSourceWhite(5000.0, 1.0));
}

TEST(WhiteBalance, TintMovesTheWhiteBy0005TowardsLargerV) {
  auto uv = [](const std::array<double, 3>& xyz) {
    const double d = xyz[0] + 15.0 * xyz[1] + 3.0 * xyz[2];
    return std::array<double, 2>{4.0 * xyz[0] / d, 6.0 * xyz[1] / d};
  };
  for (double t : {2500.0, 6500.0, 9000.0}) {
    const auto a = uv(whiteBalanceSourceWhite(t, 0.0));
    const auto b = uv(whiteBalanceSourceWhite(t, 1.0));
    EXPECT_NEAR(std::hypot(b[0] - a[0], b[1] - a[1]), 0.005, 1e-9) << t;
    EXPECT_GT(b[1], a[1]) << t;
  }
}

TEST(WhiteBalance, MatrixHelpers) {
  const Matrix3 a{{{2.0, 1.0, 0.0}, {0.0, 3.0, 1.0}, {1.0, 0.0, 4.0}}};
  const Matrix3 product = multiply3x3(a, invert3x3(a));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(product[i][j], i == j ? 1.0 : 0.0, 1e-12);
  // The locus at 6500 K is close to the D65 white.
  const auto xy = planckianChromaticity(6500.0);
  EXPECT_NEAR(xy[0], 0.3135, 0.002);
  EXPECT_NEAR(xy[1], 0.3237, 0.002);
}

}  // namespace

}  // namespace camera_projection_test
