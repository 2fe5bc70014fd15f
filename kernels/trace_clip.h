#pragma once

// Section cuts in the path-tracing kernels ("-clip" forms): the clip block of the frame constants
// (49 rows of 16 bytes: row 0 count, flags, rows used, left out; then per clipper a row of flags,
// plane count, cap layer and cap scale, a row of cap colour and index, and one row per plane
// [nx, ny, nz, d]). Each clipper's planes bound the convex region where every n . p + d <= 0; a
// clipper keeps that region, or (flag 64, remove inside) everything outside it. A section plane is a
// clipper of one plane: it removes the half-space its normal points into. Rays are cut into the
// intervals that every clipper keeps and traced interval by interval. Camera-only clippers (flag 2)
// cut only camera rays. A clipper whose instance list applies (flag 8) cuts only the instances whose
// clip mask (the low 8 bits of their InstanceContributionToHitGroupIndex) has the bit of its index in
// the effective list (the last word of its second row): the rays are not cut for it, but a hit that
// it removes is passed over.
//
// Caps: where a ray enters what a clipper keeps through one of its planes inside a solid, it sees the
// cap, the cut face of that solid on the plane. The ray was inside a solid there when its first hit
// is the back of a face, or when, counting the fronts it passes as entries and the backs as exits, it
// leaves more solids than it enters (a solid inside the cut one: trace_caps.h). The cap is diffuse
// in the clipper's cap colour, or with the cut object's material (flag 4), or, with a cap layer,
// with that layer's material and albedo texture, laid on the plane at one texture repeat per cap
// scale. Clippers with caps off (flag 32) and those limited to instances make no caps. Clippers that
// clip lights (flag 16) also take away the light of light samples whose point they remove.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/bindings.h"
#include "kernels/trace_math.h"

namespace kernels::trace {

class ClipSet {
 public:
  static constexpr std::uint32_t kMaxClippers = 8;
  static constexpr std::uint32_t kMaxPlanes = 24;
  static constexpr std::uint32_t kMaxIntervals = 8;

  static constexpr std::uint8_t kNoCap = 0xff;
  struct Intervals {
    std::array<float, 2 * kMaxIntervals> t{};
    std::uint32_t count = 0;
    // Per interval: the clipper whose plane starts it, where that clipper makes caps (else kNoCap),
    // and that plane's normal.
    std::array<std::uint8_t, kMaxIntervals> capClipper{};
    std::array<V3, kMaxIntervals> capNormal{};
  };
  // What a cap of a clipper looks like.
  struct Cap {
    V3 colour;
    bool objectMaterial = false;
    std::uint32_t layer = 0;
    float scale = 1;
  };

  ClipSet() = default;
  explicit ClipSet(const std::array<std::uint8_t, kClipBlockBytes>& block) {
    std::array<std::uint32_t, kClipBlockBytes / 4> w{};
    std::memcpy(w.data(), block.data(), block.size());
    const std::uint32_t count = std::min(w[0], kMaxClippers);
    std::uint32_t row = 1;
    for (std::uint32_t c = 0; c < count && row + 1 < 49; ++c) {
      const std::uint32_t flags = w[4 * row], planes = std::min(w[4 * row + 1], kMaxPlanes);
      Clipper& k = clippers_[clipperCount_];
      k.flags = flags;
      k.index = w[4 * (row + 1) + 3];
      float colour[3];
      std::memcpy(colour, &w[4 * (row + 1)], 12);
      for (float& c : colour) c = std::isfinite(c) ? std::clamp(c, 0.0f, 1.0f) : 0.0f;
      float scale;
      std::memcpy(&scale, &w[4 * row + 3], 4);
      k.cap = {V3{colour[0], colour[1], colour[2]}, (flags & 4u) != 0, w[4 * row + 2],
               std::isfinite(scale) && scale > 1e-6f ? scale : 1.0f};
      k.planeCount = 0;
      for (std::uint32_t p = 0; p < planes && row + 2 + p < 49; ++p) {
        const std::uint32_t at = 4 * (row + 2 + p);
        float v[4];
        std::memcpy(v, &w[at], 16);
        if (!(std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) && std::isfinite(v[3]))) continue;
        k.planes[k.planeCount++] = {V3{v[0], v[1], v[2]}, v[3]};
      }
      row += planes + 2;
      if ((flags & 1u) && k.planeCount > 0) {
        if (flags & kInstanceList) limited_ = true;
        if ((flags & 16u) && !(flags & kInstanceList) && !(flags & 2u)) clipsLights_ = true;
        ++clipperCount_;
      }
    }
  }

  bool any() const { return clipperCount_ > 0; }
  // Some clipper cuts only the instances its list names.
  bool limited() const { return limited_; }
  // Some clipper clips lights.
  bool clipsLights() const { return clipsLights_; }
  // A clipper that clips lights removes the light point p.
  bool removesLight(V3 p) const {
    for (std::uint32_t c = 0; c < clipperCount_; ++c) {
      const Clipper& k = clippers_[c];
      if (!(k.flags & 16u) || (k.flags & (kInstanceList | 2u))) continue;
      if (!keeps(k, p)) return true;
    }
    return false;
  }
  const Cap& cap(std::uint8_t clipper) const { return clippers_[clipper < clipperCount_ ? clipper : 0].cap; }
  // A clipper limited to instances removes the point p of an instance with this clip mask.
  bool removes(V3 p, std::uint32_t clipMask, bool cameraRay) const {
    for (std::uint32_t c = 0; c < clipperCount_; ++c) {
      const Clipper& k = clippers_[c];
      if (!(k.flags & kInstanceList) || k.index >= 8 || !((clipMask >> k.index) & 1u)) continue;
      if ((k.flags & 2u) && !cameraRay) continue;
      if (!keeps(k, p)) return true;
    }
    return false;
  }

