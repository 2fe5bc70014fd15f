// The one file that talks to the ray-tracing library: scenes of triangles (bottom level) and of
// instances (top level), their refits and updates, and the traced rays of the kernels' queries.

#include <embree3/rtcore.h>
#include <tbb/blocked_range.h>
#include <tbb/task_arena.h>

#include <emmintrin.h>
#include <immintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "platform/checked_parallel.h"
#include "platform/d3d12/acceleration_structure.h"
#include "platform/d3d12/ray_tracing.h"
#include "platform/d3d12/thread_pool.h"
#include "platform/processor_count.h"
#include "platform/text.h"

namespace platform::cpu_device {

namespace {
namespace embree_scenes_local {

// The library's forms are held to 256-bit vectors. Its 512-bit forms trace our rays (one at a time, but
// for the camera packets) no faster, and on processors that lower their clock for 512-bit work they
// slow down everything else the tracing threads run with them: the whole trace took 10 to 15 % more
// processor time per sample with them on an AVX-512 Xeon.
constexpr const char* kLibraryConfig = "max_isa=avx2";

RTCDevice libraryDevice() {
  static RTCDevice device = [] {
    RTCDevice d = rtcNewDevice(kLibraryConfig);
    if (!d) throw std::runtime_error("The ray-tracing library could not be started.");
    return d;
  }();
  return device;
}

// Builds run on the device's threads (HALVANE_CPU_DEVICE_THREADS of them, else all).
template <typename F>
void onDeviceThreads(F&& work) {
  static const unsigned threads = deviceThreadCount();
  if (threads >= platform::usableProcessorCount()) {
    work();
    return;
  }
  static tbb::task_arena arena(static_cast<int>(threads));
  arena.execute(work);
}

RTCBuildQuality libraryQuality(BuildQuality q) {
  switch (q) {
    case BuildQuality::low: return RTC_BUILD_QUALITY_LOW;
    case BuildQuality::high: return RTC_BUILD_QUALITY_HIGH;
    default: return RTC_BUILD_QUALITY_MEDIUM;
  }
}

void throwOnLibraryError(const char* what) {
  const RTCError e = rtcGetDeviceError(libraryDevice());
  if (e != RTC_ERROR_NONE) {
    throw std::runtime_error(std::string("The ray-tracing library failed to ") + what + " (error " +
                             formatUInt(static_cast<std::uint64_t>(e)) + ").");
  }
}

// Every scene, and every update of one, takes the next number: a pair of numbers names what two top
// levels held when they were combined.
std::uint64_t nextVersion() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace embree_scenes_local
}  // namespace

// What the library's IDs of a hit name: the instance record (its index, InstanceID and flags) and
// the geometry of its bottom level.
struct HitOwner {
  std::uint32_t index = 0;
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::uint32_t geometry = 0;
};

// The library's scene and the tables a traced ray needs besides it.
class TraceScene {
 public:
  struct Instance {
    std::uint32_t instanceId = 0;
    std::uint32_t mask = 0;
    std::uint32_t flags = 0;
    std::uint32_t contribution = 0;
    std::array<float, 12> transform{};  // object to world, 3 x 4 row-major
    std::shared_ptr<const AccelerationStructure> bottomLevel;  // keeps the instanced scene alive
    RTCGeometry geometry = nullptr;
  };

  // A triangle geometry of a bottom level placed straight into a top level (see buildInstanceScene),
  // with what its hits name: its instance record's InstanceID and flags are kept beside it, so that
  // a hit takes all of them with one read.
  struct Placed {
    std::uint32_t instance = 0;  // the instance record it came from
    std::uint32_t geometry = 0;  // its index in that instance's bottom level
    std::uint32_t instanceId = 0;
    std::uint32_t flags = 0;
  };

  TraceScene(bool top) : topLevel(top), version(embree_scenes_local::nextVersion()) { scene = rtcNewScene(embree_scenes_local::libraryDevice()); }
  ~TraceScene() {
    // The combined structure instances this scene: it goes first.
    pairs.pair.reset();
    for (RTCGeometry g : geometries) rtcReleaseGeometry(g);
    for (RTCGeometry g : placedGeometries) rtcReleaseGeometry(g);
    for (Instance& i : instances) {
      if (i.geometry) rtcReleaseGeometry(i.geometry);
    }
    rtcReleaseScene(scene);
  }
  TraceScene(const TraceScene&) = delete;
  TraceScene& operator=(const TraceScene&) = delete;

  bool topLevel;
  std::uint64_t version;  // new at the build and at every update
  RTCScene scene = nullptr;
  // Bottom level: one library geometry per geometry of the build, its triangle and vertex counts,
  // and whether its triangles are opaque; whether it may be refitted.
  std::vector<RTCGeometry> geometries;
  std::vector<std::uint32_t> triangleCounts, vertexCounts;
  std::vector<bool> opaque;
  bool updatable = false;
  // Top level: one entry per instance record. Triangles placed straight into it have library
  // geometry IDs from instances.size() on, in the order of `placed`.
  std::vector<Instance> instances;
  std::vector<Placed> placed;
  std::uint32_t firstPlacedId = 0;  // instances.size()
  std::vector<RTCGeometry> placedGeometries;
  // Top level: the world bounds of what it holds after its last build or update (none: empty).
  bool empty = true;
  float lower[3] = {0, 0, 0}, upper[3] = {0, 0, 0};

  // Takes the bounds after a commit of a top level.
  void takeBounds() {
    RTCBounds b;
    rtcGetSceneBounds(scene, &b);
    empty = !(b.lower_x <= b.upper_x && b.lower_y <= b.upper_y && b.lower_z <= b.upper_z);
    lower[0] = b.lower_x, lower[1] = b.lower_y, lower[2] = b.lower_z;
    upper[0] = b.upper_x, upper[1] = b.upper_y, upper[2] = b.upper_z;
  }

  // The instance record and bottom-level geometry of a hit, from the library's instance and
  // geometry IDs.
  HitOwner owner(unsigned instance, unsigned geometry) const {
    if (instance == RTC_INVALID_GEOMETRY_ID) {
      // (A geometry ID below the placed ones wraps around to beyond them.)
      const std::uint32_t k = geometry - firstPlacedId;
      if (k < placed.size()) {
        const Placed& p = placed[k];
        return {p.instance, p.instanceId, p.flags, p.geometry};
      }
    }
    HitOwner o{instance, 0, 0, geometry};
    if (instance < instances.size()) {
      o.id = instances[instance].instanceId;
      o.flags = instances[instance].flags;
    }
    return o;
  }

  // Top level: the structure that combines it with a second top level, as pairOf last made it (for
  // the scenes of the two versions; a null pair there was asked for once, or could not be made).
  struct PairSlot {
    std::mutex mutex;
    std::uint64_t version = 0, secondVersion = 0;
    std::shared_ptr<const TracePair> pair;
    bool refused = false;
  };
  mutable PairSlot pairs;
};

// Two top levels as one library scene: the instances of both, each as its own instance (the bottom
// levels' scenes are shared), and the first one's triangles placed straight into it (when it holds
// nothing else) as one untransformed instance of its whole scene.
class TracePair {
 public:
  TracePair() { scene = rtcNewScene(embree_scenes_local::libraryDevice()); }
  ~TracePair() {
    for (RTCGeometry g : geometries) rtcReleaseGeometry(g);
    rtcReleaseScene(scene);
    if (instancedFirst) rtcReleaseScene(instancedFirst);
  }
  TracePair(const TracePair&) = delete;
  TracePair& operator=(const TracePair&) = delete;

  // An instance of the combined scene, by its library geometry ID.
  struct Origin {
    std::uint32_t index = 0;  // in its top level, with kSecondOfPair for the second one's
    std::uint32_t id = 0;
    std::uint32_t flags = 0;
  };

