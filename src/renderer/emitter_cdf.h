#pragma once

// The area distribution of the emissive triangles: one 80-byte record per triangle after an 80-byte
// header, each record holding the cumulative world area up to and including its triangle, so that a
// kernel picks a triangle with probability proportional to its area.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/d3d12/d3d12.h"

// One emissive face in object space (68 bytes).
struct EmitterTriangle {
  float corners[3][3];
  std::uint32_t material;
  std::uint32_t face;  // index of the face in the scene
  float uv[3][2];
};
static_assert(sizeof(EmitterTriangle) == 68);

// A record of the emitter buffer. Record 0 is the header: cumulativeArea the total area, material the
// number of triangle records, instance the shadow word, face the transparent-shadow kernel word and
// firstFlag the first flag of the emitter set-up; its other fields are 0.
struct EmitterRecord {
  float corner0[3];
  float cumulativeArea;
  float edge1[3];
  std::uint32_t material;
  float edge2[3];
  std::uint32_t instance;
  float uv[3][2];
  std::uint32_t face;
  std::uint32_t firstFlag;
};
static_assert(sizeof(EmitterRecord) == 80);

// The emitter error of a live edit: the scene needs a full update.
class InstanceTransformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws InstanceTransformError in live mode, else std::runtime_error.
[[noreturn]] void throwEmitterError(const std::string& message, bool live);

inline constexpr std::size_t kMaxEmitterTriangles = 1048576;

struct EmitterCdf {
  std::vector<EmitterRecord> records;  // the header (zero) and the triangle records
  double total = 0.0;                  // the recorded area
  double skipped = 0.0;                // area that float32 cumulative sums could not hold
};

using InstanceDescOf = std::function<D3D12_RAYTRACING_INSTANCE_DESC(std::uint32_t)>;

// The records of the emissive triangles of every (instance, mesh slot) pair whose instance mask is not
// 0, under the instance's current transform. When some area could not register in float32, a second
// pass adds the triangles from the smallest area up. Throws on mirrored transforms, invalid areas, too
// many triangles and, outside live mode, when more than 1e-4 of the area is still lost.
EmitterCdf buildEmitterCdf(const std::vector<std::vector<EmitterTriangle>>& meshSlots,
                           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& emissiveInstances,
                           const InstanceDescOf& instanceDesc, bool live);

struct Asset;


// The opaque occluder goes on with shadow-cull mode 1 when HALVANE_OPAQUE_OCCLUDER (value, or null when
// unset) is exactly "2", or exactly "1" while the first flag of the set-up is false.
bool opaqueOccluderWanted(std::uint32_t shadowCullMode, const char* value, bool firstFlag);

// The triangle record (1 .. T) whose cumulative interval holds u x total, for u in [0, 1); 0 when the
// distribution holds no triangle.
std::uint32_t sampleEmitterRecord(const std::vector<EmitterRecord>& records, float u);
