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

#include <array>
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

  struct Intervals {
    std::array<float, 2 * kMaxIntervals> t{};
    std::uint32_t count = 0;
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
        ++clipperCount_;
      }
    }
  }

  bool any() const { return clipperCount_ > 0; }
  // Some clipper cuts only the instances its list names.
  bool limited() const { return limited_; }
  // A clipper limited to instances removes the point p of an instance with this clip mask.
  bool removes(V3 p, std::uint32_t clipMask, bool cameraRay) const {
    for (std::uint32_t c = 0; c < clipperCount_; ++c) {
      const Clipper& k = clippers_[c];
      if (!(k.flags & kInstanceList) || k.index >= 8 || !((clipMask >> k.index) & 1u)) continue;
      if ((k.flags & 2u) && !cameraRay) continue;
      bool inside = true;
      for (std::uint32_t q = 0; q < k.planeCount && inside; ++q) inside = dot(k.planes[q].n, p) + k.planes[q].d <= 0.0f;
      if (inside == ((k.flags & 64u) != 0)) return true;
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
    for (std::uint32_t c = 0; c < clipperCount_ && out.count > 0; ++c) {
      const Clipper& k = clippers_[c];
      if ((k.flags & 2u) && !cameraRay) continue;
      if (k.flags & kInstanceList) continue;  // cuts hits, not rays
      // The ray's interval inside the convex region.
      float a = -kBig, b = kBig;
      for (std::uint32_t p = 0; p < k.planeCount; ++p) {
        const float dn = dot(k.planes[p].n, direction), s = dot(k.planes[p].n, origin) + k.planes[p].d;
        if (std::abs(dn) < 1e-20f) {
          if (s > 0.0f) a = kBig, b = -kBig;  // parallel and outside
          continue;
        }
        const float t = -s / dn;
        if (dn > 0.0f) {
          b = std::min(b, t);  // leaving the region
        } else {
          a = std::max(a, t);  // entering it
        }
      }
      Intervals region;
      if (k.flags & 64u) {
        if (a < b) {
          region.t[0] = -kBig, region.t[1] = a, region.t[2] = b, region.t[3] = kBig;
          region.count = 2;
        } else {
          region.t[0] = -kBig, region.t[1] = kBig;
          region.count = 1;
        }
      } else if (a < b) {
        region.t[0] = a, region.t[1] = b;
        region.count = 1;
      }
      out = intersect(out, region);
    }
    return out;
  }

 private:
  static constexpr float kBig = 3.0e38f;
  static constexpr std::uint32_t kInstanceList = 8;
  struct Plane {
    V3 n;
    float d = 0;
  };
  struct Clipper {
    std::uint32_t flags = 0;
    std::uint32_t index = 0;  // in the effective list: the bit of the instances' clip masks
    std::uint32_t planeCount = 0;
    std::array<Plane, kMaxPlanes> planes;  // the first planeCount are set
  };

  static Intervals intersect(const Intervals& x, const Intervals& y) {
    Intervals out;
    for (std::uint32_t i = 0; i < x.count; ++i) {
      for (std::uint32_t j = 0; j < y.count && out.count < kMaxIntervals; ++j) {
        const float lo = std::max(x.t[2 * i], y.t[2 * j]), hi = std::min(x.t[2 * i + 1], y.t[2 * j + 1]);
        if (lo < hi) {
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
};

}  // namespace kernels::trace
