#pragma once

// The bounding-volume hierarchy of the walk collision world: one per mesh over its triangles and one
// over the scene's instances, built from one axis-aligned box per primitive with a binned surface-area
// heuristic.

#include <cstdint>
#include <span>
#include <vector>

#include "navigation/walk_math.h"

namespace walk {

// An axis-aligned box; the empty box has min 1e30 and max -1e30 on every axis.
struct Box {
  Vec3 min{1e30f, 1e30f, 1e30f};
  Vec3 max{-1e30f, -1e30f, -1e30f};

  bool valid() const { return max.x >= min.x && max.y >= min.y && max.z >= min.z; }
  void grow(Vec3 p) {
    min = {p.x < min.x ? p.x : min.x, p.y < min.y ? p.y : min.y, p.z < min.z ? p.z : min.z};
    max = {p.x > max.x ? p.x : max.x, p.y > max.y ? p.y : max.y, p.z > max.z ? p.z : max.z};
  }
  void grow(const Box& b) {
    min = {b.min.x < min.x ? b.min.x : min.x, b.min.y < min.y ? b.min.y : min.y, b.min.z < min.z ? b.min.z : min.z};
    max = {b.max.x > max.x ? b.max.x : max.x, b.max.y > max.y ? b.max.y : max.y, b.max.z > max.z ? b.max.z : max.z};
  }
  // Half the surface area: dx dy + dy dz + dz dx.
  float halfArea() const {
    const Vec3 d = max - min;
    return d.x * d.y + d.y * d.z + d.z * d.x;
  }
};

// Inclusive on all three axes.
inline bool overlaps(const Box& a, const Box& b) {
  return a.min.x <= b.max.x && a.max.x >= b.min.x && a.min.y <= b.max.y && a.max.y >= b.min.y &&
         a.min.z <= b.max.z && a.max.z >= b.min.z;
}

// A leaf (count >= 1) covers the primitive order's positions first to first + count - 1; an interior
// node (count 0) has its children at first (left) and first + 1 (right). Node 0 is the root.
struct BvhNode {
  Box box;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};
static_assert(sizeof(BvhNode) == 32);

// Builds the hierarchy over the boxes: fills the primitive order (positions in boxes, permuted so that
// each leaf covers a contiguous run) and the nodes, both cleared first. A range of at most
// forcedLeafSize primitives is always a leaf; one of at most largestLeaf primitives becomes a leaf when
// splitting it does not pay by the surface-area heuristic.
void buildMeshBvh(std::span<const Box> boxes, std::vector<std::uint32_t>& order, std::vector<BvhNode>& nodes,
                  unsigned forcedLeafSize, unsigned largestLeaf);

}  // namespace walk