  RTCScene scene = nullptr;
  const TraceScene* first = nullptr;  // traced alone for ties (see traceClosest)
  std::vector<RTCGeometry> geometries;
  std::vector<Origin> origins;
  // With the triangles of both placed straight into the scene: what each of its geometries is, by ID.
  std::vector<HitOwner> placed;
  unsigned wholeFirst = RTC_INVALID_GEOMETRY_ID;  // the instance of the first one's scene, if any
  RTCScene instancedFirst = nullptr;               // that scene, held
  std::vector<std::shared_ptr<const AccelerationStructure>> bottomLevels;  // kept alive while instanced
  // Where the bounds of the two top levels meet (widened a little): no point outside lies on both.
  bool meet = false;
  float meetLower[3] = {0, 0, 0}, meetUpper[3] = {0, 0, 0};
  float widening = 0;  // how much they were widened

  void takeMeetingBounds(const TraceScene& a, const TraceScene& b) {
    meet = !a.empty && !b.empty;
    float magnitude = 0.0f;
    for (int k = 0; k < 3; ++k) {
      meetLower[k] = std::max(a.lower[k], b.lower[k]);
      meetUpper[k] = std::min(a.upper[k], b.upper[k]);
      magnitude = std::max({magnitude, std::abs(a.lower[k]), std::abs(a.upper[k]), std::abs(b.lower[k]),
                            std::abs(b.upper[k])});
    }
    const float widen = 1e-5f * magnitude;
    widening = widen;
    for (int k = 0; k < 3; ++k) {
      meetLower[k] -= widen;
      meetUpper[k] += widen;
      meet = meet && meetLower[k] <= meetUpper[k];
    }
  }
  // Whether the ray's point at distance t may lie on triangles of both top levels: inside where
  // their bounds meet, give or take the rounding of the point and of the distance.
  bool mayMeetAt(const TraceRay& r, float t) const {
    if (!meet) return false;
    const float reach = std::abs(t) * std::max({std::abs(r.direction[0]), std::abs(r.direction[1]), std::abs(r.direction[2])});
    const float slack =
        1e-5f * (reach + std::max({std::abs(r.origin[0]), std::abs(r.origin[1]), std::abs(r.origin[2])}));
    for (int k = 0; k < 3; ++k) {
      const float p = r.origin[k] + t * r.direction[k];
      if (!(p >= meetLower[k] - slack && p <= meetUpper[k] + slack)) return false;
    }
    return true;
  }

  HitOwner owner(unsigned instance, unsigned geometry) const {
    if (!placed.empty()) return geometry < placed.size() ? placed[geometry] : HitOwner{instance, 0, 0, geometry};
    if (instance == wholeFirst) return first->owner(RTC_INVALID_GEOMETRY_ID, geometry);
    HitOwner o{instance, 0, 0, geometry};
    if (instance < origins.size()) {
      o.index = origins[instance].index;
      o.id = origins[instance].id;
      o.flags = origins[instance].flags;
    }
    return o;
  }
};

namespace {
namespace embree_scenes_local {

// --- Triangles ---------------------------------------------------------------------------------------

template <typename F>
void forChunks(std::uint64_t n, F&& body) {
  constexpr std::uint64_t kChunk = 16384;
  if (n <= kChunk) {
    body(std::uint64_t{0}, n);
    return;
  }
  parallelForRange(tbb::blocked_range<std::uint64_t>(0, n, kChunk),
                   [&](const tbb::blocked_range<std::uint64_t>& r) { body(r.begin(), r.end()); });
}

// Copies the vertices of one geometry into the library's vertex buffer, through its transform.
void fillVertices(const TriangleSource& g, float* to) {
  const std::uint64_t stride = g.vertexStride;
  forChunks(g.vertexCount, [&](std::uint64_t begin, std::uint64_t end) {
    if (stride == 12 && !g.transform) {
      std::memcpy(to + 3 * begin, g.vertices + 12 * begin, 12 * (end - begin));
      return;
    }
    for (std::uint64_t v = begin; v < end; ++v) {
      float* out = to + 3 * v;
      std::memcpy(out, g.vertices + stride * v, 12);
      if (g.transform) {
        const auto& m = *g.transform;
        const float x = out[0], y = out[1], z = out[2];
        out[0] = m[0] * x + m[1] * y + m[2] * z + m[3];
        out[1] = m[4] * x + m[5] * y + m[6] * z + m[7];
        out[2] = m[8] * x + m[9] * y + m[10] * z + m[11];
      }
    }
  });
}

// Copies the triangles; a triangle with an index out of range or two equal indices gets the invalid
// index, which the library leaves out of the structure. (A triangle of three distinct points on one
// line has no area, and the library's intersection test never reports it.)
template <typename Index>
void fillIndexed(const TriangleSource& g, std::uint32_t* to) {
  const std::uint32_t n = g.vertexCount;
  forChunks(g.triangleCount, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t t = begin; t < end; ++t) {
      Index i[3];
      std::memcpy(i, g.indices + 3 * sizeof(Index) * t, sizeof i);
      const std::uint32_t a = i[0], b = i[1], c = i[2];
      const bool valid = a < n && b < n && c < n && a != b && b != c && a != c;
      std::uint32_t* out = to + 3 * t;
      out[0] = valid ? a : RTC_INVALID_GEOMETRY_ID;
      out[1] = valid ? b : RTC_INVALID_GEOMETRY_ID;
      out[2] = valid ? c : RTC_INVALID_GEOMETRY_ID;
    }
  });
}

void fillTriangles(const TriangleSource& g, std::uint32_t* to) {
  if (!g.indices) {
    forChunks(g.triangleCount, [&](std::uint64_t begin, std::uint64_t end) {
      for (std::uint64_t t = begin; t < end; ++t) {
        for (std::uint32_t k = 0; k < 3; ++k) to[3 * t + k] = static_cast<std::uint32_t>(3 * t + k);
      }
    });
  } else if (g.indexFormat == DXGI_FORMAT_R16_UINT) {
    fillIndexed<std::uint16_t>(g, to);
  } else {
    fillIndexed<std::uint32_t>(g, to);
  }
}

// The rays' options and what names their hits: a top level, or a pair of them.
struct QueryContext {
  RTCIntersectContext base;
  const TraceOptions* options;
  const TraceScene* topLevel;
  const TracePair* pair;
  HitOwner owner(unsigned instance, unsigned geometry) const {
    return pair ? pair->owner(instance, geometry) : topLevel->owner(instance, geometry);
  }
};

// Runs for every hit on a triangle of a geometry that is not opaque.
void nonOpaqueFilter(const RTCFilterFunctionNArguments* args) {
  const auto* ctx = reinterpret_cast<const QueryContext*>(args->context);
  const TraceOptions& o = *ctx->options;
  for (unsigned i = 0; i < args->N; ++i) {
    if (args->valid[i] != -1) continue;
    const HitOwner owner = ctx->owner(RTCHitN_instID(args->hit, args->N, i, 0), RTCHitN_geomID(args->hit, args->N, i));
    if ((o.rayFlags & RAY_FLAG_FORCE_OPAQUE) || (owner.flags & D3D12_RAYTRACING_INSTANCE_FLAG_FORCE_OPAQUE)) continue;
    if (o.rayFlags & RAY_FLAG_CULL_NON_OPAQUE) {
      args->valid[i] = 0;
      continue;
    }
    if (!o.filter) continue;
    CandidateHit c;
    c.ray = RTCRayN_id(args->ray, args->N, i);
    c.t = RTCRayN_tfar(args->ray, args->N, i);
    c.u = RTCHitN_u(args->hit, args->N, i);
    c.v = RTCHitN_v(args->hit, args->N, i);
    // (A candidate of either structure of a pair gives its index in its own structure.)
    c.instanceIndex = ctx->pair ? owner.index & ~kSecondOfPair : owner.index;
    c.instanceId = owner.id;
    c.geometryIndex = owner.geometry;
    c.primitiveIndex = RTCHitN_primID(args->hit, args->N, i);
    if (!o.filter(o.user, c)) args->valid[i] = 0;
  }
}

RTCGeometry newTriangleGeometry(const TriangleSource& g, bool updatable) {
  RTCGeometry geometry = rtcNewGeometry(libraryDevice(), RTC_GEOMETRY_TYPE_TRIANGLE);
  auto* vertices = static_cast<float*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                               12, std::max<std::uint32_t>(g.vertexCount, 1)));
  auto* indices = static_cast<std::uint32_t*>(rtcSetNewGeometryBuffer(
      geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, std::max<std::uint32_t>(g.triangleCount, 1)));
  if (!vertices || !indices) {
    rtcReleaseGeometry(geometry);
    throwOnLibraryError("allocate a geometry");
    throw std::runtime_error("The ray-tracing library could not allocate a geometry.");
  }
  if (g.vertexCount == 0) std::memset(vertices, 0, 12);
  fillVertices(g, vertices);
  if (g.triangleCount == 0) {
    indices[0] = indices[1] = indices[2] = RTC_INVALID_GEOMETRY_ID;
  }
  fillTriangles(g, indices);
  rtcSetGeometryMask(geometry, 0xffffffffu);
  if (updatable) rtcSetGeometryBuildQuality(geometry, RTC_BUILD_QUALITY_REFIT);
  if (!g.opaque) {
    rtcSetGeometryIntersectFilterFunction(geometry, nonOpaqueFilter);
    rtcSetGeometryOccludedFilterFunction(geometry, nonOpaqueFilter);
  }
  rtcCommitGeometry(geometry);
  return geometry;
}