  // The parts of [tMin, tMax] along the ray that the clippers keep; camera rays also meet the
  // camera-only clippers.
  Intervals kept(V3 origin, V3 direction, float tMin, float tMax, bool cameraRay) const {
    Intervals out;
    out.t[0] = tMin;
    out.t[1] = tMax;
    out.count = tMax >= tMin ? 1 : 0;
    out.capClipper[0] = kNoCap;
    for (std::uint32_t c = 0; c < clipperCount_ && out.count > 0; ++c) {
      const Clipper& k = clippers_[c];
      if ((k.flags & 2u) && !cameraRay) continue;
      if (k.flags & kInstanceList) continue;  // cuts hits, not rays
      // The ray's interval inside the convex region, and the planes it enters and leaves by.
      float a = -kBig, b = kBig;
      V3 entering{}, leaving{};
      for (std::uint32_t p = 0; p < k.planeCount; ++p) {
        const float dn = dot(k.planes[p].n, direction), s = dot(k.planes[p].n, origin) + k.planes[p].d;
        if (std::abs(dn) < 1e-20f) {
          if (s > 0.0f) a = kBig, b = -kBig;  // parallel and outside
          continue;
        }
        const float t = -s / dn;
        if (dn > 0.0f) {
          if (t < b) b = t, leaving = k.planes[p].n;  // leaving the region
        } else if (t > a) {
          a = t, entering = k.planes[p].n;  // entering it
        }
      }
      const std::uint8_t capper = (k.flags & 32u) ? kNoCap : static_cast<std::uint8_t>(c);
      Intervals region;
      region.capClipper.fill(kNoCap);
      if (k.flags & 64u) {
        if (a < b) {
          region.t[0] = -kBig, region.t[1] = a, region.t[2] = b, region.t[3] = kBig;
          region.capClipper[1] = capper;
          region.capNormal[1] = leaving;
          region.count = 2;
        } else {
          region.t[0] = -kBig, region.t[1] = kBig;
          region.count = 1;
        }
      } else if (a < b) {
        region.t[0] = a, region.t[1] = b;
        region.capClipper[0] = capper;
        region.capNormal[0] = entering;
        region.count = 1;
      }
      out = intersect(out, region);
    }
    return out;
  }

 private:
  static constexpr float kBig = 3.0e38f;
  static constexpr std::uint32_t kInstanceList = 8;
  struct Clipper;
  static bool keeps(const Clipper& k, V3 p) {
    bool inside = true;
    for (std::uint32_t q = 0; q < k.planeCount && inside; ++q) inside = dot(k.planes[q].n, p) + k.planes[q].d <= 0.0f;
    return inside != ((k.flags & 64u) != 0);
  }
  struct Plane {
    V3 n;
    float d = 0;
  };
  struct Clipper {
    std::uint32_t flags = 0;
    std::uint32_t index = 0;  // in the effective list: the bit of the instances' clip masks
    std::uint32_t planeCount = 0;
    std::array<Plane, kMaxPlanes> planes;  // the first planeCount are set
    Cap cap;
  };

  static Intervals intersect(const Intervals& x, const Intervals& y) {
    Intervals out;
    for (std::uint32_t i = 0; i < x.count; ++i) {
      for (std::uint32_t j = 0; j < y.count && out.count < kMaxIntervals; ++j) {
        const float lo = std::max(x.t[2 * i], y.t[2 * j]), hi = std::min(x.t[2 * i + 1], y.t[2 * j + 1]);
        if (lo < hi) {
          // The start, and its cap, belong to the interval that starts later.
          const bool fromY = y.t[2 * j] > x.t[2 * i];
          out.capClipper[out.count] = fromY ? y.capClipper[j] : x.capClipper[i];
          out.capNormal[out.count] = fromY ? y.capNormal[j] : x.capNormal[i];
          out.t[2 * out.count] = lo;
          out.t[2 * out.count + 1] = hi;
          ++out.count;
        }
      }
    }
    return out;
  }

  std::array<Clipper, kMaxClippers> clippers_;  // the first clipperCount_ are set
  std::uint32_t clipperCount_ = 0;
  bool limited_ = false;
  bool clipsLights_ = false;
};

// Where a ray's traced interval starts and ends, and the capping clipper whose plane starts it
// (ClipSet::kNoCap when none), with that plane's normal. `passed` is the first interval before it that
// starts at a capping plane and held no surface: its plane's point may still lie inside a solid that
// goes on beyond the interval's end.
struct RayCap {
  struct Interval {
    std::uint8_t clipper = ClipSet::kNoCap;
    float t = 0;
    float end = 0;
    V3 normal;
  };
  std::uint8_t clipper = ClipSet::kNoCap;
  float t = 0;
  float end = 0;
  V3 normal;
  Interval passed;
};

}  // namespace kernels::trace
