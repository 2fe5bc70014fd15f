#pragma once

// Rays against the acceleration structures of the CPU device: the core that the kernels' ray queries
// run on. A top-level structure is found by the GPU address it was built at (a view or a root argument
// names it); rays are traced in batches: coherent ones as the library's packets, others one by one.
//
// Supported ray flags: FORCE_OPAQUE, CULL_NON_OPAQUE and ACCEPT_FIRST_HIT_AND_END_SEARCH (the closest
// hit is a valid first hit); the culling of facing or opaque triangles is not offered.

#include <cstddef>
#include <cstdint>
#include <memory>

struct ID3D12Device;

namespace platform::cpu_device {

class AccelerationStructure;
class TracePair;

enum RayFlags : std::uint32_t {
  RAY_FLAG_NONE = 0x00,
  RAY_FLAG_FORCE_OPAQUE = 0x01,
  RAY_FLAG_FORCE_NON_OPAQUE = 0x02,
  RAY_FLAG_ACCEPT_FIRST_HIT_AND_END_SEARCH = 0x04,
  RAY_FLAG_SKIP_CLOSEST_HIT_SHADER = 0x08,
  RAY_FLAG_CULL_BACK_FACING_TRIANGLES = 0x10,
  RAY_FLAG_CULL_FRONT_FACING_TRIANGLES = 0x20,
  RAY_FLAG_CULL_OPAQUE = 0x40,
  RAY_FLAG_CULL_NON_OPAQUE = 0x80,
};

inline constexpr std::uint32_t kNoHit = 0xffffffffu;

struct TraceRay {
  float origin[3];
  float tMin;
  float direction[3];
  float tMax;
};

// The committed hit of one ray. Barycentrics u and v weigh the triangle's second and third vertex.
struct TraceHit {
  float t = 0;
  float u = 0;
  float v = 0;
  std::uint32_t instanceIndex = kNoHit;  // kNoHit: nothing was hit
  std::uint32_t instanceId = 0;          // the 24-bit InstanceID of the instance record
  std::uint32_t geometryIndex = 0;
  std::uint32_t primitiveIndex = 0;
  // The triangle's geometric normal in the instance's object space, unnormalized:
  // (p1 - p0) x (p2 - p0) of its corners as the structure holds them.
  float normal[3] = {0, 0, 0};
  bool hit() const { return instanceIndex != kNoHit; }
};

// A hit on a triangle that is not opaque, offered to the query's filter before it may be committed.
struct CandidateHit {
  std::size_t ray = 0;  // index of the ray in its batch
  float t = 0;
  float u = 0;
  float v = 0;
  std::uint32_t instanceIndex = 0;
  std::uint32_t instanceId = 0;
  std::uint32_t geometryIndex = 0;
  std::uint32_t primitiveIndex = 0;
};
// True accepts the candidate (it may become the committed hit), false ignores it.
using NonOpaqueFilter = bool (*)(void* user, const CandidateHit& candidate);

struct TraceOptions {
  std::uint32_t rayFlags = RAY_FLAG_NONE;
  std::uint32_t instanceMask = 0xff;  // instances whose mask shares no bit with it are never hit
  NonOpaqueFilter filter = nullptr;   // null accepts every non-opaque candidate
  void* user = nullptr;
  bool coherent = false;  // rays of the batch start close together and point alike (camera rays)
  // Many rays pass the structure by (the moving instances beside the static scene): each ray is first
  // tested against its bounds, and only the others go into its traversal.
  bool boundsTest = false;
};

// The structure whose first byte is at this host address of device memory (what a kernel's view of
// the structure resolves to), or null when none was built or copied there.
std::shared_ptr<const AccelerationStructure> accelerationStructureAt(const void* memory);
// The same by the device and GPU virtual address.
std::shared_ptr<const AccelerationStructure> accelerationStructureAt(ID3D12Device* device, std::uint64_t gpuAddress);
bool isTopLevel(const AccelerationStructure& structure);
// A top-level structure whose last build or update left nothing any ray could hit.
bool holdsNothing(const AccelerationStructure& topLevel);

// Closest accepted hit of every ray of the batch. The structure must be a top-level one.
void traceClosest(const AccelerationStructure& topLevel, const TraceOptions& options, const TraceRay* rays,
                  TraceHit* hits, std::size_t count);
// The object-to-world transform (3 x 4, row-major) of an instance of a top-level structure, as its
// last build or update gave it; null for an index outside the structure.
const float* instanceTransform(const AccelerationStructure& topLevel, std::uint32_t instanceIndex);
// The InstanceContributionToHitGroupIndex of an instance of a top-level structure; 0 for an index
// outside the structure.
std::uint32_t instanceContribution(const AccelerationStructure& topLevel, std::uint32_t instanceIndex);
// The instance records of a top level, for reading the transforms and contributions of hits without
// a call for each: record i (i < count) has its object-to-world transform at transforms + i * stride
// and its contribution at contributions + i * stride (stride in 4-byte words), as instanceTransform
// and instanceContribution give them. Nothing (count 0) for a structure that is not a top level. The
// records stay where they are while the structure lives (an update changes them in place).
struct InstanceRecords {
  const float* transforms = nullptr;
  const std::uint32_t* contributions = nullptr;
  std::size_t stride = 0;
  std::uint32_t count = 0;
};
InstanceRecords instanceRecords(const AccelerationStructure& topLevel);
// 1 for every ray that hits anything accepted between tMin and tMax, else 0.
void traceOccluded(const AccelerationStructure& topLevel, const TraceOptions& options, const TraceRay* rays,
                   std::uint8_t* occluded, std::size_t count);

// Two top-level structures traced as one (the static scene and the moving instances): each ray goes
// once through a structure that holds the instances of both (or, where both hold only untransformed
// triangles, those triangles). The hits are those of tracing the two apart and taking the nearer (the
// first one's on a tie): a hit in the second carries kSecondOfPair in its instance index; the filter
// is offered the candidates of both, each with its index in its own structure. The options apply to
// both (the bounds test to neither). A surface at the very end of a ray's interval (at tMin or tMax
// exactly) may be found otherwise than apart, where one structure holds the triangles of both: the
// library's box tests round otherwise there.
inline constexpr std::uint32_t kSecondOfPair = 0x80000000u;
// The pair of the two as last built or updated, made the second time it is asked for (then kept with
// the first structure until either changes); null when they are to be traced apart: asked for the
// first time, too many instances, a first structure with placed triangles beside instances, or a
// library that refused. Safe to call from several threads.
std::shared_ptr<const TracePair> pairOf(const AccelerationStructure& first, const AccelerationStructure& second);
void traceClosest(const TracePair& pair, const TraceOptions& options, const TraceRay* rays, TraceHit* hits,
                  std::size_t count);
void traceOccluded(const TracePair& pair, const TraceOptions& options, const TraceRay* rays, std::uint8_t* occluded,
                   std::size_t count);

}  // namespace platform::cpu_device