// The library takes a ray only when every coordinate of its origin and direction lies within about
// 1.8e18 (it stops the process on any other). Rays from the kernels are handed over only within
// kRayBound (others, and rays with values that are not numbers, are misses), and an instance is
// placed only when its inverse transform carries every such ray into the library's range with room
// to spare: an instance collapsed to a plane, a line or a point, or shrunk beyond that, hits nothing,
// as on a GPU, where its rays would find no triangle either.
constexpr float kRayBound = 1e12f;
constexpr double kInstanceRayBound = 1e17;

bool traceableRay(const TraceRay& r) {
  // |v| <= kRayBound for the origin's and the direction's coordinates at once (false for a value
  // that is not a number).
  const __m128 signless = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)), bound = _mm_set1_ps(kRayBound);
  const __m128 origin = _mm_and_ps(_mm_loadu_ps(r.origin), signless);
  const __m128 direction = _mm_and_ps(_mm_loadu_ps(r.direction), signless);
  const int within = _mm_movemask_ps(_mm_and_ps(_mm_cmple_ps(origin, bound), _mm_cmple_ps(direction, bound)));
  return (within & 7) == 7 && r.tMin <= r.tMax;
}

bool invertibleTransform(const float (&m)[12]) {
  for (float v : m) {
    if (!std::isfinite(v)) return false;
  }
  const auto a = [&](int row, int column) { return static_cast<double>(m[4 * row + column]); };
  // The inverse of the linear part: its adjugate over its determinant.
  double inverse[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      inverse[i][j] = a(r0, c0) * a(r1, c1) - a(r0, c1) * a(r1, c0);
    }
  }
  const double determinant = a(0, 0) * inverse[0][0] + a(0, 1) * inverse[1][0] + a(0, 2) * inverse[2][0];
  if (!(std::abs(determinant) > 0.0)) return false;
  for (int i = 0; i < 3; ++i) {
    double reach = 0.0, translation = 0.0;
    for (int j = 0; j < 3; ++j) {
      inverse[i][j] /= determinant;
      reach += std::abs(inverse[i][j]);
      translation -= inverse[i][j] * a(j, 3);
    }
    if (!(reach * kRayBound + std::abs(translation) <= kInstanceRayBound)) return false;
  }
  return true;
}

void setInstance(RTCGeometry geometry, const InstanceSource& s) {
  rtcSetGeometryInstancedScene(geometry, s.bottomLevel->scene->scene);
  rtcSetGeometryTransform(geometry, 0, RTC_FORMAT_FLOAT3X4_ROW_MAJOR, s.transform);
  rtcSetGeometryMask(geometry, s.mask & 0xffu);
  rtcCommitGeometry(geometry);
}

}  // namespace embree_scenes_local
}  // namespace

BuildQuality qualityOf(D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS flags) {
  if (flags & D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_BUILD) return BuildQuality::low;
  // A structure that may be updated keeps the medium build, which is quicker to redo.
  if ((flags & D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE) &&
      !(flags & D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_ALLOW_UPDATE))
    return BuildQuality::high;
  return BuildQuality::medium;
}

std::shared_ptr<TraceScene> buildTriangleScene(const std::vector<TriangleSource>& geometries, BuildQuality quality,
                                               bool updatable) {
  auto scene = std::make_shared<TraceScene>(false);
  scene->updatable = updatable;
  rtcSetSceneBuildQuality(scene->scene, embree_scenes_local::libraryQuality(quality));
  if (updatable) rtcSetSceneFlags(scene->scene, RTC_SCENE_FLAG_DYNAMIC);
  embree_scenes_local::onDeviceThreads([&] {
    for (std::size_t i = 0; i < geometries.size(); ++i) {
      RTCGeometry g = embree_scenes_local::newTriangleGeometry(geometries[i], updatable);
      rtcAttachGeometryByID(scene->scene, g, static_cast<unsigned>(i));
      scene->geometries.push_back(g);
      scene->triangleCounts.push_back(geometries[i].triangleCount);
      scene->vertexCounts.push_back(std::max<std::uint32_t>(geometries[i].vertexCount, 1));
      scene->opaque.push_back(geometries[i].opaque);
    }
    rtcCommitScene(scene->scene);
  });
  embree_scenes_local::throwOnLibraryError("build a bottom-level structure");
  return scene;
}

bool refitTriangleScene(TraceScene& scene, const std::vector<TriangleSource>& geometries) {
  if (scene.topLevel || geometries.size() != scene.geometries.size()) return false;
  for (std::size_t i = 0; i < geometries.size(); ++i) {
    if (geometries[i].triangleCount != scene.triangleCounts[i]) return false;
  }
  embree_scenes_local::onDeviceThreads([&] {
    for (std::size_t i = 0; i < geometries.size(); ++i) {
      RTCGeometry g = scene.geometries[i];
      auto* vertices = static_cast<float*>(rtcGetGeometryBufferData(g, RTC_BUFFER_TYPE_VERTEX, 0));
      embree_scenes_local::fillVertices(geometries[i], vertices);
      rtcUpdateGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0);
      rtcCommitGeometry(g);
    }
    rtcCommitScene(scene.scene);
  });
  embree_scenes_local::throwOnLibraryError("update a bottom-level structure");
  return true;
}

namespace {
namespace embree_scenes_local {

// Triangles placed straight into one top level, at most (beyond them, instances stay instances): the
// placed copy costs a build and memory of its own, about as much as the bottom levels' (1,048,576
// triangles add a few tenths of a second to a build on eight threads).
constexpr std::uint64_t kMaxPlacedTriangles = std::uint64_t{1} << 20;

constexpr float kIdentityTransform[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

bool identityTransform(const float* m) { return std::equal(m, m + 12, std::begin(kIdentityTransform)); }

// A geometry of the same triangles as a bottom level's geometry, sharing its buffers.
RTCGeometry placedGeometry(const TraceScene& bottom, std::size_t g, unsigned mask) {
  RTCGeometry from = bottom.geometries[g];
  RTCGeometry geometry = rtcNewGeometry(libraryDevice(), RTC_GEOMETRY_TYPE_TRIANGLE);
  rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                             rtcGetGeometryBufferData(from, RTC_BUFFER_TYPE_VERTEX, 0), 0, 12, bottom.vertexCounts[g]);
  rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                             rtcGetGeometryBufferData(from, RTC_BUFFER_TYPE_INDEX, 0), 0, 12,
                             std::max<std::uint32_t>(bottom.triangleCounts[g], 1));
  rtcSetGeometryMask(geometry, mask);
  if (!bottom.opaque[g]) {
    rtcSetGeometryIntersectFilterFunction(geometry, nonOpaqueFilter);
    rtcSetGeometryOccludedFilterFunction(geometry, nonOpaqueFilter);
  }
  rtcCommitGeometry(geometry);
  return geometry;
}

}  // namespace embree_scenes_local
}  // namespace

