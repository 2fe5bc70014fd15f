/*
 * Builds the hierarchy from the root down with an explicit stack instead of recursion. Each range
 * taken from the stack gets its bounds, then becomes a leaf or is divided in two, by the cheapest
 * of 15 bin boundaries or, failing that, at the median centroid. Dividing only permutes the order
 * within that range, so the ranges of pending items stay disjoint and valid. Boxes are final when
 * written, and no pass back up the tree is needed.
 */
#include "navigation/walk_bvh.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace walk {

namespace {
namespace walk_bvh_local {

constexpr int kBins = 16;

// A node already present in the array, still to be filled, and its half-open range start to end -
// 1 of positions in the order.
struct WorkItem {
  std::uint32_t node;
  std::uint32_t start;
  std::uint32_t end;
};

float component(Vec3 v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

// min(truncate((c - lowest) * 16 / extent), 15); a centroid that is not a number goes to bin 0.
std::uint8_t binOf(float c, float lowest, float extent) {
  // With lowest 0 and extent 10, a centroid at 5 gives 8, and one at 10 gives 16, which is capped
  // to bin 15.
  const float f = (c - lowest) * kBins / extent;
  if (!(f >= 0.0f)) return 0;
  return f >= kBins - 1 ? kBins - 1 : static_cast<std::uint8_t>(f);
}

}  // namespace walk_bvh_local
}  // namespace

void buildMeshBvh(std::span<const Box> boxes, std::vector<std::uint32_t>& order, std::vector<BvhNode>& nodes,
                  unsigned forcedLeafSize, unsigned largestLeaf) {
  order.clear();
  nodes.clear();
  const auto n = static_cast<std::uint32_t>(boxes.size());
  if (n == 0) return;
  order.resize(n);
  std::iota(order.begin(), order.end(), 0u);
  std::vector<Vec3> centroids(n);
  for (std::uint32_t i = 0; i < n; ++i) centroids[i] = (boxes[i].min + boxes[i].max) * 0.5f;
  std::vector<std::uint8_t> bins(n);
  // A range of one primitive is always a leaf, so that every split makes progress.
  const std::uint32_t forced = std::max(forcedLeafSize, 1u);
  // Only an estimate: uneven splits can leave leaves smaller than the forced size, and the array
  // then grows and moves. Nodes are therefore reached by index, never by a held reference.
  nodes.reserve(2 * static_cast<std::size_t>(n) / forced + 2);
  nodes.push_back({});

  std::vector<walk_bvh_local::WorkItem> stack{{0, 0, n}};
  while (!stack.empty()) {
    const walk_bvh_local::WorkItem item = stack.back();
    stack.pop_back();
    const std::uint32_t count = item.end - item.start;
    Box box, centroidBox;
    for (std::uint32_t i = item.start; i < item.end; ++i) {
      box.grow(boxes[order[i]]);
      centroidBox.grow(centroids[order[i]]);
    }
    nodes[item.node].box = box;
    if (count <= forced) {
      nodes[item.node].first = item.start;
      nodes[item.node].count = count;
      continue;
    }

    const Vec3 spread = centroidBox.max - centroidBox.min;
    const int axis = spread.x >= spread.y && spread.x >= spread.z ? 0 : spread.y >= spread.z ? 1 : 2;
    const float lowest = walk_bvh_local::component(centroidBox.min, axis);
    const float extent = walk_bvh_local::component(spread, axis);
    std::uint32_t split = item.start;
    // Coinciding centroids cannot be binned, and the division would blow up. If none is a number,
    // the centroid box stays empty and the extent is negative, which also leads to the median
    // split.
    if (extent > 1e-9f) {
      Box binBoxes[walk_bvh_local::kBins];
      std::uint32_t binCounts[walk_bvh_local::kBins] = {};
      for (std::uint32_t i = item.start; i < item.end; ++i) {
        const std::uint32_t p = order[i];
        const std::uint8_t bin = walk_bvh_local::binOf(walk_bvh_local::component(centroids[p], axis), lowest, extent);
        // Stored by primitive, not by position, so the swaps below leave it valid.
        bins[p] = bin;
        binBoxes[bin].grow(boxes[p]);
        ++binCounts[bin];
      }
      // Split s puts bins 0 to s - 1 on the left and s to 15 on the right.
      float rightAreas[walk_bvh_local::kBins];
      std::uint32_t rightCounts[walk_bvh_local::kBins];
      Box right;
      std::uint32_t rightCount = 0;
      // Suffix areas and counts are gathered first, so that the left-to-right pass can price each
      // split in constant time.
      for (int s = walk_bvh_local::kBins - 1; s >= 1; --s) {
        right.grow(binBoxes[s]);
        rightCount += binCounts[s];
        rightAreas[s] = right.halfArea();
        rightCounts[s] = rightCount;
      }
      Box left;
      std::uint32_t leftCount = 0;
      float bestCost = 1e30f;
      int best = 0;
      for (int s = 1; s < walk_bvh_local::kBins; ++s) {
        left.grow(binBoxes[s - 1]);
        leftCount += binCounts[s - 1];
        // An empty side makes no progress, and the empty box's half area overflows to infinity.
        if (leftCount == 0 || rightCounts[s] == 0) continue;
        const float cost = left.halfArea() * static_cast<float>(leftCount) +
                           rightAreas[s] * static_cast<float>(rightCounts[s]);
        if (cost < bestCost) {
          bestCost = cost;
          best = s;
        }
      }
      if (best != 0) {
        const float area = box.halfArea();
        // A leaf costs its count; a split costs 1 plus the children's counts weighted by their
        // share of the area. For 4 primitives in area 10, two pairs of area 3 cost 12 / 10 + 1 =
        // 2.2 and are split; two of area 8 cost 4.2 and stay a leaf.
        if (count <= largestLeaf && area > 0.0f && bestCost / area + 1.0f >= static_cast<float>(count)) {
          nodes[item.node].first = item.start;
          nodes[item.node].count = count;
          continue;
        }
        std::uint32_t i = item.start, j = item.end;
        for (;;) {
          while (i < j && bins[order[i]] < best) ++i;
          while (i < j && bins[order[j - 1]] >= best) --j;
          if (i >= j) break;
          std::swap(order[i], order[j - 1]);
          ++i;
          --j;
        }
        if (i > item.start && i < item.end) split = i;
      }
    }
    if (split == item.start) {
      // No useful split: halve the range around the middle centroid on the axis. Centroids that are
      // not numbers sort last, so that the comparison stays a strict weak order.
      split = item.start + count / 2;
      // Only the division around the middle matters, so a full sort is not needed. At least two
      // primitives remain here, so both halves are non-empty: 5 divide into 2 and 3.
      std::nth_element(order.begin() + item.start, order.begin() + split, order.begin() + item.end,
                       [&](std::uint32_t p, std::uint32_t q) {
                         const float x = walk_bvh_local::component(centroids[p], axis), y = walk_bvh_local::component(centroids[q], axis);
                         return std::isnan(y) ? !std::isnan(x) : x < y;
                       });
    }
    // Both children are appended together, because a node stores only the left index and the right
    // is found at the next one.
    const auto leftChild = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back({});
    nodes.push_back({});
    nodes[item.node].first = leftChild;
    nodes[item.node].count = 0;
    stack.push_back({leftChild, item.start, split});
    stack.push_back({leftChild + 1, split, item.end});
  }
}

}  // namespace walk
