#include "kernels/trace_lights.h"

#include <limits>

namespace kernels::trace {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kDegrees = kPi / 180.0f;

}  // namespace

LightSampler::LightSampler(const DispatchContext&, const SceneView& scene) : scene_(scene) {
  using namespace lighting;
  const LightingConstants& l = scene.lighting();
  environmentOn_ = scene.hasEnvironment();
  environmentWeight_ = environmentOn_ ? 1.0f : 0.0f;

  const float mode = l.f(skyMode);
  const int sky = std::isfinite(mode) ? static_cast<int>(std::lround(std::clamp(mode, 0.0f, 2.0f))) : 0;
  const float intensity = l.f(sunIntensity);
  if (sky == 1 && intensity > 0.0f && std::isfinite(intensity)) {
    const float az = l.f(sunAzimuth) * kDegrees, el = l.f(sunElevation) * kDegrees;
    sunDirection_ = normalize(V3{std::cos(az) * std::cos(el), std::sin(az) * std::cos(el), std::sin(el)});
    const float radius = std::clamp(l.f(sunRadius), 0.01f, 20.0f) * kDegrees;
    sunCosMax_ = std::cos(radius);
    const float solidAngle = 2.0f * kPi * (1.0f - sunCosMax_);
    float temperature = l.f(sunTemperature);
    if (!std::isfinite(temperature)) temperature = 5500.0f;
    const float w = std::clamp((temperature - 5500.0f) / 3500.0f, -4.2f, 1.0f);
    sunRadiance_ = V3{3.8f - 0.6f * w, 3.45f, 2.95f + 0.7f * w} * (intensity / solidAngle);
    sunOn_ = finite(sunRadiance_) && finite(sunDirection_) && solidAngle > 0.0f;
    sunWeight_ = sunOn_ ? 1.0f : 0.0f;
    sunVisibleToCamera_ = (l.u(flags) & 2u) == 0;
  }
  backgroundOverride_ = l.f(backgroundOverride) >= 0.5f;
  if (backgroundOverride_) {
    background_ = V3{l.f(backgroundRed), l.f(backgroundRed + 4), l.f(backgroundRed + 8)} * l.f(backgroundIntensity);
    if (!finite(background_)) background_ = {};
  }
  total_ = environmentWeight_ + sunWeight_;
}

float LightSampler::sunPdf(V3 direction) const {
  if (!sunOn_ || dot(direction, sunDirection_) < sunCosMax_) return 0.0f;
  return 1.0f / (2.0f * kPi * (1.0f - sunCosMax_));
}

LightSample LightSampler::sample(V3, float u0, float u1, float u2, float u3) const {
  LightSample s;
  if (total_ <= 0.0f) return s;
  const float pick = u0 * total_;
  if (pick < environmentWeight_) {
    const float select = environmentWeight_ / total_;
    const EnvironmentSample e = scene_.sampleEnvironment(std::min(pick / environmentWeight_, 0.99999994f), u1, u2);
    s.direction = e.direction;
    s.distance = kInfinity;
    s.radiance = e.radiance;
    s.pdf = e.pdf * select;
    (void)u3;
    return s;
  }
  const float select = sunWeight_ / total_;
  const Frame frame(sunDirection_);
  s.direction = normalize(frame.toWorld(sampleCone(u1, u2, sunCosMax_)));
  s.distance = kInfinity;
  s.radiance = sunRadiance_;
  s.pdf = sunPdf(s.direction) * select;
  return s;
}

V3 LightSampler::escaped(V3 direction, bool cameraRay, float& lightPdf) const {
  lightPdf = 0.0f;
  if (cameraRay && backgroundOverride_) return background_;
  V3 radiance = scene_.environment(direction);
  if (total_ > 0.0f) lightPdf = environmentWeight_ / total_ * scene_.environmentPdf(direction);
  if (sunOn_ && (!cameraRay || sunVisibleToCamera_)) {
    const float p = sunPdf(direction);
    if (p > 0.0f) {
      radiance += sunRadiance_;
      lightPdf += sunWeight_ / total_ * p;
    }
  }
  return radiance;
}

}  // namespace kernels::trace
