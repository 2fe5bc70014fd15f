#pragma once

// Double-precision 3-vectors for camera arithmetic, and their conversion from the stored floats.

#include <array>
#include <cmath>
#include <optional>

struct Vec3d {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

inline Vec3d toVec3d(const std::array<float, 3>& v) { return {v[0], v[1], v[2]}; }
inline std::array<float, 3> toFloat3(const Vec3d& v) {
  return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
}
inline Vec3d operator+(const Vec3d& a, const Vec3d& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3d operator-(const Vec3d& a, const Vec3d& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3d operator-(const Vec3d& a) { return {-a.x, -a.y, -a.z}; }
inline Vec3d operator*(const Vec3d& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double dot(const Vec3d& a, const Vec3d& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3d cross(const Vec3d& a, const Vec3d& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double length(const Vec3d& a) { return std::sqrt(dot(a, a)); }

// The unit vector along `a`, or nothing when its length is not finite or at most 1e-12.
inline std::optional<Vec3d> normalized(const Vec3d& a) {
  const double l = length(a);
  if (!std::isfinite(l) || l <= 1e-12) return std::nullopt;
  return a * (1.0 / l);
}

// Forward and up are both non-zero and not parallel: |f| and |u| at least 1e-6 and
// |f x u| at least 0.0001 |f| |u|.
inline bool forwardUpUsable(const Vec3d& f, const Vec3d& u) {
  const double lf = length(f);
  const double lu = length(u);
  if (!(lf >= 1e-6) || !(lu >= 1e-6)) return false;
  return length(cross(f, u)) >= 0.0001 * lf * lu;
}