// A top level that is built for fast tracing and never updated gets the triangles of its untransformed
// instances placed straight into its own structure (sharing the bottom levels' buffers), so that rays
// do not enter instance after instance; a hit still names its instance record and bottom-level
// geometry. Bottom levels that may be refitted stay instanced, since a refit would leave such a copy
// of their triangles behind.
std::shared_ptr<TraceScene> buildInstanceScene(const std::vector<InstanceSource>& instances, BuildQuality quality) {
  auto scene = std::make_shared<TraceScene>(true);
  rtcSetSceneBuildQuality(scene->scene, embree_scenes_local::libraryQuality(quality));
  const bool placing = quality == BuildQuality::high;
  if (!placing) rtcSetSceneFlags(scene->scene, RTC_SCENE_FLAG_DYNAMIC);
  std::uint64_t placedTriangles = 0;
  scene->instances.resize(instances.size());
  scene->firstPlacedId = static_cast<std::uint32_t>(instances.size());
  for (std::size_t i = 0; i < instances.size(); ++i) {
    TraceScene::Instance& to = scene->instances[i];
    to.instanceId = instances[i].instanceId;
    to.mask = instances[i].mask & 0xffu;
    to.flags = instances[i].flags;
    to.contribution = instances[i].contribution;
    std::copy_n(instances[i].transform, 12, to.transform.begin());
    to.bottomLevel = instances[i].bottomLevel;
    if (!to.bottomLevel || !embree_scenes_local::invertibleTransform(instances[i].transform)) continue;
    const TraceScene* bottom = to.bottomLevel->scene.get();
    if (placing && bottom && !bottom->topLevel && !bottom->updatable && (instances[i].mask & 0xffu) != 0 &&
        embree_scenes_local::identityTransform(instances[i].transform)) {
      std::uint64_t triangles = 0;
      for (std::uint32_t n : bottom->triangleCounts) triangles += n;
      if (placedTriangles + triangles <= embree_scenes_local::kMaxPlacedTriangles) {
        placedTriangles += triangles;
        for (std::size_t g = 0; g < bottom->geometries.size(); ++g) {
          RTCGeometry geometry = embree_scenes_local::placedGeometry(*bottom, g, instances[i].mask & 0xffu);
          rtcAttachGeometryByID(scene->scene, geometry,
                                static_cast<unsigned>(instances.size() + scene->placedGeometries.size()));
          scene->placedGeometries.push_back(geometry);
          scene->placed.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(g), to.instanceId, to.flags});
        }
        continue;
      }
    }
    to.geometry = rtcNewGeometry(embree_scenes_local::libraryDevice(), RTC_GEOMETRY_TYPE_INSTANCE);
    embree_scenes_local::setInstance(to.geometry, instances[i]);
    rtcAttachGeometryByID(scene->scene, to.geometry, static_cast<unsigned>(i));
  }
  embree_scenes_local::onDeviceThreads([&] { rtcCommitScene(scene->scene); });
  embree_scenes_local::throwOnLibraryError("build a top-level structure");
  scene->takeBounds();
  return scene;
}

bool updateInstanceScene(TraceScene& scene, const std::vector<InstanceSource>& instances) {
  if (!scene.topLevel || instances.size() != scene.instances.size() || !scene.placed.empty()) return false;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    TraceScene::Instance& to = scene.instances[i];
    to.instanceId = instances[i].instanceId;
    to.mask = instances[i].mask & 0xffu;
    to.flags = instances[i].flags;
    to.contribution = instances[i].contribution;
    std::copy_n(instances[i].transform, 12, to.transform.begin());
    if (!instances[i].bottomLevel || !embree_scenes_local::invertibleTransform(instances[i].transform)) {
      if (to.geometry) {
        rtcDetachGeometry(scene.scene, static_cast<unsigned>(i));
        rtcReleaseGeometry(to.geometry);
        to.geometry = nullptr;
      }
    } else {
      if (!to.geometry) {
        to.geometry = rtcNewGeometry(embree_scenes_local::libraryDevice(), RTC_GEOMETRY_TYPE_INSTANCE);
        embree_scenes_local::setInstance(to.geometry, instances[i]);
        rtcAttachGeometryByID(scene.scene, to.geometry, static_cast<unsigned>(i));
      } else {
        embree_scenes_local::setInstance(to.geometry, instances[i]);
      }
    }
    to.bottomLevel = instances[i].bottomLevel;
  }
  embree_scenes_local::onDeviceThreads([&] { rtcCommitScene(scene.scene); });
  embree_scenes_local::throwOnLibraryError("update a top-level structure");
  scene.takeBounds();
  scene.version = embree_scenes_local::nextVersion();
  return true;
}

// --- Rays --------------------------------------------------------------------------------------------
//
// Coherent batches (camera rays of a tile) go through the library as packets of its native width;
// other rays one at a time. (The library's ray streams were several times slower than either here,
// and so were packets of incoherent rays, even in a structure of two triangles.)

namespace {
namespace embree_scenes_local {

void initContext(QueryContext& ctx, const TraceOptions& options, const TraceScene& scene) {
  rtcInitIntersectContext(&ctx.base);
  ctx.base.flags = options.coherent ? RTC_INTERSECT_CONTEXT_FLAG_COHERENT : RTC_INTERSECT_CONTEXT_FLAG_INCOHERENT;
  ctx.options = &options;
  ctx.topLevel = &scene;
  ctx.pair = nullptr;
}
void initContext(QueryContext& ctx, const TraceOptions& options, const TracePair& pair) {
  initContext(ctx, options, *pair.first);
  ctx.pair = &pair;
}

// The ray is written in the library's 16-byte groups (origin and near distance, direction and time,
// far distance and the words after it), each with one store: the library reads them as vectors, and
// a vector read of several smaller stores still on their way waits for all of them.
static_assert(sizeof(TraceRay) == 32 && offsetof(TraceRay, tMin) == 12 && offsetof(TraceRay, direction) == 16);
inline void setRay(RTCRay& r, const TraceRay& from, unsigned mask, unsigned id) {
  const __m128 originAndNear = _mm_loadu_ps(from.origin);
  const __m128 directionAndFar = _mm_loadu_ps(from.direction);
  _mm_storeu_ps(&r.org_x, originAndNear);
  // Direction, then time 0 in the last lane.
  _mm_storeu_ps(&r.dir_x, _mm_and_ps(directionAndFar, _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0))));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&r.tfar),
                   _mm_setr_epi32(std::bit_cast<int>(from.tMax), static_cast<int>(mask), static_cast<int>(id), 0));
}

// One ray's closest hit through a library scene (the hit's IDs stay invalid where there is none).
inline void intersectOne(RTCScene scene, QueryContext& ctx, const TraceRay& ray, unsigned mask, unsigned id, RTCRayHit& r) {
  setRay(r.ray, ray, mask, id);
  r.hit.geomID = RTC_INVALID_GEOMETRY_ID;
  r.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
  rtcIntersect1(scene, &ctx.base, &r);
}

// The widest packet the library runs natively on this processor (1: none).
unsigned packetWidth() {
  static const unsigned width = [] {
    RTCDevice d = libraryDevice();
    if (rtcGetDeviceProperty(d, RTC_DEVICE_PROPERTY_NATIVE_RAY16_SUPPORTED)) return 16u;
    if (rtcGetDeviceProperty(d, RTC_DEVICE_PROPERTY_NATIVE_RAY8_SUPPORTED) && __builtin_cpu_supports("avx")) return 8u;
    if (rtcGetDeviceProperty(d, RTC_DEVICE_PROPERTY_NATIVE_RAY4_SUPPORTED)) return 4u;
    return 1u;
  }();
  return width;
}

