/*
 * Builds a binary tree over the lights that have a position and flattens it into an array of
 * equal-sized nodes: a header, the interior nodes, then one node per directional light.
 * buildLightTree turns each positioned light into a primitive with a box, an energy and a cone of
 * directions. buildLightTreeNode then reorders those primitives in place and fills temporary nodes
 * depth-first, choosing splits by energy, box area and cone width. Last, the interior nodes are
 * numbered and written out; a leaf gets no node of its own but lives in its parent's child slot.
 */
#include "renderer/light_tree.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

namespace {
namespace light_tree_local {

constexpr float kPi = 3.14159265358979f;
constexpr int kBins = 12;

void normalise(const float in[3], float out[3]) {
  const float length = std::sqrt(in[0] * in[0] + in[1] * in[1] + in[2] * in[2]);
  if (length > 0.0f) {
    for (int k = 0; k < 3; ++k) out[k] = in[k] / length;
  } else {
    // A zero-length vector becomes +z instead of being divided by zero.
    out[0] = 0.0f;
    out[1] = 0.0f;
    out[2] = 1.0f;
  }
}

float dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void cross(const float a[3], const float b[3], float out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

OrientationCone cone(const float axis[3], float theta) {
  OrientationCone c;
  for (int k = 0; k < 3; ++k) c.axis[k] = axis[k];
  c.theta = theta;
  return c;
}

OrientationCone everyDirection() {
  const float up[3] = {0.0f, 0.0f, 1.0f};
  return cone(up, kPi);
}

// The running cone takes the other one when it is empty, else grows to hold it.
void mergeInto(OrientationCone& running, const OrientationCone& other) {
  running = running.theta < 0.0f ? other : mergeOrientationCones(running, other);
}

// Looking at x is enough to spot an empty box, because grow widens all three axes together.
bool validBox(const float minimum[3], const float maximum[3]) { return maximum[0] >= minimum[0]; }

void grow(LightTreeBounds& bounds, const float minimum[3], const float maximum[3], float energy,
          const OrientationCone& c) {
  for (int k = 0; k < 3; ++k) {
    bounds.boxMinimum[k] = std::min(bounds.boxMinimum[k], minimum[k]);
    bounds.boxMaximum[k] = std::max(bounds.boxMaximum[k], maximum[k]);
  }
  bounds.energy += energy;
  mergeInto(bounds.cone, c);
}

void grow(LightTreeBounds& bounds, const LightTreePrimitive& p) {
  grow(bounds, p.boxMinimum, p.boxMaximum, p.energy, p.cone);
}

void grow(LightTreeBounds& bounds, const LightTreeBounds& other) {
  // An empty bin has to be skipped whole: its negative cone angle means "no cone" and must not
  // reach the merge as a real angle.
  if (validBox(other.boxMinimum, other.boxMaximum))
    grow(bounds, other.boxMinimum, other.boxMaximum, other.energy, other.cone);
}

float surfaceArea(const LightTreeBounds& b) {
  if (b.boxMaximum[0] < b.boxMinimum[0]) return 0.0f;
  const float x = b.boxMaximum[0] - b.boxMinimum[0];
  const float y = b.boxMaximum[1] - b.boxMinimum[1];
  const float z = b.boxMaximum[2] - b.boxMinimum[2];
  return 2.0f * (x * y + y * z + z * x);
}

float splitTerm(const LightTreeBounds& b, float energy) {
  // The floor keeps groups without any area, such as lights at one point, comparable by energy and
  // cone instead of all costing 0.
  return orientationMeasure(b.cone.theta) * energy * std::max(1e-12f, surfaceArea(b));
}

struct Bin {
  LightTreeBounds bounds;
  std::uint32_t count = 0;
};

struct CentreBounds {
  float minimum[3] = {1e30f, 1e30f, 1e30f};
  float maximum[3] = {-1e30f, -1e30f, -1e30f};
  float extent(int axis) const { return maximum[axis] - minimum[axis]; }
};

int binOf(const LightTreePrimitive& p, const CentreBounds& centres, int axis) {
  // With centres from 0 to 6, a centre at 2.5 gives 2.5 * 12 / 6 = 5, so bin 5; the one at 6 gives
  // 12 and is held to bin 11. The extent must not be 0, which the caller checks.
  const float position = (p.centre[axis] - centres.minimum[axis]) * static_cast<float>(kBins) / centres.extent(axis);
  if (!(position > 0.0f)) return 0;  // also a centre that overflowed to infinity
  return position >= static_cast<float>(kBins - 1) ? kBins - 1 : static_cast<int>(position);
}

LightTreeChild childSlot(const LightTreeBuildNode& node, std::uint32_t reference) {
  LightTreeChild slot{};
  const LightTreeBounds& b = node.bounds;
  for (int k = 0; k < 3; ++k) {
    slot.boxMinimum[k] = b.boxMinimum[k];
    slot.boxMaximum[k] = b.boxMaximum[k];
    slot.coneAxis[k] = b.cone.axis[k];
  }
  slot.energy = b.energy;
  const float theta = std::max(0.0f, b.cone.theta);
  // Stores the tangent of half the angle: a quarter turn gives 1. Near a half turn the tangent
  // explodes, and the float value of pi even lands past the pole and would turn it negative, so a
  // large constant is used.
  slot.coneSpread = theta >= 3.1415918f ? 1e18f : std::tan(theta / 2.0f);
  slot.reference = reference;
  return slot;
}

}  // namespace light_tree_local
}  // namespace

// Measures how widely a cone emits, counting a falloff of up to a quarter turn beyond its edge. A
// single direction (theta 0) gives pi and every direction (theta pi) gives 4 pi, so a split that
// separates lights facing different ways gets cheaper.
float orientationMeasure(float theta) {
  using namespace light_tree_local;
  const float w = std::min(theta + kPi / 2.0f, kPi);
  return 2.0f * kPi * (1.0f - std::cos(theta)) +
         kPi / 2.0f *
             (2.0f * w * std::sin(theta) - std::cos(theta - 2.0f * w) - 2.0f * theta * std::sin(theta) + std::cos(theta));
}

OrientationCone mergeOrientationCones(const OrientationCone& a, const OrientationCone& b) {
  using namespace light_tree_local;
  const bool aWider = a.theta >= b.theta;
  const OrientationCone& wide = aWider ? a : b;
  const OrientationCone& narrow = aWider ? b : a;
  if (wide.theta >= kPi) return cone(wide.axis, kPi);
  // Rounding can push the dot product of two unit vectors just past 1, where acos would return
  // NaN.
  const float d = std::acos(std::clamp(dot(wide.axis, narrow.axis), -1.0f, 1.0f));
  // The wide cone already holds the narrow one when it reaches the narrow cone's far edge.
  if (wide.theta >= std::min(kPi, d + narrow.theta)) return wide;
  // Half of the whole span from one outer edge to the other. Two zero-width cones a quarter turn
  // apart give o = 45 degrees, and the axis below turns by r = 45 degrees to lie midway.
  const float o = (wide.theta + d + narrow.theta) / 2.0f;
  if (o >= kPi) return cone(wide.axis, kPi);

  const float r = o - wide.theta;
  const float cosine = dot(wide.axis, narrow.axis);
  float towards[3];
  // What remains of the narrow axis at right angles to the wide one: the direction in which to
  // turn.
  for (int k = 0; k < 3; ++k) towards[k] = narrow.axis[k] - wide.axis[k] * cosine;
  float direction[3];
  if (std::sqrt(dot(towards, towards)) < 1e-6f) {
    const float unitX[3] = {1.0f, 0.0f, 0.0f};
    const float unitY[3] = {0.0f, 1.0f, 0.0f};
    float perpendicular[3];
    // Opposite axes leave no such direction, so any perpendicular will do. Unit y replaces unit x
    // when the axis is close to x, since that cross product would nearly vanish.
    cross(wide.axis, std::fabs(wide.axis[0]) < 0.9f ? unitX : unitY, perpendicular);
    normalise(perpendicular, direction);
  } else {
    normalise(towards, direction);
  }
  float rotated[3];
  for (int k = 0; k < 3; ++k) rotated[k] = wide.axis[k] * std::cos(r) + direction[k] * std::sin(r);
  float axis[3];
  normalise(rotated, axis);
  // The small margin leaves room for rounding in the turned axis, so the inputs' edges stay
  // inside.
  return cone(axis, std::min(o + 1e-4f, kPi));
}

float lightTreeBaseEnergy(const LightRecord& l) {
  using namespace light_tree_local;
  const float luminance = 0.2126f * l.colour[0] + 0.7152f * l.colour[1] + 0.0722f * l.colour[2];
  const float energy = luminance * l.intensity * std::max(l.diffuseWeight, l.specularWeight);
  // Written as a test for above 0 so that NaN becomes 0 along with negative values.
  return energy > 0.0f ? energy : 0.0f;
}

LightTreePrimitive makeLightTreePrimitive(const LightRecord& l, std::uint32_t lightIndex) {
  using namespace light_tree_local;
  LightTreePrimitive p{};
  p.lightIndex = lightIndex;
  const float e0 = lightTreeBaseEnergy(l);
  float halfExtent[3] = {l.radius, l.radius, l.radius};
  p.cone = everyDirection();
  float axis[3];
  normalise(l.direction, axis);
  switch (l.type) {
    case light_type::sphere:
      // A quarter of a sphere's surface equals the disc it shows from any side.
      p.energy = e0 * l.area * 0.25f;
      break;
    case light_type::rectangle:
    case light_type::disc:
      p.energy = e0 * l.area;
      // The axes reach from the centre to the edges, so the corners are position ± U ± V. U = (2,
      // 0, 0) and V = (0, 1, 0) give half extents (2, 1, 0).
      for (int k = 0; k < 3; ++k) halfExtent[k] = std::fabs(l.axisU[k]) + std::fabs(l.axisV[k]);
      if (!(l.flags & light_flag::twoSided)) p.cone = cone(axis, 0.0f);
      break;
    case light_type::point: {
      p.energy = e0;
      const float outerCosine = l.axisV[0];
      if (l.flags & light_flag::iesProfile) {
        // every direction
      } else if ((l.flags & light_flag::hostExtras) && l.axisV[2] == 4.0f) {
        // A hemisphere, a quarter turn to each side of the axis, with a margin of 1e-4.
        p.cone = cone(axis, 1.5708964f);
      } else if (outerCosine > -1.5f) {
        // No cosine lies below -1, so a value of -1.5 or less means the light has no cone. An
        // outer cosine of 0.5 gives 60 degrees, about 1.0473 radians with the margin.
        p.cone = cone(axis, std::min(std::acos(std::clamp(outerCosine, -1.0f, 1.0f)) + 1e-4f, kPi));
      }
      break;
    }
    case light_type::cylinder:
      p.energy = e0 * l.area * 0.25f;
      for (int k = 0; k < 3; ++k) halfExtent[k] = std::fabs(l.axisU[k]) + l.radius;
      break;
    default:
      break;
  }
  for (int k = 0; k < 3; ++k) {
    p.boxMinimum[k] = l.position[k] - halfExtent[k];
    p.boxMaximum[k] = l.position[k] + halfExtent[k];
    p.centre[k] = (p.boxMinimum[k] + p.boxMaximum[k]) / 2.0f;
  }
  return p;
}

// Fills nodes from index on for the primitives in [first, end) and returns the next free index; an
// empty range takes none. The caller must have sized nodes for 2c - 1 entries from index, as
// nothing here grows the vector, and must expect primitives to be reordered.
std::uint32_t buildLightTreeNode(std::vector<LightTreePrimitive>& primitives, std::uint32_t first, std::uint32_t end,
                                 std::vector<LightTreeBuildNode>& nodes, std::uint32_t index) {
  using namespace light_tree_local;
  if (end <= first) return index;
  // Every subtree of c primitives takes 2c - 1 consecutive build indices, so the second child's index
  // is known before the first child is built; a work list instead of recursion keeps deep trees off
  // the call stack.
  struct Task {
    std::uint32_t first, end, index;
  };
  std::vector<Task> work{{first, end, index}};
  while (!work.empty()) {
    const Task task = work.back();
    work.pop_back();
    LightTreeBuildNode& node = nodes[task.index];
    node = LightTreeBuildNode{};
    CentreBounds centres;
    for (std::uint32_t i = task.first; i < task.end; ++i) {
      const LightTreePrimitive& p = primitives[i];
      if (validBox(p.boxMinimum, p.boxMaximum)) grow(node.bounds, p);
      for (int k = 0; k < 3; ++k) {
        centres.minimum[k] = std::min(centres.minimum[k], p.centre[k]);
        centres.maximum[k] = std::max(centres.maximum[k], p.centre[k]);
      }
    }
    if (task.end - task.first == 1) {
      node.leaf = true;
      node.lightIndex = primitives[task.first].lightIndex;
      continue;
    }

    const LightTreeBounds& b = node.bounds;
    // The same for every candidate split of this node, so it scales the costs without changing
    // their order. The floors keep it above 0 for unlit or flat groups.
    const float parentCost = orientationMeasure(b.cone.theta) * std::max(1e-20f, b.energy) *
                             std::max(1e-12f, surfaceArea(b));
    float boxExtent[3];
    for (int k = 0; k < 3; ++k) boxExtent[k] = b.boxMaximum[k] - b.boxMinimum[k];
    const float maximumExtent = std::max({boxExtent[0], boxExtent[1], boxExtent[2]});

    float bestCost = std::numeric_limits<float>::infinity();
    int bestAxis = -1;
    int bestSplit = 0;
    for (int axis = 0; axis < 3; ++axis) {
      // Centres that coincide on an axis cannot be told apart there. If this holds on all three,
      // bestAxis stays -1 and the range is halved by count.
      if (!(centres.extent(axis) > 1e-6f)) continue;
      Bin bins[kBins];
      for (std::uint32_t i = task.first; i < task.end; ++i) {
        const LightTreePrimitive& p = primitives[i];
        Bin& bin = bins[binOf(p, centres, axis)];
        ++bin.count;
        if (validBox(p.boxMinimum, p.boxMaximum)) grow(bin.bounds, p);
      }
      // Makes cuts across a short side dearer: in a box 10 long and 2 wide, the long axis gets
      // factor 1 and the short one 5.
      const float kr = maximumExtent / std::max(1e-6f, boxExtent[axis]);
      // The left side grows bin by bin in ascending order; the right side is merged from bin j
      // upwards for every j, so its cones merge in the same ascending order.
      LightTreeBounds left;
      std::uint32_t leftCount = 0;
      for (int j = 1; j < kBins; ++j) {
        leftCount += bins[j - 1].count;
        grow(left, bins[j - 1].bounds);
        LightTreeBounds right;
        std::uint32_t rightCount = 0;
        for (int k = j; k < kBins; ++k) {
          rightCount += bins[k].count;
          grow(right, bins[k].bounds);
        }
        if (leftCount == 0 || rightCount == 0) continue;
        // Without any energy every split would cost 0, so the number of lights takes its place.
        const bool byCount = !(b.energy > 0.0f);
        const float leftEnergy = byCount ? static_cast<float>(leftCount) : left.energy;
        const float rightEnergy = byCount ? static_cast<float>(rightCount) : right.energy;
        const float cost = kr * (splitTerm(left, leftEnergy) + splitTerm(right, rightEnergy)) / parentCost;
        // The strict comparison keeps the earliest axis and split on a tie, so equal input gives
        // an equal tree.
        if (cost < bestCost) {
          bestCost = cost;
          bestAxis = axis;
          bestSplit = j;
        }
      }
    }

    const std::uint32_t middle = task.first + (task.end - task.first) / 2;
    std::uint32_t mid = middle;
    if (bestAxis >= 0) {
      // Partitions in place with the same binOf that filled the bins, so the sides match the ones
      // that were costed. The order within a side is not kept.
      std::uint32_t front = task.first, back = task.end;
      while (true) {
        while (front < back && binOf(primitives[front], centres, bestAxis) < bestSplit) ++front;
        while (front < back && binOf(primitives[back - 1], centres, bestAxis) >= bestSplit) --back;
        if (front >= back) break;
        std::swap(primitives[front], primitives[back - 1]);
        ++front;
        --back;
      }
      mid = front;
      // A side without primitives would break the 2c - 1 numbering; with at least two in the
      // range, the middle leaves one or more on each side.
      if (mid == task.first || mid == task.end) mid = middle;
    }
    // The first child's subtree fills the 2c - 1 indices after this node. At index 1 with two
    // primitives in front it takes 2 to 4, and the second child starts at 1 + 2 * 2 = 5.
    node.secondChild = task.index + 2 * (mid - task.first);
    // Pushed before the first child so that the first is popped next, which keeps the work
    // depth-first.
    work.push_back({mid, task.end, node.secondChild});
    work.push_back({task.first, mid, task.index + 1});
  }
  return index + 2 * (end - first) - 1;
}

std::vector<LightTreeNode> buildLightTree(const std::vector<LightRecord>& lights) {
  using namespace light_tree_local;
  std::vector<LightTreePrimitive> primitives;
  std::vector<std::uint32_t> directionals;
  for (std::uint32_t i = 0; i < lights.size(); ++i) {
    const std::uint32_t type = lights[i].type;
    // Must be tested before the range check below, because the directional type also lies under
    // the cylinder's number. Types above the cylinder are left out of the tree.
    if (type == light_type::directional) {
      directionals.push_back(i);
    } else if (type <= light_type::cylinder) {
      primitives.push_back(makeLightTreePrimitive(lights[i], i));
    }
  }
  const auto m = static_cast<std::uint32_t>(primitives.size());
  const std::uint32_t interiorCount = m > 0 ? m - 1 : 0;
  const auto directionalCount = static_cast<std::uint32_t>(directionals.size());

  // Entry 0 stays unused: m primitives take the 2m - 1 indices from 1 on.
  std::vector<LightTreeBuildNode> build(m > 0 ? 2 * m : 0);
  if (m > 0) buildLightTreeNode(primitives, 0, m, build, 1);

  // Interior build nodes are numbered 1, 2, ... in build order, which is depth-first.
  std::vector<std::uint32_t> number(build.size(), 0);
  std::uint32_t next = 1;
  for (std::uint32_t i = 1; i < build.size(); ++i) {
    if (!build[i].leaf) number[i] = next++;
  }
  const auto slotOf = [&](std::uint32_t i) {
    const LightTreeBuildNode& node = build[i];
    // A leaf refers straight to its light's position in the list, marked by the leaf bit; an
    // interior child refers to its node in the final array.
    return childSlot(node, node.leaf ? (kLightTreeLeafBit | node.lightIndex) : number[i]);
  };

  // Three positioned lights and one directional light give 1 + 2 + 1 = 4 nodes: the header at 0,
  // interior nodes at 1 and 2, the directional node at 3.
  std::vector<LightTreeNode> nodes(1 + interiorCount + directionalCount, LightTreeNode{});
  for (std::uint32_t i = 1; i < build.size(); ++i) {
    if (build[i].leaf) continue;
    // Depth-first order puts the first child right behind its parent; the second child's place was
    // stored during the build.
    nodes[number[i]].children[0] = slotOf(i + 1);
    nodes[number[i]].children[1] = slotOf(build[i].secondChild);
  }

  LightTreeHeader header{};
  // With a single positioned light there is no interior node, and the root slot is itself a leaf.
  // With none it stays zero and treeLightCount is 0.
  if (m > 0) header.root = slotOf(1);
  header.interiorCount = interiorCount;
  header.directionalCount = directionalCount;
  header.treeLightCount = m;
  header.magic = kLightTreeMagic;
  // The header and the directional nodes share the array with interior nodes, so all three types
  // must keep the same size, or the bit_cast will not compile.
  nodes[0] = std::bit_cast<LightTreeNode>(header);

  for (std::uint32_t d = 0; d < directionalCount; ++d) {
    const LightRecord& light = lights[directionals[d]];
    LightTreeDirectionalNode node{};
    node.reference = kLightTreeLeafBit | directionals[d];
    node.energy = lightTreeBaseEnergy(light);
    normalise(light.direction, node.direction);
    // For a directional light the radius is an angle; its cosine and sine are stored along with
    // it, and a negative value counts as 0.
    node.angularRadius = std::max(0.0f, light.radius);
    node.cosine = std::cos(node.angularRadius);
    node.sine = std::sin(node.angularRadius);
    nodes[1 + interiorCount + d] = std::bit_cast<LightTreeNode>(node);
  }
  return nodes;
}
