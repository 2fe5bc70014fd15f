// The light tree: where lights end up, what every node's box, energy and cone hold, and the layout
// of the header and the directional nodes.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <numbers>
#include <set>

#include "light_fixtures.h"
#include "renderer/light_tree.h"

namespace light_tree_test {

using namespace light_fixtures;

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

float slotTheta(const LightTreeChild& slot) {
  return slot.coneSpread >= 1e17f ? kPi : 2.0f * std::atan(slot.coneSpread);
}

// The light indices below a child slot, checking on the way that every slot holds its subtree: box,
// energy sum and cone.
std::vector<std::uint32_t> checkSubtree(const std::vector<LightTreeNode>& nodes, const std::vector<LightRecord>& lights,
                                        const LightTreeChild& slot, std::uint32_t parent) {
  if (slot.reference & kLightTreeLeafBit) {
    const std::uint32_t index = slot.reference & ~kLightTreeLeafBit;
    const LightTreePrimitive p = makeLightTreePrimitive(lights.at(index), index);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(slot.boxMinimum[k], p.boxMinimum[k]);
      EXPECT_EQ(slot.boxMaximum[k], p.boxMaximum[k]);
    }
    EXPECT_EQ(slot.energy, p.energy);
    return {index};
  }
  // Depth-first numbering: a child after its parent.
  EXPECT_GT(slot.reference, parent);
  const LightTreeNode& node = nodes.at(slot.reference);
  std::vector<std::uint32_t> below;
  float energy = 0.0f;
  for (const LightTreeChild& child : node.children) {
    const std::vector<std::uint32_t> part = checkSubtree(nodes, lights, child, slot.reference);
    below.insert(below.end(), part.begin(), part.end());
    energy += child.energy;
  }
  EXPECT_NEAR(slot.energy, energy, 1e-4f * std::max(1.0f, energy));
  for (const std::uint32_t index : below) {
    const LightTreePrimitive p = makeLightTreePrimitive(lights[index], index);
    for (int k = 0; k < 3; ++k) {
      EXPECT_LE(slot.boxMinimum[k], p.boxMinimum[k]);
      EXPECT_GE(slot.boxMaximum[k], p.boxMaximum[k]);
    }
    const float cosine = slot.coneAxis[0] * p.cone.axis[0] + slot.coneAxis[1] * p.cone.axis[1] +
                         slot.coneAxis[2] * p.cone.axis[2];
    const float apart = std::acos(std::clamp(cosine, -1.0f, 1.0f));
    // A cone of pi holds every direction, whatever its axis.
    if (slotTheta(slot) < kPi - 1e-4f) {
      EXPECT_LE(apart + p.cone.theta, slotTheta(slot) + 1e-3f) << "light " << index << " outside the cone";
    }
  }
  return below;
}

LightTreeHeader headerOf(const std::vector<LightTreeNode>& nodes) { return std::bit_cast<LightTreeHeader>(nodes.at(0)); }

}  // namespace

TEST(LightTree, ClustersGoToDifferentChildrenAndEveryNodeHoldsItsLights) {
  // Two clusters far apart on x, of mixed kinds and directions; the second run has no energy at all,
  // so the splits go by counts.
  for (const float intensity : {1.0f, 0.0f}) {
    std::vector<LightRecord> lights;
    for (int cluster = 0; cluster < 2; ++cluster) {
      const float x = cluster * 100.0f;
      lights.push_back(withIntensity(pointLight({x, 0, 0}), intensity));
      lights.push_back(withIntensity(sphereLight({x + 1, 2, 0}, 0.5f), intensity));
      lights.push_back(withIntensity(rectangleLight({x, 1, 3}, {0, 0, -1}), intensity));
      lights.push_back(withIntensity(spotLight({x + 2, -1, 1}, {1, 0, 0}, 0.8f), intensity));
      lights.push_back(withIntensity(rectangleLight({x - 1, 0, 2}, {0, 1, 0}), intensity));
    }
    const std::vector<LightTreeNode> nodes = buildLightTree(lights);
    const LightTreeHeader header = headerOf(nodes);
    ASSERT_EQ(header.interiorCount, 9u);
    ASSERT_EQ(nodes.size(), 10u);
    EXPECT_EQ(header.treeLightCount, 10u);
    EXPECT_EQ(header.magic, 0x3252544Cu);
    ASSERT_EQ(header.root.reference, 1u);

    const std::vector<std::uint32_t> all = checkSubtree(nodes, lights, header.root, 0);
    EXPECT_EQ(std::set<std::uint32_t>(all.begin(), all.end()).size(), 10u);
    std::set<std::uint32_t> sides[2];
    for (int c = 0; c < 2; ++c) {
      for (const std::uint32_t i : checkSubtree(nodes, lights, nodes[1].children[c], 1)) sides[c].insert(i < 5 ? 0 : 1);
    }
    EXPECT_EQ(sides[0].size(), 1u) << "intensity " << intensity;
    EXPECT_EQ(sides[1].size(), 1u);
    EXPECT_NE(*sides[0].begin(), *sides[1].begin());
    // The first child's subtree is numbered before the second's.
    if (!(nodes[1].children[0].reference & kLightTreeLeafBit)) {
      EXPECT_EQ(nodes[1].children[0].reference, 2u);
    }
  }
}