// A committed hit as the kernels see it; the library's IDs of a placed triangle become its instance
// record's and bottom-level geometry's (Target: a TraceScene or a TracePair).
template <typename Target>
void storeHit(const Target& target, const TraceRay& ray, bool found, float t, float u, float v, unsigned instance,
              unsigned geometry, unsigned primitive, const float (&normal)[3], TraceHit& h) {
  if (!found) {
    h = TraceHit{};
    h.t = ray.tMax;
    return;
  }
  const HitOwner owner = target.owner(instance, geometry);
  h.t = t;
  h.u = u;
  h.v = v;
  h.instanceIndex = owner.index;
  h.instanceId = owner.id;
  h.geometryIndex = owner.geometry;
  h.primitiveIndex = primitive;
  h.normal[0] = normal[0];
  h.normal[1] = normal[1];
  h.normal[2] = normal[2];
}

// Packet types of the library by width.
template <unsigned W> struct Packet;
template <> struct Packet<4> {
  using RayHit = RTCRayHit4;
  using Ray = RTCRay4;
  static void intersect(const int* valid, RTCScene s, RTCIntersectContext* c, RayHit* r) { rtcIntersect4(valid, s, c, r); }
  static void occluded(const int* valid, RTCScene s, RTCIntersectContext* c, Ray* r) { rtcOccluded4(valid, s, c, r); }
};
template <> struct Packet<8> {
  using RayHit = RTCRayHit8;
  using Ray = RTCRay8;
  static void intersect(const int* valid, RTCScene s, RTCIntersectContext* c, RayHit* r) { rtcIntersect8(valid, s, c, r); }
  static void occluded(const int* valid, RTCScene s, RTCIntersectContext* c, Ray* r) { rtcOccluded8(valid, s, c, r); }
};
template <> struct Packet<16> {
  using RayHit = RTCRayHit16;
  using Ray = RTCRay16;
  static void intersect(const int* valid, RTCScene s, RTCIntersectContext* c, RayHit* r) { rtcIntersect16(valid, s, c, r); }
  static void occluded(const int* valid, RTCScene s, RTCIntersectContext* c, Ray* r) { rtcOccluded16(valid, s, c, r); }
};

template <typename R>
void setPacketRay(R& r, unsigned k, const TraceRay& from, unsigned mask, unsigned id) {
  r.org_x[k] = from.origin[0];
  r.org_y[k] = from.origin[1];
  r.org_z[k] = from.origin[2];
  r.tnear[k] = from.tMin;
  r.dir_x[k] = from.direction[0];
  r.dir_y[k] = from.direction[1];
  r.dir_z[k] = from.direction[2];
  r.time[k] = 0.0f;
  r.tfar[k] = from.tMax;
  r.mask[k] = mask;
  r.id[k] = id;
  r.flags[k] = 0;
}

// Whether the ray's interval may meet the scene's bounds: a ray that passes them by is a miss
// without a call into the library. The bounds are widened by a few units in the last place of the
// largest coordinate involved, and the interval by a few in its own ends, so that no ray the library
// could find a hit for is left out. (All three axes at once; a direction component of 0 gives
// infinite distances.)
bool mayHit(const TraceScene& scene, const TraceRay& r) {
  if (scene.empty) return false;
  const __m128 widen = _mm_set1_ps(1e-6f);
  const __m128 signless = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 lower = _mm_setr_ps(scene.lower[0], scene.lower[1], scene.lower[2], 0.0f);
  const __m128 upper = _mm_setr_ps(scene.upper[0], scene.upper[1], scene.upper[2], 0.0f);
  const __m128 origin = _mm_setr_ps(r.origin[0], r.origin[1], r.origin[2], 0.0f);
  const __m128 direction = _mm_setr_ps(r.direction[0], r.direction[1], r.direction[2], 1.0f);
  const __m128 magnitude = _mm_max_ps(_mm_max_ps(_mm_and_ps(lower, signless), _mm_and_ps(upper, signless)),
                                      _mm_and_ps(origin, signless));
  const __m128 lo = _mm_sub_ps(_mm_sub_ps(lower, _mm_mul_ps(widen, magnitude)), origin);
  const __m128 hi = _mm_sub_ps(_mm_add_ps(upper, _mm_mul_ps(widen, magnitude)), origin);
  const __m128 inverse = _mm_div_ps(_mm_set1_ps(1.0f), direction);
  const __m128 a = _mm_mul_ps(lo, inverse), b = _mm_mul_ps(hi, inverse);
  // 0 x infinity (the origin on a face, the direction along it) is not a number: that axis limits
  // nothing.
  const __m128 onFace = _mm_cmpunord_ps(a, b);
  const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
  const __m128 nearAxis = _mm_or_ps(_mm_and_ps(onFace, _mm_sub_ps(_mm_setzero_ps(), infinity)),
                                    _mm_andnot_ps(onFace, _mm_min_ps(a, b)));
  const __m128 farAxis = _mm_or_ps(_mm_and_ps(onFace, infinity), _mm_andnot_ps(onFace, _mm_max_ps(a, b)));
  const __m128 near = _mm_sub_ps(nearAxis, _mm_mul_ps(widen, _mm_and_ps(nearAxis, signless)));
  const __m128 far = _mm_add_ps(farAxis, _mm_mul_ps(widen, _mm_and_ps(farAxis, signless)));
  alignas(16) float n[4], f[4];
  _mm_store_ps(n, near);
  _mm_store_ps(f, far);
  float from = r.tMin, to = r.tMax;
  for (int k = 0; k < 3; ++k) {
    if (n[k] > from) from = n[k];
    if (f[k] < to) to = f[k];
  }
  return from <= to;
}

// The rays of a batch that go to the library, in pieces: those it can take (finite, with a usable
// interval) and, with the bounds of a structure to test, that may meet it. The others are misses.
constexpr std::size_t kPiece = 64;

template <typename Trace, typename Miss>
void forTracedRays(const TraceScene* bounds, const TraceRay* rays, std::size_t count, Trace&& trace, Miss&& miss) {
  std::uint32_t picked[kPiece];
  for (std::size_t base = 0; base < count; base += kPiece) {
    const std::size_t end = std::min(count, base + kPiece);
    std::size_t n = 0;
    for (std::size_t i = base; i < end; ++i) {
      if (traceableRay(rays[i]) && (!bounds || mayHit(*bounds, rays[i]))) {
        picked[n++] = static_cast<std::uint32_t>(i);
      } else {
        miss(i);
      }
    }
    if (n > 0) trace(picked, n);
  }
}

// setPacket for packets of eight: the 8 x 8 block of the rays' words (origin, near distance,
// direction, far distance) transposed in registers, so that each field of the packet is one store.
// The processor must have AVX (which the library's packets of eight need too).
__attribute__((target("avx"))) void setPacket8(RTCRay8& r, int* valid, const TraceRay* rays,
                                               const std::uint32_t* picked, std::size_t n, unsigned mask) {
  static_assert(sizeof(TraceRay) == 32 && offsetof(TraceRay, tMax) == 28);
  for (unsigned k = 0; k < 8; ++k) r.id[k] = picked[k < n ? k : 0];
  const __m256 r0 = _mm256_loadu_ps(rays[r.id[0]].origin), r1 = _mm256_loadu_ps(rays[r.id[1]].origin);
  const __m256 r2 = _mm256_loadu_ps(rays[r.id[2]].origin), r3 = _mm256_loadu_ps(rays[r.id[3]].origin);
  const __m256 r4 = _mm256_loadu_ps(rays[r.id[4]].origin), r5 = _mm256_loadu_ps(rays[r.id[5]].origin);
  const __m256 r6 = _mm256_loadu_ps(rays[r.id[6]].origin), r7 = _mm256_loadu_ps(rays[r.id[7]].origin);
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
  const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  // Words 0 to 3 of rays 0 to 3 (and 4 to 7 in the upper halves), then the same of rays 4 to 7.
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  _mm256_store_ps(r.org_x, _mm256_permute2f128_ps(u0, u4, 0x20));
  _mm256_store_ps(r.org_y, _mm256_permute2f128_ps(u1, u5, 0x20));
  _mm256_store_ps(r.org_z, _mm256_permute2f128_ps(u2, u6, 0x20));
  _mm256_store_ps(r.tnear, _mm256_permute2f128_ps(u3, u7, 0x20));
  _mm256_store_ps(r.dir_x, _mm256_permute2f128_ps(u0, u4, 0x31));
  _mm256_store_ps(r.dir_y, _mm256_permute2f128_ps(u1, u5, 0x31));
  _mm256_store_ps(r.dir_z, _mm256_permute2f128_ps(u2, u6, 0x31));
  _mm256_store_ps(r.tfar, _mm256_permute2f128_ps(u3, u7, 0x31));
  _mm256_store_ps(r.time, _mm256_setzero_ps());
  _mm256_store_si256(reinterpret_cast<__m256i*>(r.mask), _mm256_set1_epi32(static_cast<int>(mask)));
  _mm256_store_si256(reinterpret_cast<__m256i*>(r.flags), _mm256_setzero_si256());
  const __m256 lanes = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
  _mm256_store_ps(reinterpret_cast<float*>(valid),
                  _mm256_cmp_ps(lanes, _mm256_set1_ps(static_cast<float>(n)), _CMP_LT_OQ));
}
// The rays picked[0, n) (n <= W) as a packet of W, the lanes from n on repeating the first ray and
// left out by `valid`.
template <unsigned W, typename R>
void setPacket(R& r, int* valid, const TraceRay* rays, const std::uint32_t* picked, std::size_t n, unsigned mask) {
  if constexpr (W == 8) {
    setPacket8(r, valid, rays, picked, n, mask);
  } else {
    for (unsigned k = 0; k < W; ++k) {
      const std::uint32_t i = picked[k < n ? k : 0];
      valid[k] = k < n ? -1 : 0;
      setPacketRay(r, k, rays[i], mask, i);
    }
  }
}

