#pragma once

// The light tree of the light buffer: a binary hierarchy over the lights of the list whose nodes
// carry a box, an energy estimate and an orientation cone, so the path tracer can pick a light in
// proportion to its estimated contribution. Directional lights have no position; they follow the
// interior nodes as nodes of their own.

#include <cstdint>
#include <vector>

#include "scene/light_record.h"

// The directions a set of lights emits into: a unit axis and a half-angle theta in radians; theta
// below 0 is the empty cone.
struct OrientationCone {
  float axis[3] = {0.0f, 0.0f, 1.0f};
  float theta = -1.0f;
};

// One light as the tree build sees it.
struct LightTreePrimitive {
  float boxMinimum[3];
  float boxMaximum[3];
  float energy;
  OrientationCone cone;
  float centre[3];
  std::uint32_t lightIndex;
};

// The statistics of a set of primitives: box (empty: minimum 1e30, maximum -1e30), energy, cone.
struct LightTreeBounds {
  float boxMinimum[3] = {1e30f, 1e30f, 1e30f};
  float boxMaximum[3] = {-1e30f, -1e30f, -1e30f};
  float energy = 0.0f;
  OrientationCone cone;
};

// A node of the build: a leaf holds one light; an interior node's first child follows it, its second
// child is at secondChild.
struct LightTreeBuildNode {
  LightTreeBounds bounds;
  bool leaf = false;
  std::uint32_t lightIndex = 0;
  std::uint32_t secondChild = 0;
};

// Bit 31 of a child reference: the reference names a light of the list, not a node.
constexpr std::uint32_t kLightTreeLeafBit = 0x80000000u;
// "LTR2": the magic of the header node.
constexpr std::uint32_t kLightTreeMagic = 0x3252544Cu;

// One child of an interior node (or the root in the header).
struct LightTreeChild {
  float boxMinimum[3];
  float energy;
  float boxMaximum[3];
  float coneSpread;  // tan(theta / 2), or 1e18 for a cone of (almost) every direction
  float coneAxis[3];
  std::uint32_t reference;  // interior node index, or kLightTreeLeafBit | light index
};
static_assert(sizeof(LightTreeChild) == 48);

// One 96-byte record of the node array: an interior node holds two children; the header and the
// directional nodes use the layouts below.
struct LightTreeNode {
  LightTreeChild children[2];
};
static_assert(sizeof(LightTreeNode) == 96);

struct LightTreeHeader {
  LightTreeChild root;  // zero when the tree holds no light
  std::uint32_t interiorCount;
  std::uint32_t directionalCount;
  std::uint32_t treeLightCount;
  std::uint32_t recordsBeforeLinks;  // records of the tree and the data blocks (with link words only)
  std::uint32_t linkWordCount;
  std::uint32_t firstLinkSetUsed;
  std::uint32_t reserved0;
  std::uint32_t magic;
  std::uint32_t reserved1[4];
};
static_assert(sizeof(LightTreeHeader) == 96);

struct LightTreeDirectionalNode {
  float zero0[3];
  std::uint32_t reference;  // kLightTreeLeafBit | light index
  float zero1[3];
  float energy;
  float direction[3];
  float angularRadius;
  float cosine;
  float sine;
  float zero2[10];
};
static_assert(sizeof(LightTreeDirectionalNode) == 96);

// The orientation term of the split cost for a cone of half-angle theta.
float orientationMeasure(float theta);

// The smallest cone of this construction that holds both cones (neither may be empty).
OrientationCone mergeOrientationCones(const OrientationCone& a, const OrientationCone& b);

// Luminance x intensity x the larger of the two weights, or 0 when that is not above 0.
float lightTreeBaseEnergy(const LightRecord& light);

// The primitive of one light of type sphere, rectangle, disc, point or cylinder.
LightTreePrimitive makeLightTreePrimitive(const LightRecord& light, std::uint32_t lightIndex);

// Builds the subtree over primitives [first, end) (reordering them) with its root at build index
// `index` in nodes (which must hold index + 2 (end - first) - 1 entries); a subtree of c primitives
// takes 2c - 1 consecutive indices in depth-first order. Returns the next free build index.
std::uint32_t buildLightTreeNode(std::vector<LightTreePrimitive>& primitives, std::uint32_t first, std::uint32_t end,
                                 std::vector<LightTreeBuildNode>& nodes, std::uint32_t index);

// The node array over the lights: header, interior nodes, directional nodes.
std::vector<LightTreeNode> buildLightTree(const std::vector<LightRecord>& lights);