TEST(LightTree, EveryLightOnceAndEveryNodeHoldsItsSubtree) {
  const std::vector<LightRecord> lights = randomLights(400, 38);
  const std::vector<LightTreeNode> nodes = buildLightTree(lights);
  const LightTreeHeader header = headerOf(nodes);
  const std::uint32_t directional = static_cast<std::uint32_t>(
      std::count_if(lights.begin(), lights.end(), [](const LightRecord& l) { return l.type == light_type::directional; }));
  ASSERT_EQ(header.treeLightCount, lights.size() - directional);
  ASSERT_EQ(header.interiorCount, header.treeLightCount - 1);
  ASSERT_EQ(header.directionalCount, directional);
  ASSERT_EQ(nodes.size(), 1 + header.interiorCount + directional);
  const std::vector<std::uint32_t> all = checkSubtree(nodes, lights, header.root, 0);
  EXPECT_EQ(all.size(), header.treeLightCount);
  EXPECT_EQ(std::set<std::uint32_t>(all.begin(), all.end()).size(), all.size());
}

TEST(LightTree, SmallTreesAndDirectionalNodes) {
  // One light: no interior node, the root slot is the leaf.
  {
    const std::vector<LightTreeNode> nodes = buildLightTree({pointLight({1, 2, 3})});
    const LightTreeHeader h = headerOf(nodes);
    EXPECT_EQ(nodes.size(), 1u);
    EXPECT_EQ(h.interiorCount, 0u);
    EXPECT_EQ(h.treeLightCount, 1u);
    EXPECT_EQ(h.root.reference, kLightTreeLeafBit | 0u);
    EXPECT_EQ(h.root.boxMinimum[0], 1.0f);
  }
  // Equal centres: no axis qualifies, both lights become leaves of the root.
  {
    const std::vector<LightTreeNode> nodes = buildLightTree({pointLight({5, 5, 5}), sphereLight({5, 5, 5}, 2.0f)});
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(headerOf(nodes).root.reference, 1u);
    EXPECT_EQ(nodes[1].children[0].reference, kLightTreeLeafBit | 0u);
    EXPECT_EQ(nodes[1].children[1].reference, kLightTreeLeafBit | 1u);
  }
  // Directional lights are never in the tree: they follow the interior nodes in list order.
  {
    LightRecord sun = directionalLight({0, 0, 2}, 0.25f);
    sun.colour[0] = sun.colour[1] = sun.colour[2] = 2.0f;
    sun.intensity = 3.0f;
    const std::vector<LightTreeNode> nodes =
        buildLightTree({sun, pointLight({0, 0, 0}), pointLight({10, 0, 0}), directionalLight({1, 0, 0}, -1.0f)});
    const LightTreeHeader h = headerOf(nodes);
    EXPECT_EQ(h.interiorCount, 1u);
    EXPECT_EQ(h.directionalCount, 2u);
    EXPECT_EQ(h.treeLightCount, 2u);
    ASSERT_EQ(nodes.size(), 4u);
    const auto first = std::bit_cast<LightTreeDirectionalNode>(nodes[2]);
    EXPECT_EQ(first.reference, kLightTreeLeafBit | 0u);
    EXPECT_FLOAT_EQ(first.energy, 6.0f);
    EXPECT_FLOAT_EQ(first.direction[2], 1.0f);
    EXPECT_FLOAT_EQ(first.cosine, std::cos(0.25f));
    EXPECT_FLOAT_EQ(first.sine, std::sin(0.25f));
    const auto second = std::bit_cast<LightTreeDirectionalNode>(nodes[3]);
    EXPECT_EQ(second.reference, kLightTreeLeafBit | 3u);
    EXPECT_EQ(second.angularRadius, 0.0f);
    EXPECT_EQ(second.cosine, 1.0f);
  }
  // Only directional lights: the root slot is zero.
  {
    const std::vector<LightTreeNode> nodes = buildLightTree({directionalLight({0, 0, 1}, 0.1f)});
    const LightTreeHeader h = headerOf(nodes);
    EXPECT_EQ(h.treeLightCount, 0u);
    EXPECT_EQ(h.root.reference, 0u);
    EXPECT_EQ(h.root.energy, 0.0f);
    EXPECT_EQ(nodes.size(), 2u);
  }
}

