#include "navigation/walk_sweep.h"

#include <algorithm>
#include <cmath>

namespace walk {

Vec3 closestPointOnTriangle(Vec3 point, Vec3 p0, Vec3 p1, Vec3 p2) {
  // Ericson, Real-Time Collision Detection, 5.1.5: the vertex and edge regions in turn, each test
  // inclusive of its boundary, then the face.
  const Vec3 ab = p1 - p0, ac = p2 - p0;
  const Vec3 ap = point - p0;
  const float d1 = dot(ab, ap), d2 = dot(ac, ap);
  if (d1 <= 0.0f && d2 <= 0.0f) return p0;

  const Vec3 bp = point - p1;
  const float d3 = dot(ab, bp), d4 = dot(ac, bp);
  if (d3 >= 0.0f && d4 <= d3) return p1;

  const float vc = d1 * d4 - d3 * d2;
  if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f) return p0 + ab * (d1 / (d1 - d3));

  const Vec3 cp = point - p2;
  const float d5 = dot(ab, cp), d6 = dot(ac, cp);
  if (d6 >= 0.0f && d5 <= d6) return p2;

  const float vb = d5 * d2 - d1 * d6;
  if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f) return p0 + ac * (d2 / (d2 - d6));

  const float va = d3 * d6 - d5 * d4;
  if (va <= 0.0f && d4 - d3 >= 0.0f && d5 - d6 >= 0.0f) {
    return p1 + (p2 - p1) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
  }

  const float denominator = 1.0f / (va + vb + vc);
  return p0 + ab * (vb * denominator) + ac * (vc * denominator);
}

namespace {
namespace walk_sweep_local {

// Takes the impact at time t when it is earlier than the recorded one, or no later while nothing is
// recorded.
void offer(float t, Vec3 normal, Vec3 start, float radius, Vec3 motion, SweepHit& hit) {
  if (!(t < hit.timeOfImpact || (!hit.hit && t <= hit.timeOfImpact))) return;
  hit.hit = true;
  hit.timeOfImpact = std::max(t, 0.0f);
  hit.normal = normal;
  hit.contactPoint = start + motion * hit.timeOfImpact - normal * radius;
}

}  // namespace walk_sweep_local
}  // namespace

void sweepSphereTriangle(Vec3 start, float radius, Vec3 motion, Vec3 p0, Vec3 p1, Vec3 p2, SweepHit& hit) {
  const Vec3 planeNormal = cross(p1 - p0, p2 - p0);
  const float normalLength = length(planeNormal);
  if (!(normalLength >= 1e-12f)) return;  // zero area, or not a number
  Vec3 n = planeNormal / normalLength;
  float distance = dot(n, start - p0);
  if (distance < 0.0f) {
    n = -n;
    distance = -distance;
  }
  const float approach = dot(motion, n);
  if (radius <= distance && approach >= 0.0f) return;

  if (radius > distance) {
    // Within a radius of the plane: touching already, or reaching the triangle over an edge or corner.
    const Vec3 closest = closestPointOnTriangle(start, p0, p1, p2);
    const Vec3 away = start - closest;
    const float gap2 = dot(away, away);
    if (gap2 < radius * radius) {
      const float gap = std::sqrt(gap2);
      const Vec3 normal = gap > 1e-6f ? away / gap : n;
      if (dot(motion, normal) < 0.0f) walk_sweep_local::offer(0.0f, normal, start, radius, motion, hit);
      return;
    }
  } else {
    const float t = (distance - radius) / -approach;
    if (t > 1.0f) return;
    const Vec3 contact = start + motion * t - n * radius;
    if (dot(cross(p1 - p0, contact - p0), planeNormal) >= 0.0f && dot(cross(p2 - p1, contact - p1), planeNormal) >= 0.0f &&
        dot(cross(p0 - p2, contact - p2), planeNormal) >= 0.0f) {
      walk_sweep_local::offer(t, n, start, radius, motion, hit);
      return;
    }
  }

  const float mm = dot(motion, motion);
  if (mm < 1e-20f) return;
  const Vec3 corners[3] = {p0, p1, p2};
  for (int k = 0; k < 3; ++k) {
    const Vec3 a = corners[k];
    const Vec3 edge = corners[(k + 1) % 3] - a;
    const Vec3 s = start - a;
    const float ee = dot(edge, edge), me = dot(motion, edge), se = dot(s, edge), ms = dot(motion, s);
    const float ss = dot(s, s), rr = radius * radius;

    // The edge as an infinite cylinder of the radius, then the parameter along the edge.
    const float a2 = ee * mm - me * me;
    if (std::abs(a2) > ee * 1e-12f * mm) {
      const float g2 = (ss - rr) * ee - se * se;
      if (g2 > 0.0f) {
        const float b2 = ms * ee - se * me;
        const float discriminant = b2 * b2 - a2 * g2;
        if (discriminant >= 0.0f) {
          const float t = (-b2 - std::sqrt(discriminant)) / a2;
          if (t >= 0.0f && t <= 1.0f) {
            const float f = (t * me + se) / ee;
            if (f >= 0.0f && f <= 1.0f) {
              const Vec3 normal = normalizedOrZero(start + motion * t - (a + edge * f));
              walk_sweep_local::offer(t, normal, start, radius, motion, hit);
            }
          }
        }
      }
    }

    // The edge's start vertex as a sphere of the radius.
    const float g1 = ss - rr;
    if (g1 > 0.0f && ms < 0.0f && ms * ms - g1 * mm >= 0.0f) {
      const float t = (-ms - std::sqrt(ms * ms - g1 * mm)) / mm;
      if (t >= 0.0f && t <= 1.0f) walk_sweep_local::offer(t, normalizedOrZero(start + motion * t - a), start, radius, motion, hit);
    }
  }
}

}  // namespace walk