template <unsigned W, typename Target>
void closestPackets(const Target& scene, QueryContext& ctx, unsigned mask, const TraceRay* rays, TraceHit* hits,
                    const std::uint32_t* picked, std::size_t count) {
  using P = Packet<W>;
  alignas(64) typename P::RayHit packet;
  alignas(64) int valid[W];
  for (std::size_t base = 0; base < count; base += W) {
    const std::size_t n = std::min<std::size_t>(W, count - base);
    setPacket<W>(packet.ray, valid, rays, picked + base, n, mask);
    for (unsigned k = 0; k < W; ++k) {
      packet.hit.geomID[k] = RTC_INVALID_GEOMETRY_ID;
      packet.hit.instID[0][k] = RTC_INVALID_GEOMETRY_ID;
    }
    P::intersect(valid, scene.scene, &ctx.base, &packet);
    for (unsigned k = 0; k < n; ++k) {
      const std::uint32_t i = picked[base + k];
      const float normal[3] = {packet.hit.Ng_x[k], packet.hit.Ng_y[k], packet.hit.Ng_z[k]};
      storeHit(scene, rays[i], packet.hit.geomID[k] != RTC_INVALID_GEOMETRY_ID, packet.ray.tfar[k], packet.hit.u[k],
               packet.hit.v[k], packet.hit.instID[0][k], packet.hit.geomID[k], packet.hit.primID[k], normal, hits[i]);
    }
  }
}

template <unsigned W, typename Target>
void occludedPackets(const Target& scene, QueryContext& ctx, unsigned mask, const TraceRay* rays,
                     std::uint8_t* occluded, const std::uint32_t* picked, std::size_t count) {
  using P = Packet<W>;
  alignas(64) typename P::Ray packet;
  alignas(64) int valid[W];
  for (std::size_t base = 0; base < count; base += W) {
    const std::size_t n = std::min<std::size_t>(W, count - base);
    setPacket<W>(packet, valid, rays, picked + base, n, mask);
    P::occluded(valid, scene.scene, &ctx.base, &packet);
    for (unsigned k = 0; k < n; ++k) occluded[picked[base + k]] = packet.tfar[k] == -INFINITY ? 1 : 0;
  }
}

// Whether some of a batch's rays may go as packets (else all go one by one).
inline bool mayGoAsPackets(const TraceOptions& options) { return options.coherent && packetWidth() > 1; }

// Runs body with the packet width (as a constant) when a coherent batch of n rays goes as packets;
// false leaves the rays to be traced one by one.
template <typename Body>
bool asPackets(const TraceOptions& options, std::size_t n, Body&& body) {
  if (!options.coherent || n < 2) return false;
  switch (packetWidth()) {
    case 16: body(std::integral_constant<unsigned, 16>{}); return true;
    case 8: body(std::integral_constant<unsigned, 8>{}); return true;
    case 4: body(std::integral_constant<unsigned, 4>{}); return true;
    default: return false;
  }
}

// Closest hits through a top level or a pair; bounds: the structure whose bounds each ray is first
// tested against (null: none).
template <typename Target>
void closestThrough(const Target& target, const TraceScene* bounds, const TraceOptions& options, const TraceRay* rays,
                    TraceHit* hits, std::size_t count) {
  QueryContext ctx;
  initContext(ctx, options, target);
  const unsigned mask = options.instanceMask & 0xffu;
  if (!mayGoAsPackets(options)) {
    // Ray by ray, each handed over as soon as it is found traceable.
    alignas(16) RTCRayHit r;
    for (std::size_t i = 0; i < count; ++i) {
      const TraceRay& ray = rays[i];
      if (!traceableRay(ray) || (bounds && !mayHit(*bounds, ray))) {
        storeHit(target, ray, false, 0, 0, 0, 0, 0, 0, {}, hits[i]);
        continue;
      }
      intersectOne(target.scene, ctx, ray, mask, static_cast<unsigned>(i), r);
      const float normal[3] = {r.hit.Ng_x, r.hit.Ng_y, r.hit.Ng_z};
      storeHit(target, ray, r.hit.geomID != RTC_INVALID_GEOMETRY_ID, r.ray.tfar, r.hit.u, r.hit.v, r.hit.instID[0],
               r.hit.geomID, r.hit.primID, normal, hits[i]);
    }
    return;
  }
  forTracedRays(
      bounds, rays, count,
      [&](const std::uint32_t* picked, std::size_t n) {
        const auto packets = [&](auto width) { closestPackets<width>(target, ctx, mask, rays, hits, picked, n); };
        if (asPackets(options, n, packets)) return;
        alignas(16) RTCRayHit r;
        for (std::size_t j = 0; j < n; ++j) {
          const std::uint32_t i = picked[j];
          intersectOne(target.scene, ctx, rays[i], mask, i, r);
          const float normal[3] = {r.hit.Ng_x, r.hit.Ng_y, r.hit.Ng_z};
          storeHit(target, rays[i], r.hit.geomID != RTC_INVALID_GEOMETRY_ID, r.ray.tfar, r.hit.u, r.hit.v,
                   r.hit.instID[0], r.hit.geomID, r.hit.primID, normal, hits[i]);
        }
      },
      [&](std::size_t i) { storeHit(target, rays[i], false, 0, 0, 0, 0, 0, 0, {}, hits[i]); });
}

template <typename Target>
void occludedThrough(const Target& target, const TraceScene* bounds, const TraceOptions& options,
                     const TraceRay* rays, std::uint8_t* occluded, std::size_t count) {
  QueryContext ctx;
  initContext(ctx, options, target);
  const unsigned mask = options.instanceMask & 0xffu;
  if (!mayGoAsPackets(options)) {
    alignas(16) RTCRay r;
    for (std::size_t i = 0; i < count; ++i) {
      const TraceRay& ray = rays[i];
      if (!traceableRay(ray) || (bounds && !mayHit(*bounds, ray))) {
        occluded[i] = 0;
        continue;
      }
      setRay(r, ray, mask, static_cast<unsigned>(i));
      rtcOccluded1(target.scene, &ctx.base, &r);
      occluded[i] = r.tfar == -INFINITY ? 1 : 0;
    }
    return;
  }
  forTracedRays(
      bounds, rays, count,
      [&](const std::uint32_t* picked, std::size_t n) {
        const auto packets = [&](auto width) { occludedPackets<width>(target, ctx, mask, rays, occluded, picked, n); };
        if (asPackets(options, n, packets)) return;
        alignas(16) RTCRay r;
        for (std::size_t j = 0; j < n; ++j) {
          const std::uint32_t i = picked[j];
          setRay(r, rays[i], mask, i);
          rtcOccluded1(target.scene, &ctx.base, &r);
          occluded[i] = r.tfar == -INFINITY ? 1 : 0;
        }
      },
      [&](std::size_t i) { occluded[i] = 0; });
}

}  // namespace embree_scenes_local
}  // namespace