TEST(LightTree, PrimitiveConesFollowTheKindOfLight) {
  struct Case {
    const char* what;
    LightRecord light;
    float theta;
    float axisZ;
  } cases[] = {
      {"sphere", sphereLight({0, 0, 0}, 1.0f), kPi, 1.0f},
      {"one-sided rectangle", rectangleLight({0, 0, 0}, {0, 0, -1}), 0.0f, -1.0f},
      {"two-sided rectangle", twoSided(rectangleLight({0, 0, 0}, {0, 0, -1})), kPi, 1.0f},
      {"point", pointLight({0, 0, 0}), kPi, 1.0f},
      {"spot of 60 degrees", spotLight({0, 0, 0}, {0, 0, -1}, 0.5f), std::acos(0.5f) + 1e-4f, -1.0f},
  };
  for (const Case& c : cases) {
    const LightTreePrimitive p = makeLightTreePrimitive(c.light, 7);
    EXPECT_NEAR(p.cone.theta, c.theta, 1e-6f) << c.what;
    EXPECT_NEAR(p.cone.axis[2], c.axisZ, 1e-6f) << c.what;
    EXPECT_EQ(p.lightIndex, 7u);
  }
}

TEST(LightTree, MergedConesHoldBothAndTheMeasureSpansTheSphere) {
  const auto make = [](float x, float y, float z, float theta) {
    OrientationCone c;
    const float l = std::sqrt(x * x + y * y + z * z);
    c.axis[0] = x / l;
    c.axis[1] = y / l;
    c.axis[2] = z / l;
    c.theta = theta;
    return c;
  };
  const OrientationCone pairs[][2] = {
      {make(0, 0, 1, 0.0f), make(1, 0, 0, 0.0f)},      // perpendicular lines
      {make(0, 0, 1, 0.3f), make(0, 1, 1, 0.1f)},      // overlapping
      {make(0, 0, 1, 0.2f), make(0, 0, -1, 0.2f)},     // opposite: the whole sphere
      {make(0, 0, 1, 1.0f), make(0, 0.1f, 1, 0.1f)},   // the second inside the first
      {make(1, 1, 0, 0.0f), make(1, 1, 0.001f, 0.0f)}, // almost the same axis
  };
  for (const auto& pair : pairs) {
    for (int order = 0; order < 2; ++order) {
      const OrientationCone& a = pair[order];
      const OrientationCone& b = pair[1 - order];
      const OrientationCone m = mergeOrientationCones(a, b);
      EXPECT_NEAR(std::hypot(m.axis[0], m.axis[1], m.axis[2]), 1.0f, 1e-5f);
      for (const OrientationCone* c : {&a, &b}) {
        const float cosine = m.axis[0] * c->axis[0] + m.axis[1] * c->axis[1] + m.axis[2] * c->axis[2];
        EXPECT_LE(std::acos(std::clamp(cosine, -1.0f, 1.0f)) + c->theta, m.theta + 1e-3f);
      }
      EXPECT_LE(m.theta, kPi);
    }
  }
  // A cone inside a wider one leaves the wider one as it is.
  const OrientationCone wide = make(0, 0, 1, 1.0f);
  const OrientationCone inside = mergeOrientationCones(wide, make(0, 0.1f, 1, 0.1f));
  EXPECT_EQ(inside.theta, 1.0f);
  // The orientation measure runs from pi (a single direction) to 4 pi (every direction).
  EXPECT_NEAR(orientationMeasure(0.0f), kPi, 1e-5f);
  EXPECT_NEAR(orientationMeasure(kPi), 4.0f * kPi, 1e-4f);
  EXPECT_LT(orientationMeasure(0.5f), orientationMeasure(1.0f));
}

}  // namespace light_tree_test
