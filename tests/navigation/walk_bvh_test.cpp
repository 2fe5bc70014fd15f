// The walk collision hierarchy: its structure over random, stacked, flat and broken boxes, and the
// leaf rules on small counts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "navigation/walk_bvh.h"

namespace walk_bvh_test {

namespace {

using walk::Box;
using walk::BvhNode;

bool contains(const Box& outer, const Box& inner) {
  return outer.min.x <= inner.min.x && outer.min.y <= inner.min.y && outer.min.z <= inner.min.z &&
         outer.max.x >= inner.max.x && outer.max.y >= inner.max.y && outer.max.z >= inner.max.z;
}

struct Built {
  std::vector<std::uint32_t> order;
  std::vector<BvhNode> nodes;
  std::vector<std::uint32_t> leafSizes;  // in the order the leaves are reached from the root
};

// Builds and checks what every hierarchy must satisfy: the order is a permutation, each primitive lies
// in exactly one leaf, every node is reached once, children are adjacent and lie inside their parent,
// a leaf holds its primitives' boxes and no more than the largest leaf size.
Built buildChecked(const std::vector<Box>& boxes, unsigned a, unsigned b, bool finiteBoxes = true) {
  Built built;
  walk::buildMeshBvh(boxes, built.order, built.nodes, a, b);
  const std::size_t n = boxes.size();
  EXPECT_EQ(built.order.size(), n);
  if (n == 0) {
    EXPECT_TRUE(built.nodes.empty());
    return built;
  }
  std::vector<int> covered(n, 0), reached(built.nodes.size(), 0);
  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    const std::uint32_t index = stack.back();
    stack.pop_back();
    ++reached[index];
    const BvhNode& node = built.nodes[index];
    if (node.count == 0) {
      EXPECT_GT(node.first, index);
      EXPECT_LT(node.first + 1, built.nodes.size());
      if (finiteBoxes) {
        EXPECT_TRUE(contains(node.box, built.nodes[node.first].box)) << "left child of node " << index;
        EXPECT_TRUE(contains(node.box, built.nodes[node.first + 1].box)) << "right child of node " << index;
      }
      stack.push_back(node.first);
      stack.push_back(node.first + 1);
      continue;
    }
    EXPECT_LE(node.count, std::max(a, b));
    built.leafSizes.push_back(node.count);
    for (std::uint32_t k = node.first; k < node.first + node.count; ++k) {
      if (k >= n || built.order[k] >= n) {
        ADD_FAILURE() << "leaf " << index << " reaches beyond the primitives";
        return built;
      }
      ++covered[k];
      if (finiteBoxes) {
        EXPECT_TRUE(contains(node.box, boxes[built.order[k]])) << "leaf " << index;
      }
    }
  }
  EXPECT_TRUE(std::all_of(covered.begin(), covered.end(), [](int c) { return c == 1; }));
  EXPECT_TRUE(std::all_of(reached.begin(), reached.end(), [](int c) { return c == 1; }));
  std::vector<std::uint32_t> sorted = built.order;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(sorted[i], i);
  if (finiteBoxes) {
    Box all;
    for (const Box& box : boxes) all.grow(box);
    EXPECT_TRUE(contains(built.nodes[0].box, all) && contains(all, built.nodes[0].box));
  }
  return built;
}

Box boxAt(float x, float y, float z, float size) { return {{x, y, z}, {x + size, y + size, z + size}}; }

std::vector<Box> randomBoxes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> position(-10.0f, 10.0f), size(0.01f, 1.0f);
  std::vector<Box> boxes;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = position(rng), y = position(rng), z = 0.1f * position(rng);
    boxes.push_back({{x, y, z}, {x + size(rng), y + size(rng), z + size(rng)}});
  }
  return boxes;
}

TEST(WalkBvh, RandomBoxesKeepEveryInvariantForBothLeafRules) {
  for (const auto& [a, b] : std::vector<std::pair<unsigned, unsigned>>{{8, 8}, {2, 4}}) {
    SCOPED_TRACE(::testing::Message() << "a=" << a << " b=" << b);
    const Built built = buildChecked(randomBoxes(5000, 7), a, b);
    // The right child is built first: its children come right after the root's two.
    ASSERT_EQ(built.nodes[0].count, 0u);
    ASSERT_EQ(built.nodes[2].count, 0u);
    EXPECT_EQ(built.nodes[2].first, 3u);
    EXPECT_GT(built.nodes[1].first, 4u);
  }
}