void traceClosest(const AccelerationStructure& topLevel, const TraceOptions& options, const TraceRay* rays,
                  TraceHit* hits, std::size_t count) {
  const TraceScene& scene = *topLevel.scene;
  embree_scenes_local::closestThrough(scene, options.boundsTest ? &scene : nullptr, options, rays, hits, count);
}

bool holdsNothing(const AccelerationStructure& topLevel) {
  const TraceScene* scene = topLevel.scene.get();
  return !scene || (scene->topLevel && scene->empty);
}

const float* instanceTransform(const AccelerationStructure& topLevel, std::uint32_t instanceIndex) {
  const TraceScene* scene = topLevel.scene.get();
  if (!scene || !scene->topLevel || instanceIndex >= scene->instances.size()) return nullptr;
  return scene->instances[instanceIndex].transform.data();
}

InstanceRecords instanceRecords(const AccelerationStructure& topLevel) {
  using Instance = TraceScene::Instance;
  static_assert(sizeof(Instance) % 4 == 0 && offsetof(Instance, transform) % 4 == 0 &&
                offsetof(Instance, contribution) % 4 == 0);
  const TraceScene* scene = topLevel.scene.get();
  if (!scene || !scene->topLevel || scene->instances.empty()) return {};
  const Instance& first = scene->instances.front();
  return {first.transform.data(), &first.contribution, sizeof(Instance) / 4,
          static_cast<std::uint32_t>(scene->instances.size())};
}

std::uint32_t instanceContribution(const AccelerationStructure& topLevel, std::uint32_t instanceIndex) {
  const TraceScene* scene = topLevel.scene.get();
  if (!scene || !scene->topLevel || instanceIndex >= scene->instances.size()) return 0;
  return scene->instances[instanceIndex].contribution;
}

void traceOccluded(const AccelerationStructure& topLevel, const TraceOptions& options, const TraceRay* rays,
                   std::uint8_t* occluded, std::size_t count) {
  const TraceScene& scene = *topLevel.scene;
  embree_scenes_local::occludedThrough(scene, options.boundsTest ? &scene : nullptr, options, rays, occluded, count);
}

// --- Two top levels as one ------------------------------------------------------------------------
//
// The library instances scenes one level deep, so the combined scene instances the bottom levels of
// both top levels' instances itself. A first top level whose triangles are placed in its own scene
// enters as one untransformed instance of that scene, which it may then hold nothing else beside: a
// top level with both (or a second one with placed triangles) is traced apart.

namespace {
namespace embree_scenes_local {

// Instances of one combined scene, at most: it is built while the dispatch that asks for it waits.
constexpr std::size_t kMaxPairInstances = 4096;

RTCGeometry instanceOf(RTCScene scene, const float* transform, unsigned mask) {
  RTCGeometry g = rtcNewGeometry(libraryDevice(), RTC_GEOMETRY_TYPE_INSTANCE);
  if (!g) return nullptr;
  rtcSetGeometryInstancedScene(g, scene);
  rtcSetGeometryTransform(g, 0, RTC_FORMAT_FLOAT3X4_ROW_MAJOR, transform);
  rtcSetGeometryMask(g, mask);
  rtcCommitGeometry(g);
  return g;
}

// Triangles of both top levels placed in one combined scene, at most: it is built while the dispatch
// that asks for it waits (about 50 ms for 160,000 triangles on eight threads).
constexpr std::uint64_t kMaxPairPlacedTriangles = std::uint64_t{1} << 18;

// Whether the second top level's triangles may be placed beside the first one's placed triangles:
// its instances untransformed, of bottom levels that are never refitted, and the two together few
// enough (kMaxPairPlacedTriangles).
bool placeableBeside(const TraceScene& first, const TraceScene& second) {
  std::uint64_t triangles = 0;
  for (const TraceScene::Placed& p : first.placed) triangles += first.instances[p.instance].bottomLevel->scene->triangleCounts[p.geometry];
  for (const TraceScene::Instance& i : second.instances) {
    if (!i.geometry) continue;
    const TraceScene* bottom = i.bottomLevel->scene.get();
    if (!bottom || bottom->topLevel || bottom->updatable || !identityTransform(i.transform.data())) return false;
    for (std::uint32_t n : bottom->triangleCounts) triangles += n;
  }
  return triangles <= kMaxPairPlacedTriangles;
}

// The bounds of the triangles of a bottom level's geometry that lie partly inside the box (lower,
// upper), added to the box `part` (lower above upper while it is empty).
void addTrianglesWithin(const TraceScene& bottom, std::size_t g, const float (&lower)[3], const float (&upper)[3],
                        float (&partLower)[3], float (&partUpper)[3]) {
  const auto* vertices = static_cast<const float*>(rtcGetGeometryBufferData(bottom.geometries[g], RTC_BUFFER_TYPE_VERTEX, 0));
  const auto* indices = static_cast<const std::uint32_t*>(rtcGetGeometryBufferData(bottom.geometries[g], RTC_BUFFER_TYPE_INDEX, 0));
  const std::uint32_t vertexCount = bottom.vertexCounts[g];
  for (std::uint64_t t = 0; t < bottom.triangleCounts[g]; ++t) {
    const std::uint32_t* corner = indices + 3 * t;
    if (corner[0] >= vertexCount || corner[1] >= vertexCount || corner[2] >= vertexCount) continue;
    float low[3], high[3];
    bool inside = true;
    for (int k = 0; k < 3; ++k) {
      const float a = vertices[3 * corner[0] + k], b = vertices[3 * corner[1] + k], c = vertices[3 * corner[2] + k];
      low[k] = std::min({a, b, c});
      high[k] = std::max({a, b, c});
      inside = inside && low[k] <= upper[k] && high[k] >= lower[k];
    }
    if (!inside) continue;
    for (int k = 0; k < 3; ++k) {
      partLower[k] = std::min(partLower[k], low[k]);
      partUpper[k] = std::max(partUpper[k], high[k]);
    }
  }
}

// Narrows where the two top levels of a pair of placed triangles may meet to the triangles of each
// that reach into the meeting bounds: a point on both lies on a triangle of each, inside both
// triangles' bounds. (Rays over the floor that a single object stands on are then checked for ties
// only near where the object touches it.)
void narrowMeeting(TracePair& pair, const TraceScene& first, const TraceScene& second) {
  if (!pair.meet) return;
  float lower[2][3], upper[2][3];
  for (int side = 0; side < 2; ++side) {
    for (int k = 0; k < 3; ++k) {
      lower[side][k] = std::numeric_limits<float>::infinity();
      upper[side][k] = -std::numeric_limits<float>::infinity();
    }
  }
  for (const TraceScene::Placed& p : first.placed) {
    addTrianglesWithin(*first.instances[p.instance].bottomLevel->scene, p.geometry, pair.meetLower, pair.meetUpper,
                       lower[0], upper[0]);
  }
  for (const TraceScene::Instance& i : second.instances) {
    if (!i.geometry) continue;
    const TraceScene& bottom = *i.bottomLevel->scene;
    for (std::size_t g = 0; g < bottom.geometries.size(); ++g) {
      addTrianglesWithin(bottom, g, pair.meetLower, pair.meetUpper, lower[1], upper[1]);
    }
  }
  // The narrowed bounds are widened as the meeting bounds were.
  const float widen = pair.widening;
  for (int k = 0; k < 3; ++k) {
    pair.meetLower[k] = std::max(pair.meetLower[k], std::max(lower[0][k], lower[1][k]) - widen);
    pair.meetUpper[k] = std::min(pair.meetUpper[k], std::min(upper[0][k], upper[1][k]) + widen);
    pair.meet = pair.meet && pair.meetLower[k] <= pair.meetUpper[k];
  }
}

// The two top levels' triangles placed straight into one scene, when the first one's are all placed in
// its own and the second one's may be (placeableBeside): rays then enter no instance at all. Built
// as the first one's own scene is, for fast tracing.
std::shared_ptr<const TracePair> makePlacedPair(const TraceScene& first, const TraceScene& second) {
  auto pair = std::make_shared<TracePair>();
  if (!pair->scene) return nullptr;
  pair->first = &first;
  rtcSetSceneBuildQuality(pair->scene, RTC_BUILD_QUALITY_HIGH);
  const auto place = [&](const TraceScene::Instance& from, std::uint32_t index, std::size_t g) {
    const TraceScene& bottom = *from.bottomLevel->scene;
    RTCGeometry geometry = placedGeometry(bottom, g, from.mask);
    if (!geometry) return false;
    pair->geometries.push_back(geometry);
    rtcAttachGeometryByID(pair->scene, geometry, static_cast<unsigned>(pair->geometries.size() - 1));
    pair->placed.push_back({index, from.instanceId, from.flags, static_cast<std::uint32_t>(g)});
    return true;
  };
  for (const TraceScene::Placed& p : first.placed) {
    if (!place(first.instances[p.instance], p.instance, p.geometry)) return nullptr;
  }
  for (std::size_t i = 0; i < second.instances.size(); ++i) {
    const TraceScene::Instance& from = second.instances[i];
    if (!from.geometry) continue;
    for (std::size_t g = 0; g < from.bottomLevel->scene->geometries.size(); ++g) {
      if (!place(from, static_cast<std::uint32_t>(i) | kSecondOfPair, g)) return nullptr;
    }
  }
  for (const TraceScene* top : {&first, &second}) {
    for (const TraceScene::Instance& from : top->instances) {
      if (from.bottomLevel) pair->bottomLevels.push_back(from.bottomLevel);
    }
  }
  tbb::this_task_arena::isolate([&] { rtcCommitScene(pair->scene); });
  if (rtcGetDeviceError(libraryDevice()) != RTC_ERROR_NONE) return nullptr;
  pair->takeMeetingBounds(first, second);
  narrowMeeting(*pair, first, second);
  return pair;
}

// The combined scene of the two top levels, or null when they are traced apart.
std::shared_ptr<const TracePair> makePair(const TraceScene& first, const TraceScene& second) {
  if (!first.topLevel || !second.topLevel || !second.placed.empty()) return nullptr;
  const auto instanced = [](const TraceScene& s) {
    return static_cast<std::size_t>(std::count_if(s.instances.begin(), s.instances.end(),
                                                  [](const TraceScene::Instance& i) { return i.geometry != nullptr; }));
  };
  const std::size_t firstInstanced = instanced(first);
  const bool wholeFirst = !first.placed.empty();
  if (wholeFirst && firstInstanced > 0) return nullptr;
  if (wholeFirst && placeableBeside(first, second)) return makePlacedPair(first, second);
  if (firstInstanced + instanced(second) + (wholeFirst ? 1 : 0) > kMaxPairInstances) return nullptr;

  auto pair = std::make_shared<TracePair>();
  if (!pair->scene) return nullptr;
  pair->first = &first;
  rtcSetSceneBuildQuality(pair->scene, RTC_BUILD_QUALITY_MEDIUM);
  const auto add = [&](RTCGeometry g) {
    if (!g) return false;
    pair->geometries.push_back(g);
    rtcAttachGeometryByID(pair->scene, g, static_cast<unsigned>(pair->geometries.size() - 1));
    return true;
  };
  for (const TraceScene* top : {&first, &second}) {
    const std::uint32_t structure = top == &second ? kSecondOfPair : 0;
    for (std::size_t i = 0; i < top->instances.size(); ++i) {
      const TraceScene::Instance& from = top->instances[i];
      if (!from.geometry) continue;
      if (!add(instanceOf(from.bottomLevel->scene->scene, from.transform.data(), from.mask))) return nullptr;
      pair->origins.push_back({static_cast<std::uint32_t>(i) | structure, from.instanceId, from.flags});
      pair->bottomLevels.push_back(from.bottomLevel);
    }
  }
  if (wholeFirst) {
    // Its placed geometries keep their instances' masks.
    if (!add(instanceOf(first.scene, kIdentityTransform, 0xffffffffu))) return nullptr;
    pair->wholeFirst = static_cast<unsigned>(pair->geometries.size() - 1);
    rtcRetainScene(first.scene);
    pair->instancedFirst = first.scene;
    for (const TraceScene::Instance& from : first.instances) {
      if (from.bottomLevel) pair->bottomLevels.push_back(from.bottomLevel);
    }
  }
  // The threads of the dispatch wait for this build; kept apart from their tasks, it takes none of
  // them up while it waits for its own.
  tbb::this_task_arena::isolate([&] { rtcCommitScene(pair->scene); });
  if (rtcGetDeviceError(libraryDevice()) != RTC_ERROR_NONE) return nullptr;
  pair->takeMeetingBounds(first, second);
  return pair;
}

}  // namespace embree_scenes_local
}  // namespace

