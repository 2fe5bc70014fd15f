#pragma once

// The viewport denoiser's side of the path-tracing kernel (layouts in the NRD block of
// kernels/bindings.h). A sample's light is split three ways: what the camera ray met itself (emission
// of the first hit, the sky or plate where it leaves the scene) is not denoised; the rest belongs to
// one channel chosen by the first hit's material: diffuse (Lambert, coated) or specular (metal with its
// colour as albedo, glass and mirror with albedo 1 and roughness 0), and goes in divided by that
// albedo. Remodulating with the same albedo and adding the direct light gives the sample back up to
// half-float rounding ("ray-nrd-compose" in bypass).

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kernels/bindings.h"
#include "kernels/dispatch_context.h"
#include "kernels/trace_math.h"
#include "kernels/trace_scene.h"

namespace kernels::trace {

// What a path keeps of its first hit for the denoiser.
struct NrdFirstHit {
  V3 direct;  // light the camera ray met itself
  V3 position, normal, albedo;
  float roughness = 0, secondDistance = 0;
  std::uint32_t channel = kNrdChannelNone;

  // Light the path found at the bounce (before the next hit).
  void add(std::uint32_t bounce, V3 contribution) {
    if (bounce == 0) direct += contribution;
  }
  // The path's hit at the bounce: the first hit's surface seen along dir at distance, then the
  // distance from it to the second hit.
  void atHit(std::uint32_t bounce, const Surface& s, V3 dir, float distance) {
    if (bounce == 0) return atFirstHit(s, dir);
    if (bounce == 1) secondDistance = distance;
  }

 private:
  // The floor of a demodulating albedo: darker surfaces keep their light within the half range.
  static constexpr float kMinAlbedo = 0.02f;
  // Inline, in the kernel's loop over the hits: a call would pass the direction through memory and
  // read the surface's fields back only after it.
  void atFirstHit(const Surface& s, V3 dir) {
    position = s.position;
    normal = dot(s.shadingNormal, dir) > 0.0f ? -s.shadingNormal : s.shadingNormal;
    const Material& m = s.material;
    switch (m.lobes) {
      case Lobes::diffuse:
      case Lobes::coated:
        channel = kNrdChannelDiffuse;
        albedo = m.base;
        roughness = 1.0f;
        break;
      case Lobes::metal:
        channel = kNrdChannelSpecular;
        albedo = m.base;
        roughness = std::sqrt(std::max(m.alpha, 0.0f));
        break;
      case Lobes::glass:
      case Lobes::mirror:
        channel = kNrdChannelSpecular;
        albedo = {1.0f, 1.0f, 1.0f};
        roughness = 0.0f;
        break;
    }
    albedo = {std::max(albedo.x, kMinAlbedo), std::max(albedo.y, kMinAlbedo), std::max(albedo.z, kMinAlbedo)};
  }
};

// The denoiser's input views of a dispatch: with NRD (denoiser kind 1 or 2) its textures and the two
// per-pixel record buffers (unless the option word says no pass reads them), with DLSS Ray
// Reconstruction (kind 3) the record buffers alone (its inputs pass reads them); inactive for other
// kinds or when the views are not bound.
class NrdTargets {
 public:
  NrdTargets() = default;
  NrdTargets(const DispatchContext& ctx, const FrameBlock& frame, const LightingConstants& lighting);
  bool active() const { return active_; }
  // The inputs of trace pixel (x, y) for a sample of the radiance. A pixel whose camera ray met no
  // surface shows `unsurfaced` as its direct light (the sample's radiance, or a mean of samples).
  void write(std::uint32_t x, std::uint32_t y, V3 radiance, const NrdFirstHit& first, V3 unsurfaced) const;

 private:
  bool active_ = false;
  bool textures_ = false;  // NRD's textures are written too
  FrameBlock frame_{};
  Texture2D motion_, normalRoughness_, viewZ_, diffuse_, specular_, direct_, remodulation_;
  Buffer<NrdPixelRecord> pixels_;
  Buffer<NrdSurfaceRecord> surfaces_;
};

}  // namespace kernels::trace