TEST(WalkBvh, SmallCountsFollowTheLeafRules) {
  const std::vector<Box> nine = randomBoxes(9, 3);
  Built one = buildChecked({nine[0]}, 8, 8);
  ASSERT_EQ(one.nodes.size(), 1u);
  EXPECT_EQ(one.nodes[0].first, 0u);
  EXPECT_EQ(one.nodes[0].count, 1u);

  Built eight = buildChecked(std::vector<Box>(nine.begin(), nine.begin() + 8), 8, 8);
  ASSERT_EQ(eight.nodes.size(), 1u);
  EXPECT_EQ(eight.nodes[0].count, 8u);

  Built split = buildChecked(nine, 8, 8);
  EXPECT_EQ(split.nodes[0].count, 0u);
  EXPECT_EQ(split.nodes.size(), 3u);

  // Four instances with a = 2, b = 4: nearly coincident boxes gain nothing from a split (cost / area + 1
  // is about 5), two far-apart pairs do.
  Built together = buildChecked({boxAt(0, 0, 0, 1), boxAt(0.01f, 0, 0, 1), boxAt(0.02f, 0, 0, 1), boxAt(0.03f, 0, 0, 1)}, 2, 4);
  EXPECT_EQ(together.nodes.size(), 1u);
  Built apart = buildChecked({boxAt(0, 0, 0, 1), boxAt(0.5f, 0, 0, 1), boxAt(50, 0, 0, 1), boxAt(50.5f, 0, 0, 1)}, 2, 4);
  EXPECT_EQ(apart.nodes.size(), 3u);
  EXPECT_EQ(apart.leafSizes, (std::vector<std::uint32_t>{2, 2}));
  // Five primitives are beyond the largest leaf: always split.
  Built five = buildChecked({boxAt(0, 0, 0, 1), boxAt(0.01f, 0, 0, 1), boxAt(0.02f, 0, 0, 1), boxAt(0.03f, 0, 0, 1),
                             boxAt(0.04f, 0, 0, 1)},
                            2, 4);
  EXPECT_GT(five.nodes.size(), 1u);

  Built none = buildChecked({}, 8, 8);
  EXPECT_TRUE(none.order.empty());
}

TEST(WalkBvh, StackedAndFlatInputsSplitAtTheMiddleDownToTheForcedLeaf) {
  // Twenty identical boxes (stacked copies): 20 -> 10 + 10 -> four leaves of 5.
  Built stacked = buildChecked(std::vector<Box>(20, boxAt(1, 2, 3, 0.5f)), 8, 8);
  EXPECT_EQ(stacked.leafSizes, (std::vector<std::uint32_t>{5, 5, 5, 5}));

  // Points on a line have zero half area: never a leaf by the surface-area rule, split to size 2.
  std::vector<Box> points;
  for (int i = 0; i < 4; ++i) points.push_back({{float(i), 0, 0}, {float(i), 0, 0}});
  Built line = buildChecked(points, 2, 4);
  EXPECT_GT(line.leafSizes.size(), 1u);
  for (const std::uint32_t size : line.leafSizes) EXPECT_LE(size, 2u);
}

TEST(WalkBvh, BoxesThatAreNotNumbersStillGiveACompleteHierarchy) {
  std::vector<Box> boxes = randomBoxes(300, 11);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t i = 0; i < boxes.size(); i += 3) boxes[i].min.x = nan;
  for (std::size_t i = 1; i < boxes.size(); i += 7) boxes[i] = {{nan, nan, nan}, {nan, nan, nan}};
  buildChecked(boxes, 8, 8, false);
  buildChecked(std::vector<Box>(40, Box{{nan, nan, nan}, {nan, nan, nan}}), 2, 4, false);
}

}  // namespace

}  // namespace walk_bvh_test