std::shared_ptr<const TracePair> pairOf(const AccelerationStructure& first, const AccelerationStructure& second) {
  const TraceScene* a = first.scene.get();
  const TraceScene* b = second.scene.get();
  if (!a || !b || !a->topLevel || !b->topLevel) return nullptr;
  TraceScene::PairSlot& slot = a->pairs;
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (slot.version != a->version || slot.secondVersion != b->version) {
    // Asked for the first time: traced apart, since a structure rebuilt for every frame (a moving
    // instance being dragged) would be combined anew each time.
    slot.version = a->version;
    slot.secondVersion = b->version;
    slot.pair = nullptr;
    slot.refused = false;
    return nullptr;
  }
  if (!slot.pair && !slot.refused) {
    try {
      slot.pair = embree_scenes_local::makePair(*a, *b);
    } catch (const std::exception&) {
      slot.pair = nullptr;
    }
    slot.refused = slot.pair == nullptr;
  }
  return slot.pair;
}

void traceClosest(const TracePair& pair, const TraceOptions& options, const TraceRay* rays, TraceHit* hits,
                  std::size_t count) {
  TraceOptions o = options;
  o.boundsTest = false;
  embree_scenes_local::closestThrough(pair, nullptr, o, rays, hits, count);
  // Traced apart, the first top level's hit wins over the second's at the same distance; one
  // traversal leaves such a tie to the order it meets the two in. So a hit in the second top level
  // where both may have triangles is checked against the first one's at its distance.
  if (!pair.meet) return;
  const TraceScene& first = *pair.first;
  o.coherent = false;
  embree_scenes_local::QueryContext ctx;
  embree_scenes_local::initContext(ctx, o, first);
  const unsigned mask = o.instanceMask & 0xffu;
  for (std::size_t i = 0; i < count; ++i) {
    TraceHit& h = hits[i];
    if (!h.hit() || !(h.instanceIndex & kSecondOfPair) || !pair.mayMeetAt(rays[i], h.t)) continue;
    TraceRay at = rays[i];
    at.tMin = std::max(at.tMin, std::nextafter(h.t, -INFINITY));
    at.tMax = std::min(at.tMax, std::nextafter(h.t, INFINITY));
    alignas(16) RTCRayHit r;
    embree_scenes_local::intersectOne(first.scene, ctx, at, mask, static_cast<unsigned>(i), r);
    if (r.hit.geomID == RTC_INVALID_GEOMETRY_ID || !(r.ray.tfar <= h.t)) continue;
    const float normal[3] = {r.hit.Ng_x, r.hit.Ng_y, r.hit.Ng_z};
    embree_scenes_local::storeHit(first, at, true, r.ray.tfar, r.hit.u, r.hit.v, r.hit.instID[0], r.hit.geomID, r.hit.primID, normal, h);
  }
}

void traceOccluded(const TracePair& pair, const TraceOptions& options, const TraceRay* rays, std::uint8_t* occluded,
                   std::size_t count) {
  TraceOptions o = options;
  o.boundsTest = false;
  embree_scenes_local::occludedThrough(pair, nullptr, o, rays, occluded, count);
}

}  // namespace platform::cpu_device
