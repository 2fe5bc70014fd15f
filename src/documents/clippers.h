#pragma once

// Clippers (section planes and mesh clippers that cut the scene open) and transforms (affine
// moves of objects and lights), as the studio project document holds them.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct ClipperSpan {
  std::uint32_t first = 0;  // instance indices [first, first + count)
  std::uint32_t count = 0;

  bool operator==(const ClipperSpan&) const = default;
};

struct ClipperPlane {
  double nx = 0.0;
  double ny = 0.0;
  double nz = 0.0;
  double d = 0.0;

  bool operator==(const ClipperPlane&) const = default;
};

enum class ClipperListMode : std::int32_t { every = 0, exclude = 1, include = 2 };

struct Clipper {
  bool present = false;  // true once read from a document
  bool enabled = true;
  std::array<double, 3> origin{0.0, 0.0, 0.0};
  std::array<double, 3> normal{0.0, 0.0, 1.0};  // not normalised
  std::array<double, 3> color{0.6, 0.03, 0.03};
  bool cameraOnly = false;
  bool objectMaterial = false;
  bool clipLights = false;
  bool caps = true;
  ClipperListMode listMode = ClipperListMode::every;
  std::vector<ClipperSpan> instances;  // document order; overlaps allowed
  std::string name;                    // at most 256 UTF-16 units
  bool mesh = false;                   // a non-empty plane list was read
  bool removeInside = true;
  std::vector<ClipperPlane> planes;  // at most 24, as written
  std::int64_t capLayer = 0;         // 0..65535
  double capScale = 1.0;             // (0.0001, 100000)

  bool operator==(const Clipper&) const = default;
};

inline constexpr std::size_t kMaxClippers = 8;

// 3 x 4 matrix in rows of four: [r00 r01 r02 tx; r10 r11 r12 ty; r20 r21 r22 tz].
using TransformMatrix = std::array<float, 12>;

struct ObjectTransform {
  std::string key;  // 1..4096 UTF-16 units, unique within its list
  TransformMatrix delta{};

  bool operator==(const ObjectTransform&) const = default;
};

struct LightTransform {
  std::int32_t id = 0;  // 0..16,777,215, unique within its list
  std::string source;   // at most 4096 UTF-16 units
  TransformMatrix delta{};

  bool operator==(const LightTransform&) const = default;
};

struct TransformSet {
  std::vector<ObjectTransform> objects;  // at most 100,000
  std::vector<LightTransform> lights;    // at most 100,000

  bool operator==(const TransformSet&) const = default;
};

// Objects sorted by key (UTF-16 code units), lights by id, identity transforms removed.
void normalizeTransformSet(TransformSet& set);
